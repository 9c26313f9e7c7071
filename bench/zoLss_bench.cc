// zoLss side by side with LMDB, RocksDB, LevelDB and SQLite (each where it was found at build
// time) on the store's workloads: batched writes, durable commits, cached point reads, a scan
// by id, reopening a large store and the file size after overwrite churn; and, for zoLss alone,
// the latency of commits while other threads read. Every engine stores
// 8-byte big-endian keys (the Seid value) and runs with its default durability settings except
// where a workload says "no sync" or "sync each".
//
// Files go to $ZOLSS_BENCH_DIR (default: a fresh directory under /tmp), removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zoLss/lss.h"

#if ZOLSS_BENCH_HAVE_LMDB
#include <lmdb.h>
#endif
#if ZOLSS_BENCH_HAVE_ROCKSDB
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#endif
#if ZOLSS_BENCH_HAVE_LEVELDB
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#endif
#if ZOLSS_BENCH_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace norv {
namespace {

namespace fs = std::filesystem;

const std::string& BenchDir() {
  static const std::string dir = [] {
    if (const char* d = std::getenv("ZOLSS_BENCH_DIR")) return std::string(d);
    char tmpl[] = "/tmp/zolss_bench_XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

std::uint64_t DirBytes(const std::string& path) {
  std::uint64_t n = 0;
  if (fs::is_regular_file(path)) return fs::file_size(path);
  for (auto& e : fs::recursive_directory_iterator(path)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

// Incompressible bytes, so that engines that compress get no edge from the test data.
std::string Value(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string v(size, '\0');
  for (char& c : v) c = static_cast<char>(rng());
  return v;
}

void Abort(const char* what) {
  std::fprintf(stderr, "zoLss_bench: %s\n", what);
  std::abort();
}

// One engine behind the workloads. Keys are Seid values.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void Begin() = 0;
  virtual void Put(std::uint64_t key, const std::string& value) = 0;
  virtual void Commit(bool sync) = 0;
  // Appends the value's bytes to `out`; false when missing.
  virtual bool Get(std::uint64_t key, std::string& out) = 0;
  // Visits every key in ascending order; returns the number of value bytes seen.
  virtual std::uint64_t ScanAll(std::uint64_t numKeys) = 0;
  // Total bytes the engine keeps on disk.
  virtual std::uint64_t DiskBytes() = 0;
};

// Big-endian key bytes, so the peers' byte order is id order. Unused when no peer is found.
[[maybe_unused]] std::string KeyBytes(std::uint64_t k) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(k >> (56 - 8 * i));
  return s;
}

class ZoLssEngine final : public Engine {
 public:
  // `direct`: the default LssSettings (enableFileBuffering false: O_DIRECT); otherwise the
  // file goes through the page cache, like every peer's. `cacheSegments` >= 0 replaces the
  // default maxNumSegmentsInCache.
  ZoLssEngine(const std::string& path, bool fresh, bool direct, int cacheSegments = -1)
      : path_(path) {
    bool created = false;
    LssSettings settings;
    settings.enableFileBuffering = !direct;
    if (cacheSegments >= 0) settings.maxNumSegmentsInCache = cacheSegments;
    lss_ = CreateOrOpenLSS(path.c_str(), nullptr, created,
                           fresh ? OM_CREATE_ALWAYS : OM_OPEN_EXISTING, settings);
  }
  ~ZoLssEngine() override { lss_->Close(); }
  void Begin() override { txn_ = lss_->OpenTransaction(); }
  void Put(std::uint64_t key, const std::string& value) override {
    ICloseableOutputStream* s = txn_->WriteSerialElement(Seid::FromValue(key));
    s->WriteStream(value.data(), static_cast<ssize_t>(value.size()));
    s->Close();
  }
  void Commit(bool sync) override {
    if (sync) txn_->RequestFlushToDisk();
    txn_->Close();
  }
  bool Get(std::uint64_t key, std::string& out) override {
    IContiguousSerialElement* e = lss_->OpenSerialElement(Seid::FromValue(key));
    if (e == nullptr) return false;
    auto [p, n] = e->GetBuffer();
    out.append(static_cast<const char*>(p), static_cast<std::size_t>(n));
    e->Close();
    return true;
  }
  std::uint64_t ScanAll(std::uint64_t numKeys) override {
    // The store has no cursor: a scan by id is a run of point reads in id order.
    std::uint64_t bytes = 0;
    for (std::uint64_t k = 1; k <= numKeys; ++k) {
      IContiguousSerialElement* e = lss_->OpenSerialElement(Seid::FromValue(k));
      if (e != nullptr) {
        bytes += static_cast<std::uint64_t>(e->GetBuffer().second);
        e->Close();
      }
    }
    return bytes;
  }
  std::uint64_t DiskBytes() override {
    lss_->FlushToDisk();
    return DirBytes(path_);
  }

 private:
  std::string path_;
  ILogStructuredStore* lss_ = nullptr;
  ILssTransaction* txn_ = nullptr;
};

#if ZOLSS_BENCH_HAVE_LMDB
class LmdbEngine final : public Engine {
 public:
  LmdbEngine(const std::string& dir, bool fresh, bool noSync) : dir_(dir) {
    if (fresh) fs::remove_all(dir);
    fs::create_directories(dir);
    Check(mdb_env_create(&env_));
    Check(mdb_env_set_mapsize(env_, std::size_t{8} << 30));
    Check(mdb_env_open(env_, dir.c_str(), noSync ? MDB_NOSYNC : 0, 0644));
    MDB_txn* t;
    Check(mdb_txn_begin(env_, nullptr, 0, &t));
    Check(mdb_dbi_open(t, nullptr, 0, &dbi_));
    Check(mdb_txn_commit(t));
    Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &rtxn_));
    mdb_txn_reset(rtxn_);
  }
  ~LmdbEngine() override {
    mdb_txn_abort(rtxn_);
    mdb_env_close(env_);
  }
  void Begin() override { Check(mdb_txn_begin(env_, nullptr, 0, &txn_)); }
  void Put(std::uint64_t key, const std::string& value) override {
    std::string k = KeyBytes(key);
    MDB_val kv{k.size(), k.data()};
    MDB_val vv{value.size(), const_cast<char*>(value.data())};
    Check(mdb_put(txn_, dbi_, &kv, &vv, 0));
  }
  void Commit(bool sync) override {
    Check(mdb_txn_commit(txn_));
    if (sync) Check(mdb_env_sync(env_, 1));
  }
  bool Get(std::uint64_t key, std::string& out) override {
    Check(mdb_txn_renew(rtxn_));
    std::string k = KeyBytes(key);
    MDB_val kv{k.size(), k.data()}, vv;
    int rc = mdb_get(rtxn_, dbi_, &kv, &vv);
    if (rc == 0) out.append(static_cast<const char*>(vv.mv_data), vv.mv_size);
    mdb_txn_reset(rtxn_);
    return rc == 0;
  }
  std::uint64_t ScanAll(std::uint64_t) override {
    Check(mdb_txn_renew(rtxn_));
    MDB_cursor* c;
    Check(mdb_cursor_open(rtxn_, dbi_, &c));
    MDB_val k, v;
    std::uint64_t bytes = 0;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      bytes += v.mv_size;
    }
    mdb_cursor_close(c);
    mdb_txn_reset(rtxn_);
    return bytes;
  }
  std::uint64_t DiskBytes() override {
    Check(mdb_env_sync(env_, 1));
    return DirBytes(dir_);
  }

 private:
  static void Check(int rc) {
    if (rc != 0) Abort(mdb_strerror(rc));
  }
  std::string dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* txn_ = nullptr;
  MDB_txn* rtxn_ = nullptr;
};
#endif

#if ZOLSS_BENCH_HAVE_ROCKSDB || ZOLSS_BENCH_HAVE_LEVELDB
// RocksDB and LevelDB share their API shape.
template <class DB, class Options, class WriteOptions, class ReadOptions, class WriteBatch,
          class Status>
class LsmEngine final : public Engine {
 public:
  LsmEngine(const std::string& dir, bool fresh) : dir_(dir) {
    if (fresh) fs::remove_all(dir);
    Options o;
    o.create_if_missing = true;
    DB* db = nullptr;
    Status s = DB::Open(o, dir, &db);
    if (!s.ok()) Abort(s.ToString().c_str());
    db_.reset(db);
  }
  void Begin() override { batch_.Clear(); }
  void Put(std::uint64_t key, const std::string& value) override {
    batch_.Put(KeyBytes(key), value);
  }
  void Commit(bool sync) override {
    WriteOptions w;
    w.sync = sync;
    Status s = db_->Write(w, &batch_);
    if (!s.ok()) Abort(s.ToString().c_str());
  }
  bool Get(std::uint64_t key, std::string& out) override {
    std::string v;
    Status s = db_->Get(ReadOptions(), KeyBytes(key), &v);
    if (!s.ok()) return false;
    out += v;
    return true;
  }
  std::uint64_t ScanAll(std::uint64_t) override {
    std::unique_ptr<typename std::remove_pointer<decltype(db_->NewIterator(ReadOptions()))>::type>
        it(db_->NewIterator(ReadOptions()));
    std::uint64_t bytes = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) bytes += it->value().size();
    return bytes;
  }
  std::uint64_t DiskBytes() override { return DirBytes(dir_); }

 private:
  std::string dir_;
  std::unique_ptr<DB> db_;
  WriteBatch batch_;
};
#endif

#if ZOLSS_BENCH_HAVE_SQLITE3
class SqliteEngine final : public Engine {
 public:
  SqliteEngine(const std::string& path, bool fresh, bool noSync) : path_(path) {
    if (fresh) {
      fs::remove(path);
      fs::remove(path + "-wal");
      fs::remove(path + "-shm");
    }
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Abort("sqlite3_open");
    Exec("PRAGMA journal_mode=WAL");
    Exec(noSync ? "PRAGMA synchronous=OFF" : "PRAGMA synchronous=FULL");
    Exec("CREATE TABLE IF NOT EXISTS kv(k INTEGER PRIMARY KEY, v BLOB)");
    Prepare("INSERT OR REPLACE INTO kv(k, v) VALUES(?, ?)", &put_);
    Prepare("SELECT v FROM kv WHERE k = ?", &get_);
    Prepare("SELECT v FROM kv ORDER BY k", &scan_);
  }
  ~SqliteEngine() override {
    sqlite3_finalize(put_);
    sqlite3_finalize(get_);
    sqlite3_finalize(scan_);
    sqlite3_close(db_);
  }
  void Begin() override { Exec("BEGIN"); }
  void Put(std::uint64_t key, const std::string& value) override {
    sqlite3_bind_int64(put_, 1, static_cast<sqlite3_int64>(key));
    sqlite3_bind_blob(put_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(put_) != SQLITE_DONE) Abort(sqlite3_errmsg(db_));
    sqlite3_reset(put_);
  }
  void Commit(bool) override { Exec("COMMIT"); }  // durability set by PRAGMA synchronous
  bool Get(std::uint64_t key, std::string& out) override {
    sqlite3_bind_int64(get_, 1, static_cast<sqlite3_int64>(key));
    bool found = sqlite3_step(get_) == SQLITE_ROW;
    if (found) {
      out.append(static_cast<const char*>(sqlite3_column_blob(get_, 0)),
                 static_cast<std::size_t>(sqlite3_column_bytes(get_, 0)));
    }
    sqlite3_reset(get_);
    return found;
  }
  std::uint64_t ScanAll(std::uint64_t) override {
    std::uint64_t bytes = 0;
    while (sqlite3_step(scan_) == SQLITE_ROW) bytes += sqlite3_column_bytes(scan_, 0);
    sqlite3_reset(scan_);
    return bytes;
  }
  std::uint64_t DiskBytes() override {
    Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::uint64_t n = fs::file_size(path_);
    if (fs::exists(path_ + "-wal")) n += fs::file_size(path_ + "-wal");
    return n;
  }

 private:
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) Abort(err ? err : sql);
  }
  void Prepare(const char* sql, sqlite3_stmt** st) {
    if (sqlite3_prepare_v2(db_, sql, -1, st, nullptr) != SQLITE_OK) Abort(sqlite3_errmsg(db_));
  }
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};
#endif

enum Kind { kZoLss, kZoLssDirect, kLmdb, kRocksDb, kLevelDb, kSqlite };

std::unique_ptr<Engine> Make(Kind k, const std::string& name, bool fresh,
                             [[maybe_unused]] bool noSync = true) {
  std::string base = BenchDir() + "/" + name;
  switch (k) {
    case kZoLss:
    case kZoLssDirect:
      return std::make_unique<ZoLssEngine>(base + ".lss", fresh, k == kZoLssDirect);
#if ZOLSS_BENCH_HAVE_LMDB
    case kLmdb:
      return std::make_unique<LmdbEngine>(base + ".lmdb", fresh, noSync);
#endif
#if ZOLSS_BENCH_HAVE_ROCKSDB
    case kRocksDb:
      return std::make_unique<
          LsmEngine<rocksdb::DB, rocksdb::Options, rocksdb::WriteOptions, rocksdb::ReadOptions,
                    rocksdb::WriteBatch, rocksdb::Status>>(base + ".rocksdb", fresh);
#endif
#if ZOLSS_BENCH_HAVE_LEVELDB
    case kLevelDb:
      return std::make_unique<
          LsmEngine<leveldb::DB, leveldb::Options, leveldb::WriteOptions, leveldb::ReadOptions,
                    leveldb::WriteBatch, leveldb::Status>>(base + ".leveldb", fresh);
#endif
#if ZOLSS_BENCH_HAVE_SQLITE3
    case kSqlite:
      return std::make_unique<SqliteEngine>(base + ".sqlite", fresh, noSync);
#endif
    default:
      return nullptr;
  }
}

// Batched writes: 1000 new elements per transaction, no sync. Items = elements written.
void BM_BatchedWrite(benchmark::State& state, Kind kind, std::size_t valueSize) {
  std::unique_ptr<Engine> e = Make(kind, "batched", true);
  std::string value = Value(valueSize, 1);
  std::uint64_t key = 1;
  for (auto _ : state) {
    e->Begin();
    for (int i = 0; i < 1000; ++i) e->Put(key++, value);
    e->Commit(false);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(key - 1));
  state.SetBytesProcessed(static_cast<std::int64_t>((key - 1) * valueSize));
}

// 1 M new 100-byte elements, no sync, in one transaction (`perTxn` 1 M) or in transactions of
// `perTxn` elements: a commit's cost should grow linearly with its size. A fresh store per
// iteration, made and closed outside the timed part. Items = elements written.
void BM_LargeTransaction(benchmark::State& state, Kind kind, std::uint64_t perTxn) {
  const std::uint64_t n = 1000000;
  std::string value = Value(100, 6);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Engine> e = Make(kind, "large", true);
    state.ResumeTiming();
    for (std::uint64_t key = 1; key <= n;) {
      e->Begin();
      for (std::uint64_t i = 0; i < perTxn; ++i) e->Put(key++, value);
      e->Commit(false);
    }
    state.PauseTiming();
    e.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Durable commits: one 100-byte element per transaction, synced before the commit returns.
void BM_DurableCommit(benchmark::State& state, Kind kind) {
  std::unique_ptr<Engine> e = Make(kind, "durable", true, false);
  std::string value = Value(100, 2);
  std::uint64_t key = 1;
  for (auto _ : state) {
    e->Begin();
    e->Put(key++, value);
    e->Commit(true);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(key - 1));
}

// The disk's own rate: append 128 bytes and fdatasync, as a durable commit's floor.
void BM_FdatasyncRate(benchmark::State& state) {
  std::string path = BenchDir() + "/fdatasync.raw";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Abort("open");
  char buf[128] = {};
  off_t at = 0;
  for (auto _ : state) {
    if (::pwrite(fd, buf, sizeof buf, at) != static_cast<ssize_t>(sizeof buf)) Abort("pwrite");
    at += sizeof buf;
    if (::fdatasync(fd) != 0) Abort("fdatasync");
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

constexpr std::uint64_t kReadKeys = 100000;  // 100-byte values: ~10 MB, cached by every engine

void Load(Engine& e) {
  std::string value = Value(100, 3);
  for (std::uint64_t k = 1; k <= kReadKeys;) {
    e.Begin();
    for (int i = 0; i < 1000; ++i) e.Put(k++, value);
    e.Commit(false);
  }
}

std::unique_ptr<Engine> Loaded(Kind kind, const char* name) {
  std::unique_ptr<Engine> e = Make(kind, name, true);
  Load(*e);
  return e;
}

// Random point reads of data every engine holds in memory.
void BM_PointRead(benchmark::State& state, Kind kind) {
  std::unique_ptr<Engine> e = Loaded(kind, "read");
  std::mt19937_64 rng(5);
  std::string out;
  for (std::uint64_t k = 1; k <= kReadKeys; ++k) e->Get(k, out), out.clear();  // warm
  for (auto _ : state) {
    out.clear();
    if (!e->Get(1 + rng() % kReadKeys, out)) Abort("missing key");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Commits while `readers` threads read: each reader opens and closes random elements of
// kReadKeys x 100 B (all in the segment cache) in a loop; the benchmark thread commits one
// new 100-byte element per transaction (default settings: O_DIRECT, background sync) for 3 s.
// Items = commits; counters: the longest single commit, the 99th percentile of commits and
// the readers' rate. `touchStore` false: the threads only draw random numbers, which gives
// the commit rate left when as many threads merely take the CPU (the control of the row).
// `cacheSegments` 2 (instead of the default 32): nearly every read misses the cache and reads
// a segment from the file.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds the calling thread has spent runnable but waiting for a CPU (Linux schedstat);
// 0 where the kernel does not count it.
double ThreadRunQueueSeconds() {
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  if (f == nullptr) return 0;
  unsigned long long cpu = 0;
  unsigned long long waited = 0;
  const int n = std::fscanf(f, "%llu %llu", &cpu, &waited);
  std::fclose(f);
  return n == 2 ? static_cast<double>(waited) * 1e-9 : 0;
}

void BM_CommitUnderReads(benchmark::State& state, int readers, bool touchStore, int cacheSegments) {
  using Clock = std::chrono::steady_clock;
  auto e = std::make_unique<ZoLssEngine>(BenchDir() + "/readers.lss", true, true, cacheSegments);
  Load(*e);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(100 + static_cast<unsigned>(r));
      std::string out;
      std::uint64_t n = 0;
      for (; !stop.load(std::memory_order_relaxed); ++n) {
        out.clear();
        const std::uint64_t k = 1 + rng() % kReadKeys;
        if (!touchStore) {
          benchmark::DoNotOptimize(k);
        } else if (!e->Get(k, out)) {
          Abort("missing key");
        }
      }
      reads += n;
    });
  }
  const std::string value = Value(100, 7);
  std::uint64_t key = kReadKeys + 1;
  std::uint64_t commits = 0;
  std::vector<Clock::duration> latencies;
  const Clock::time_point start = Clock::now();
  const double cpu0 = ThreadCpuSeconds();
  const double runq0 = ThreadRunQueueSeconds();
  for (auto _ : state) {
    for (const Clock::time_point end = Clock::now() + std::chrono::seconds(3); Clock::now() < end;
         ++commits) {
      const Clock::time_point t0 = Clock::now();
      e->Begin();
      e->Put(key++, value);
      e->Commit(false);
      latencies.push_back(Clock::now() - t0);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double committerCpu = ThreadCpuSeconds() - cpu0;
  const double committerRunQueue = ThreadRunQueueSeconds() - runq0;
  stop = true;
  for (std::thread& t : threads) t.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(commits));
  std::sort(latencies.begin(), latencies.end());
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  state.counters["longest_commit_ms"] = latencies.empty() ? 0.0 : ms(latencies.back());
  state.counters["p99_commit_ms"] =
      latencies.empty() ? 0.0 : ms(latencies[latencies.size() * 99 / 100]);
  // Per commit, the committing thread's own CPU time (spinning for a lock included) and its
  // time runnable without a CPU: with more busy threads than cores the second is the
  // scheduler's share, which no lock of the store can give back.
  const double perCommit = commits == 0 ? 0.0 : 1e6 / static_cast<double>(commits);
  state.counters["committer_cpu_us"] = committerCpu * perCommit;
  state.counters["committer_runq_us"] = committerRunQueue * perCommit;
  if (touchStore) state.counters["reads_per_s"] = static_cast<double>(reads.load()) / seconds;
}

// A scan of every element in id order. Items = elements visited.
void BM_ScanById(benchmark::State& state, Kind kind) {
  std::unique_ptr<Engine> e = Loaded(kind, "scan");
  for (auto _ : state) {
    std::uint64_t bytes = e->ScanAll(kReadKeys);
    if (bytes != kReadKeys * 100) Abort("scan saw the wrong number of bytes");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kReadKeys));
}

// Reopening a store of 1 M 100-byte elements (built once, closed cleanly). Time = one open.
void BM_Reopen1M(benchmark::State& state, Kind kind) {
  const std::uint64_t n = 1000000;
  {
    std::unique_ptr<Engine> e = Make(kind, "reopen", true);
    std::string value = Value(100, 4);
    for (std::uint64_t k = 1; k <= n;) {
      e->Begin();
      for (int i = 0; i < 1000; ++i) e->Put(k++, value);
      e->Commit(false);
    }
  }
  std::string out;
  for (auto _ : state) {
    std::unique_ptr<Engine> e = Make(kind, "reopen", false);
    state.PauseTiming();
    if (!e->Get(n, out)) Abort("reopened store misses its last element");
    out.clear();
    e.reset();
    state.ResumeTiming();
  }
}

// Overwrite churn: 20000 live 1-KiB elements, each overwritten 10 times in random order.
// Reports disk bytes / live bytes.
void BM_SpaceAfterChurn(benchmark::State& state, Kind kind) {
  const std::uint64_t n = 20000;
  const std::size_t size = 1024;
  double ratio = 0;
  for (auto _ : state) {
    std::unique_ptr<Engine> e = Make(kind, "churn", true);
    std::mt19937_64 rng(9);
    std::string value = Value(size, 5);
    for (std::uint64_t round = 0; round <= 10; ++round) {
      for (std::uint64_t done = 0; done < n;) {
        e->Begin();
        for (int i = 0; i < 1000; ++i, ++done) {
          value[0] = static_cast<char>(round);
          e->Put(round == 0 ? done + 1 : 1 + rng() % n, value);
        }
        e->Commit(false);
      }
    }
    ratio = static_cast<double>(e->DiskBytes()) / static_cast<double>(n * size);
  }
  state.counters["space_per_live_byte"] = ratio;
}

void Register() {
  struct Peer {
    Kind kind;
    const char* name;
  };
  std::vector<Peer> peers = {{kZoLss, "zoLss"}};
#if ZOLSS_BENCH_HAVE_LMDB
  peers.push_back({kLmdb, "LMDB"});
#endif
#if ZOLSS_BENCH_HAVE_ROCKSDB
  peers.push_back({kRocksDb, "RocksDB"});
#endif
#if ZOLSS_BENCH_HAVE_LEVELDB
  peers.push_back({kLevelDb, "LevelDB"});
#endif
#if ZOLSS_BENCH_HAVE_SQLITE3
  peers.push_back({kSqlite, "SQLite"});
#endif
  for (const Peer& p : peers) {
    std::string n = p.name;
    for (std::size_t size : {std::size_t{100}, std::size_t{1024}}) {
      benchmark::RegisterBenchmark(("BatchedWrite" + std::to_string(size) + "/" + n).c_str(),
                                   BM_BatchedWrite, p.kind, size)
          ->MinTime(0.5)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
    for (std::uint64_t perTxn : {std::uint64_t{1000}, std::uint64_t{1000000}}) {
      benchmark::RegisterBenchmark(("Write1M/" + std::to_string(perTxn) + "PerTxn/" + n).c_str(),
                                   BM_LargeTransaction, p.kind, perTxn)
          ->Iterations(3)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("DurableCommit/" + n).c_str(), BM_DurableCommit, p.kind)
        ->MinTime(0.5)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("PointRead/" + n).c_str(), BM_PointRead, p.kind)
        ->MinTime(0.5)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("ScanById/" + n).c_str(), BM_ScanById, p.kind)
        ->MinTime(0.5)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Reopen1M/" + n).c_str(), BM_Reopen1M, p.kind)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("SpaceAfterChurn/" + n).c_str(), BM_SpaceAfterChurn, p.kind)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  // The default settings' O_DIRECT file, on the workloads its writes change.
  for (std::size_t size : {std::size_t{100}, std::size_t{1024}}) {
    benchmark::RegisterBenchmark(("BatchedWrite" + std::to_string(size) + "/zoLss_direct").c_str(),
                                 BM_BatchedWrite, kZoLssDirect, size)
        ->MinTime(0.5)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("DurableCommit/zoLss_direct", BM_DurableCommit, kZoLssDirect)
      ->MinTime(0.5)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  for (int readers : {0, 1, 3}) {
    benchmark::RegisterBenchmark(("CommitUnderReads/" + std::to_string(readers)).c_str(),
                                 BM_CommitUnderReads, readers, true, -1)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("CommitUnderBusyThreads/3", BM_CommitUnderReads, 3, false, -1)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  for (int readers : {0, 3}) {
    benchmark::RegisterBenchmark(
        ("CommitUnderReads/" + std::to_string(readers) + "/cache2").c_str(), BM_CommitUnderReads,
        readers, true, 2)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("DurableCommit/raw_fdatasync", BM_FdatasyncRate)
      ->MinTime(0.5)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace
}  // namespace norv

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  norv::Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (std::getenv("ZOLSS_BENCH_DIR") == nullptr) std::filesystem::remove_all(norv::BenchDir());
  return 0;
}
