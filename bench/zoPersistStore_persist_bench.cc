// Creating and persisting N small objects through the whole store, and reading them back.
//
// Each object is a 64-bit value and a reference to the next object; the first is the named
// root "root". Items/s is objects per second; the time of one iteration covers:
//   ZopsPersist     building the chain with persistent references (each new object becomes
//                   persistent when assigned), then the writer's commit with flush to disk;
//                   the counters build_ms and write_ms give the two parts.
//   SqlitePersist   prepared INSERTs of (id, value, next) in one transaction, committed with
//                   the default synchronous mode.
//   LmdbPersist     the same values serialised by hand (16 bytes) under 8-byte keys in one
//                   write transaction, committed with the default sync.
//   ...ReopenWalk   opening the store again and following the chain from its first object to
//                   its last (file in the page cache).
// A fresh store is made for every persist iteration, outside the timed part. The store file
// uses the default settings (O_DIRECT); ZOPS_BENCH_BUFFERED=1 runs it through the page cache.
//
// Each persist benchmark (ours and the peers') first runs one iteration untimed, and reports its
// time as the counter warmup_ms: the timed iterations measure a process that has done the work
// before, whatever the benchmark library's choice of iteration count. On this VM the first run
// in fresh memory pays mostly for the kernel handing out pages never touched since boot (at
// 1 M, about as much again as the work itself); without the warm-up the library reported that
// single cold iteration whenever it alone lasted the minimum time, and warm ones otherwise.
// (The library calls each benchmark twice, a trial and the run it reports: the reported
// warmup_ms is that of the second call, so mostly warm itself.)

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/residency/cref.h"
#include "zoPersistStore/residency/pref.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"
#include "zops_bench_support.h"

#if ZOPS_PERSIST_BENCH_HAVE_SQLITE
#include <sqlite3.h>
#endif
#if ZOPS_PERSIST_BENCH_HAVE_LMDB
#include <lmdb.h>
#endif

namespace norv {
namespace {

using Clock = std::chrono::steady_clock;

using bench::InPSpace;
using Node = bench::ChainNode;

using bench::ScratchDir;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// User and system CPU time of the calling thread, in seconds: less distorted than the wall
// clock when other programs share the machine. System time is mostly the kernel clearing the
// fresh pages the program first touches.
struct ThreadCpu {
  double user = 0;
  double system = 0;
  double minorFaults = 0;
  static ThreadCpu Now() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return {
        static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) * 1e-6,
        static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) * 1e-6,
        static_cast<double>(u.ru_minflt)};
  }
};

PersistStore* OpenStore(const std::string& path, EOpenMode mode) {
  Node::Class();
  PersistStoreSettings settings;
  settings.SetstartObjectDeletion(false);
  if (std::getenv("ZOPS_BENCH_BUFFERED") != nullptr)
    settings.lssSettings.enableFileBuffering = true;
  return OpenPersistStore(path.c_str(), mode, settings);
}

// Runs `once` untimed before a persist benchmark's iterations; its wall time in milliseconds.
template <class F>
double WarmUpMs(F once) {
  const auto start = Clock::now();
  once();
  return Seconds(start) * 1e3;
}

// Builds the chain of n objects in `ps` through reference assignment.
void BuildChain(PSpace* ps, std::int64_t n) {
  InPSpace in(ps);
  Node* prev = Node::New(nullptr);
  ps->AddRoot("root", prev->AsIPersistable());
  for (std::int64_t i = 1; i < n; ++i) {
    Node* node = Node::New(nullptr);
    node->value = i;
    AssignPref(prev->AsIObject(), prev->next, cref<Node>(node));
    prev = node;
  }
}

// Builds the chain and commits it.
void PersistChain(PSpace* ps, std::int64_t n) {
  BuildChain(ps, n);
  ps->WriteDirtyObjectsToLss(true);
}

// Counters build_ms and write_ms split each iteration into building the chain (objects,
// OIDs, resident table, dirty set) and the writer's group write with its commit and flush;
// user_ns_per_object and sys_ns_per_object are the benchmark thread's CPU time per object over
// both, in user code and in the kernel (page faults, I/O); gcs counts the
// PSpace's collections that ran during the timed part (each marks the whole chain).
void ZopsPersist(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  double buildSeconds = 0;
  double writeSeconds = 0;
  double userSeconds = 0;
  double systemSeconds = 0;
  double buildFaults = 0;
  double writeFaults = 0;
  std::uint64_t gcs = 0;
  state.counters["warmup_ms"] = WarmUpMs([n] {
    ScratchDir dir;
    PersistStore* store = OpenStore(dir.Path() + "/p.lss", OM_CREATE_NEW);
    PSpace* ps = store->OpenPSpace("main", OM_CREATE_NEW);
    PersistChain(ps, n);
    ps->Close();
    store->Close();
  });
  for (auto _ : state) {
    ScratchDir dir;
    PersistStore* store = OpenStore(dir.Path() + "/p.lss", OM_CREATE_NEW);
    PSpace* ps = store->OpenPSpace("main", OM_CREATE_NEW);
    const std::uint64_t gcsBefore = GetNumGcs(ps->GetCSpace());
    const ThreadCpu cpuStart = ThreadCpu::Now();
    const auto start = Clock::now();
    BuildChain(ps, n);
    const double built = Seconds(start);
    const ThreadCpu cpuBuilt = ThreadCpu::Now();
    ps->WriteDirtyObjectsToLss(true);
    const double total = Seconds(start);
    const ThreadCpu cpuEnd = ThreadCpu::Now();
    userSeconds += cpuEnd.user - cpuStart.user;
    systemSeconds += cpuEnd.system - cpuStart.system;
    buildFaults += cpuBuilt.minorFaults - cpuStart.minorFaults;
    writeFaults += cpuEnd.minorFaults - cpuBuilt.minorFaults;
    gcs += GetNumGcs(ps->GetCSpace()) - gcsBefore;
    state.SetIterationTime(total);
    buildSeconds += built;
    writeSeconds += total - built;
    ps->Close();
    store->Close();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["build_ms"] =
      benchmark::Counter(buildSeconds * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["write_ms"] =
      benchmark::Counter(writeSeconds * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["user_ns_per_object"] = benchmark::Counter(
      userSeconds * 1e9 / static_cast<double>(n), benchmark::Counter::kAvgIterations);
  state.counters["sys_ns_per_object"] = benchmark::Counter(
      systemSeconds * 1e9 / static_cast<double>(n), benchmark::Counter::kAvgIterations);
  state.counters["gcs"] = benchmark::Counter(static_cast<double>(gcs));
  state.counters["build_faults"] = benchmark::Counter(buildFaults, benchmark::Counter::kAvgIterations);
  state.counters["write_faults"] = benchmark::Counter(writeFaults, benchmark::Counter::kAvgIterations);
}

void ZopsReopenWalk(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  ScratchDir dir;
  const std::string path = dir.Path() + "/w.lss";
  {
    PersistStore* store = OpenStore(path, OM_CREATE_NEW);
    PersistChain(store->OpenPSpace("main", OM_CREATE_NEW), n);
    store->Close();
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    PersistStore* store = OpenStore(path, OM_OPEN_EXISTING);
    PSpace* ps = store->OpenPSpace("main", OM_OPEN_EXISTING);
    std::int64_t count = 0;
    {
      InPSpace in(ps);
      for (Node* node = ps->GetRoot("root").As<Node>(); node != nullptr;
           node = node->next ? node->next.Get() : nullptr) {
        if (node->value != count++) state.SkipWithError("wrong value in the chain");
      }
    }
    ps->Close();
    store->Close();
    state.SetIterationTime(Seconds(start));
    if (count != n) state.SkipWithError("the chain is short");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

#if ZOPS_PERSIST_BENCH_HAVE_SQLITE
void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

void FillSqlite(sqlite3* db, std::int64_t n) {
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO node(id, value, next) VALUES(?, ?, ?)", -1, &insert, nullptr);
  for (std::int64_t i = 0; i < n; ++i) {
    sqlite3_bind_int64(insert, 1, i + 1);
    sqlite3_bind_int64(insert, 2, i);
    sqlite3_bind_int64(insert, 3, i + 1 < n ? i + 2 : 0);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
}

sqlite3* OpenSqlite(const std::string& path, bool create) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  if (create) {
    Exec(db, "CREATE TABLE node(id INTEGER PRIMARY KEY, value INTEGER, next INTEGER)");
  }
  return db;
}

void SqlitePersist(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  state.counters["warmup_ms"] = WarmUpMs([n] {
    ScratchDir dir;
    sqlite3* db = OpenSqlite(dir.Path() + "/p.db", true);
    FillSqlite(db, n);
    sqlite3_close(db);
  });
  for (auto _ : state) {
    ScratchDir dir;
    sqlite3* db = OpenSqlite(dir.Path() + "/p.db", true);
    const auto start = Clock::now();
    FillSqlite(db, n);
    state.SetIterationTime(Seconds(start));
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void SqliteReopenWalk(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  ScratchDir dir;
  const std::string path = dir.Path() + "/w.db";
  {
    sqlite3* db = OpenSqlite(path, true);
    FillSqlite(db, n);
    sqlite3_close(db);
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    sqlite3* db = OpenSqlite(path, false);
    sqlite3_stmt* get = nullptr;
    sqlite3_prepare_v2(db, "SELECT value, next FROM node WHERE id = ?", -1, &get, nullptr);
    std::int64_t count = 0;
    for (std::int64_t id = 1; id != 0;) {
      sqlite3_bind_int64(get, 1, id);
      if (sqlite3_step(get) != SQLITE_ROW) break;
      if (sqlite3_column_int64(get, 0) != count++) state.SkipWithError("wrong value");
      id = sqlite3_column_int64(get, 1);
      sqlite3_reset(get);
    }
    sqlite3_finalize(get);
    sqlite3_close(db);
    state.SetIterationTime(Seconds(start));
    if (count != n) state.SkipWithError("the chain is short");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
#endif

#if ZOPS_PERSIST_BENCH_HAVE_LMDB
MDB_env* OpenLmdb(const std::string& dir) {
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_mapsize(env, std::size_t{4} << 30);
  if (mdb_env_open(env, dir.c_str(), 0, 0644) != 0) std::abort();
  return env;
}

void FillLmdb(MDB_env* env, std::int64_t n) {
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  for (std::int64_t i = 0; i < n; ++i) {
    std::uint64_t key = static_cast<std::uint64_t>(i) + 1;
    char bytes[16];
    const std::uint64_t next = i + 1 < n ? key + 1 : 0;
    std::memcpy(bytes, &i, 8);
    std::memcpy(bytes + 8, &next, 8);
    MDB_val k{sizeof key, &key};
    MDB_val v{sizeof bytes, bytes};
    if (mdb_put(txn, dbi, &k, &v, 0) != 0) std::abort();
  }
  if (mdb_txn_commit(txn) != 0) std::abort();
}

void LmdbPersist(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  state.counters["warmup_ms"] = WarmUpMs([n] {
    ScratchDir dir;
    MDB_env* env = OpenLmdb(dir.Path());
    FillLmdb(env, n);
    mdb_env_close(env);
  });
  for (auto _ : state) {
    ScratchDir dir;
    MDB_env* env = OpenLmdb(dir.Path());
    const auto start = Clock::now();
    FillLmdb(env, n);
    state.SetIterationTime(Seconds(start));
    mdb_env_close(env);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void LmdbReopenWalk(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  ScratchDir dir;
  {
    MDB_env* env = OpenLmdb(dir.Path());
    FillLmdb(env, n);
    mdb_env_close(env);
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    MDB_env* env = OpenLmdb(dir.Path());
    MDB_txn* txn = nullptr;
    MDB_dbi dbi;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    std::int64_t count = 0;
    for (std::uint64_t key = 1; key != 0;) {
      MDB_val k{sizeof key, &key};
      MDB_val v;
      if (mdb_get(txn, dbi, &k, &v) != 0) break;
      std::int64_t value;
      std::memcpy(&value, v.mv_data, 8);
      std::memcpy(&key, static_cast<const char*>(v.mv_data) + 8, 8);
      if (value != count++) state.SkipWithError("wrong value");
    }
    mdb_txn_abort(txn);
    mdb_env_close(env);
    state.SetIterationTime(Seconds(start));
    if (count != n) state.SkipWithError("the chain is short");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
#endif

// Three repetitions of each: bench/summarise.py takes their median, so that one disturbed
// repetition (this VM's storage and CPU are shared) moves neither our figure nor a peer's.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond);
  b->Repetitions(3);
}

BENCHMARK(ZopsPersist)->Apply(Sizes);
#if ZOPS_PERSIST_BENCH_HAVE_SQLITE
BENCHMARK(SqlitePersist)->Apply(Sizes);
#endif
#if ZOPS_PERSIST_BENCH_HAVE_LMDB
BENCHMARK(LmdbPersist)->Apply(Sizes);
#endif
BENCHMARK(ZopsReopenWalk)->Apply(Sizes);
#if ZOPS_PERSIST_BENCH_HAVE_SQLITE
BENCHMARK(SqliteReopenWalk)->Apply(Sizes);
#endif
#if ZOPS_PERSIST_BENCH_HAVE_LMDB
BENCHMARK(LmdbReopenWalk)->Apply(Sizes);
#endif

}  // namespace
}  // namespace norv

BENCHMARK_MAIN();
