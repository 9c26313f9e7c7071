// Binding persistent objects by OID.
//
// One store holds kN Nodes linked in a chain from the root "root". Items/s is objects bound
// (or references dereferenced) per second, in a random order fixed at start-up.
//   BindHit       PSpace::BindObject of resident objects.
//   CrefDeref     cref<Node>::Get() whose cached pointer is set.
//   LoadCold      BindObject of every object once after reopening the store and the PSpace
//                 (file in the page cache, the store's own caches empty; reopening untimed).
//   LoadWarm      The same after reopening the PSpace only (the store stays open).
//   .../default   The store opened with default settings: the log continues in the segment run
//                 the writing session ended in, whose reads bypass the segment cache.
//   .../sealed    The store opened with forceIncrementMSSN: earlier segments are sealed, reads
//                 are served from the segment cache.
//   AsyncBindCold/AsyncBindWarm  As LoadCold/LoadWarm, binding every object with
//                 PSpace::AsyncBind2 under the lock, then waiting (lock released) until the
//                 store's threads have installed all of them: objects installed per second,
//                 wall clock, against .../real_time runs of LoadCold and LoadWarm.
//   StdUnorderedMapFind  Reference for BindHit: the same keys in std::unordered_map.
//   LmdbLoad      The same records in LMDB keyed by the 8-byte OID: mdb_get, then the same
//                 deserialisation the store does (class id, then the Node), in one read txn.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "residency/rot.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/residency/cref.h"
#include "zoPersistStore/residency/pref.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"
#include "zops_bench_support.h"

#if ZOPS_BIND_BENCH_HAVE_LMDB
#include <lmdb.h>
#endif

namespace norv {
namespace {

constexpr int kN = 100000;

using bench::InPSpace;
using Node = bench::ChainNode;

// `sealLog`: the open continues the log in a fresh segment, so the segments written before are
// sealed and their reads go through the segment cache.
PersistStore* OpenStore(const std::string& path, EOpenMode mode, bool sealLog = false) {
  Node::Class();
  PersistStoreSettings settings;
  settings.SetstartObjectDeletion(false);
  settings.lssSettings.forceIncrementMSSN = sealLog;
  return OpenPersistStore(path.c_str(), mode, settings);
}

// The store file, its open store and PSpace, and the OIDs in chain order and in random order.
struct Fixture {
  Fixture() {
    path = dir.File("bind.lss");
    store = OpenStore(path, OM_CREATE_NEW);
    ps = store->OpenPSpace("main", OM_CREATE_NEW);
    {
      InPSpace in(ps);
      // Built from the tail so that each MakeObjectPersist meets an already persistent next.
      Node* next = nullptr;
      chain.resize(kN);
      for (int i = kN - 1; i >= 0; --i) {
        Node* n = Node::New(nullptr);
        n->value = i;
        n->next = next;
        if (i == 0) {
          ps->AddRoot("root", n->AsIPersistable());
        } else {
          ps->MakeObjectPersist(n->AsIPersistable(), false);
        }
        chain[static_cast<std::size_t>(i)] = OID::FromValue(n->GetOid());
        next = n;
      }
    }
    ps->WriteDirtyObjectsToLss(true);
    ReopenAll();
    shuffled = chain;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(42));
  }
  ~Fixture() {
    ps->Close();
    store->Close();
  }
  void ReopenPSpace() {
    ps->Close();
    ps = store->OpenPSpace("main", OM_OPEN_EXISTING);
  }
  void ReopenAll(bool sealLog = false) {
    ps->Close();
    store->Close();
    store = OpenStore(path, OM_OPEN_EXISTING, sealLog);
    ps = store->OpenPSpace("main", OM_OPEN_EXISTING);
  }
  void BindAll() {
    for (OID oid : shuffled) benchmark::DoNotOptimize(ps->BindObject(oid));
  }

  bench::ScratchDir dir;
  std::string path;
  PersistStore* store = nullptr;
  PSpace* ps = nullptr;
  std::vector<OID> chain;
  std::vector<OID> shuffled;
};

Fixture& F() {
  static Fixture f;
  return f;
}

// Binds the whole chain by walking it from the root, which sets every cached pointer, so that
// the objects stay reachable and resident; returns the nodes in chain order.
std::vector<Node*> WalkChain(PSpace* ps) {
  std::vector<Node*> nodes;
  nodes.reserve(kN);
  ptr<IPersistable> root = ps->GetRoot("root");
  for (Node* n = static_cast<Node*>(root.object()); n != nullptr; n = n->next.Get()) {
    nodes.push_back(n);
  }
  if (nodes.size() != static_cast<std::size_t>(kN)) std::abort();
  return nodes;
}

void BindHit(benchmark::State& state) {
  Fixture& f = F();
  InPSpace in(f.ps);
  WalkChain(f.ps);
  for (auto _ : state) f.BindAll();
  state.SetItemsProcessed(state.iterations() * kN);
}

void CrefDeref(benchmark::State& state) {
  Fixture& f = F();
  InPSpace in(f.ps);
  std::vector<Node*> nodes = WalkChain(f.ps);
  std::vector<Node*> order = nodes;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  for (auto _ : state) {
    for (Node* n : order) benchmark::DoNotOptimize(n->next.Get());
  }
  state.SetItemsProcessed(state.iterations() * kN);
}

void LoadCold(benchmark::State& state, bool sealLog) {
  Fixture& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    f.ReopenAll(sealLog);
    state.ResumeTiming();
    InPSpace in(f.ps);
    f.BindAll();
  }
  state.SetItemsProcessed(state.iterations() * kN);
}

void LoadWarm(benchmark::State& state, bool sealLog) {
  Fixture& f = F();
  f.ReopenAll(sealLog);
  {
    InPSpace in(f.ps);
    f.BindAll();  // reads every segment once
  }
  for (auto _ : state) {
    state.PauseTiming();
    f.ReopenPSpace();
    state.ResumeTiming();
    InPSpace in(f.ps);
    f.BindAll();
  }
  state.SetItemsProcessed(state.iterations() * kN);
}

// Asks for every object asynchronously, then waits for the installs.
void AsyncBindAll(Fixture& f) {
  {
    InPSpace in(f.ps);
    for (OID oid : f.shuffled) {
      if (f.ps->AsyncBind2(oid).result != Pending) std::abort();
    }
  }
  f.ps->GetRot().WaitForJobs();
}

void AsyncBindCold(benchmark::State& state, bool sealLog) {
  Fixture& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    f.ReopenAll(sealLog);
    state.ResumeTiming();
    AsyncBindAll(f);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}

void AsyncBindWarm(benchmark::State& state, bool sealLog) {
  Fixture& f = F();
  f.ReopenAll(sealLog);
  {
    InPSpace in(f.ps);
    f.BindAll();  // reads every segment once
  }
  for (auto _ : state) {
    state.PauseTiming();
    f.ReopenPSpace();
    state.ResumeTiming();
    AsyncBindAll(f);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}

// Reference for the hit path: a lookup of the same keys in a standard hash map.
void StdUnorderedMapFind(benchmark::State& state) {
  Fixture& f = F();
  std::unordered_map<std::uint64_t, void*> map;
  for (OID oid : f.chain) map.emplace(oid.GetValue(), &map);
  for (auto _ : state) {
    for (OID oid : f.shuffled) benchmark::DoNotOptimize(map.find(oid.GetValue())->second);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}

BENCHMARK(BindHit);
BENCHMARK(CrefDeref);
BENCHMARK(StdUnorderedMapFind);
// The log as the writing session left it first; once sealed, it stays sealed for later opens.
BENCHMARK_CAPTURE(LoadCold, default, false)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadWarm, default, false)->Iterations(8)->Unit(benchmark::kMillisecond);
// Wall-clock rates: the asynchronous binds' work runs on the store's threads.
BENCHMARK_CAPTURE(LoadCold, default, false)
    ->Iterations(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AsyncBindCold, default, false)
    ->Iterations(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadWarm, default, false)
    ->Iterations(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AsyncBindWarm, default, false)
    ->Iterations(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#if ZOPS_BIND_BENCH_HAVE_LMDB
void Check(int rc) {
  if (rc != 0) {
    std::fprintf(stderr, "lmdb: %s\n", mdb_strerror(rc));
    std::abort();
  }
}

// An LMDB environment next to the store file holding each object's record under its OID.
struct Lmdb {
  Lmdb() {
    Fixture& f = F();
    dir = f.dir.File("lmdb");
    mkdir(dir.c_str(), 0755);
    Check(mdb_env_create(&env));
    Check(mdb_env_set_mapsize(env, std::size_t{1} << 30));
    Check(mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0644));
    MDB_txn* t = nullptr;
    Check(mdb_txn_begin(env, nullptr, 0, &t));
    Check(mdb_dbi_open(t, nullptr, 0, &dbi));
    for (OID oid : f.chain) {
      IContiguousSerialElement* e = f.store->GetLss()->OpenSerialElement(oid.AsSeid());
      if (e == nullptr) std::abort();
      auto [data, size] = e->GetBuffer();
      std::uint64_t key = oid.GetValue();
      MDB_val k{sizeof key, &key};
      MDB_val v{static_cast<std::size_t>(size), const_cast<void*>(data)};
      Check(mdb_put(t, dbi, &k, &v, 0));
      e->Close();
    }
    Check(mdb_txn_commit(t));
  }
  ~Lmdb() { mdb_env_close(env); }

  std::string dir;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
};

void LmdbLoad(benchmark::State& state) {
  Fixture& f = F();
  static Lmdb db;
  for (auto _ : state) {
    InPSpace in(f.ps);
    MDB_txn* t = nullptr;
    Check(mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &t));
    for (OID oid : f.shuffled) {
      std::uint64_t key = oid.GetValue();
      MDB_val k{sizeof key, &key};
      MDB_val v;
      Check(mdb_get(t, db.dbi, &k, &v));
      const auto* first = static_cast<const std::uint8_t*>(v.mv_data);
      InputArchive begin(first, v.mv_size);
      InputArchive end(first, v.mv_size);
      end.SetPosition(first + v.mv_size);
      ptr<IPersistable> out;
      f.store->DynCreateDeserialise(begin, end, out, oid, true);
      benchmark::DoNotOptimize(out);
    }
    mdb_txn_abort(t);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}

BENCHMARK(LmdbLoad)->Iterations(8)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_CAPTURE(LoadCold, sealed, true)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadWarm, sealed, true)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norv

BENCHMARK_MAIN();
