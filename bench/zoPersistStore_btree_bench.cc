// The B+ tree against std::map (in memory), LMDB and RocksDB (persistent) on N integer keys
// (64-bit keys and payloads, N = 1 M by default), in one run. Items/s is entries per second:
//   ...Insert   N keys in random order into an empty map. BTreePersistInsert writes the dirty
//               nodes every 100 k keys and at the end (one store transaction each, through the
//               page cache, no flush to disk); LMDB commits a write transaction per 100 k keys
//               (MDB_NOSYNC); RocksDB puts one key at a time with the default write options (WAL,
//               no sync) and flushes its memtable at the end.
//   ...Lookup   N point lookups in random order of a filled map. For the B+ tree all nodes are
//               resident; for LMDB and RocksDB the files are in the page cache.
//   ...Scan     one ordered walk over all entries.
// Keys of LMDB and RocksDB are 8-byte big-endian strings, so that their order is the keys'.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "zoObject/reflection_byte_code.h"
#include "zoPersistStore/containers/btree.h"
#include "zoPersistStore/store/persist_store.h"
#include "zops_bench_support.h"

#if ZOPS_BTREE_BENCH_HAVE_LMDB
#include <lmdb.h>
#endif
#if ZOPS_BTREE_BENCH_HAVE_ROCKSDB
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#endif

namespace norv {
namespace {

using bench::InPSpace;
using bench::ScratchDir;

constexpr std::int64_t kBatch = 100000;

// 0..n-1 shuffled (the same order in every benchmark).
const std::vector<std::int64_t>& Keys(std::int64_t n) {
  static std::vector<std::int64_t> keys;
  if (static_cast<std::int64_t>(keys.size()) != n) {
    keys.resize(static_cast<std::size_t>(n));
    std::iota(keys.begin(), keys.end(), 0);
    std::mt19937_64 rng(42);
    std::shuffle(keys.begin(), keys.end(), rng);
  }
  return keys;
}


void Done(benchmark::State& state, std::int64_t n) {
  state.SetItemsProcessed(state.iterations() * n);
}

// Times filling a fresh `Db` (made and destroyed outside the timed part) with every key.
template <class Db, class... Args>
void TimedFill(benchmark::State& state, Args... args) {
  const auto& keys = Keys(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto* db = new Db(args...);
    state.ResumeTiming();
    db->Fill(keys);
    state.PauseTiming();
    delete db;
    state.ResumeTiming();
  }
  Done(state, state.range(0));
}

// std::map.

void StdMapInsert(benchmark::State& state) {
  const auto& keys = Keys(state.range(0));
  for (auto _ : state) {
    std::map<std::int64_t, std::int64_t> m;
    for (std::int64_t k : keys) m.emplace(k, k);
    benchmark::DoNotOptimize(m.size());
    state.PauseTiming();
    m.clear();
    state.ResumeTiming();
  }
  Done(state, state.range(0));
}

void StdMapLookup(benchmark::State& state) {
  const auto& keys = Keys(state.range(0));
  std::map<std::int64_t, std::int64_t> m;
  for (std::int64_t k : keys) m.emplace(k, k);
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::int64_t k : keys) sum += m.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  Done(state, state.range(0));
}

void StdMapScan(benchmark::State& state) {
  const auto& keys = Keys(state.range(0));
  std::map<std::int64_t, std::int64_t> m;
  for (std::int64_t k : keys) m.emplace(k, k);
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (const auto& kv : m) sum += kv.second;
    benchmark::DoNotOptimize(sum);
  }
  Done(state, state.range(0));
}

// The B+ tree: a store with one PSpace whose root "tree" maps int64 to int64.

struct TreeStore {
  explicit TreeStore(bool persistent) : persistent(persistent) {
    BPlusTree::RegisterClasses();
    PersistStoreSettings settings;
    settings.SetstartObjectDeletion(false);
    settings.lssSettings.enableFileBuffering = true;
    store = OpenPersistStore(dir.File("bt.lss").c_str(), OM_CREATE_NEW, settings);
    ps = store->OpenPSpace("bench", OM_CREATE_NEW);
    InPSpace in(ps);
    const auto i64 = ReflectionByteCodeValue::Builtin(EReflectionTag::kInt64);
    const ReflectionByteCode bc = i64.AsReflectionByteCode();
    tree = BPlusTree::New(ps->GetCSpace(), BTreeTypeInfo::ForTypes(bc, &bc));
    if (persistent) {
      ps->AddRoot("tree", tree->AsIPersistable());
    } else {
      AddGcRoot(ps->GetCSpace(), tree->AsIObject());
    }
  }
  ~TreeStore() {
    if (!persistent) {
      InPSpace in(ps);
      RemoveGcRoot(ps->GetCSpace(), tree->AsIObject());
    }
    store->Close();
  }
  BPlusTree* Tree() {
    return persistent ? static_cast<BPlusTree*>(ps->GetRoot("tree").object()) : tree;
  }
  void Fill(const std::vector<std::int64_t>& keys) {
    for (std::size_t i = 0; i < keys.size(); i += kBatch) {
      {
        InPSpace in(ps);
        BPlusTree* t = Tree();
        for (std::size_t j = i; j < std::min(keys.size(), i + kBatch); ++j) {
          t->Insert(&keys[j], &keys[j], false);
        }
      }
      if (persistent) ps->WriteDirtyObjectsToLss(false);
    }
  }

  const bool persistent;
  ScratchDir dir;
  PersistStore* store = nullptr;
  PSpace* ps = nullptr;
  BPlusTree* tree = nullptr;
};

void BTreeMemoryInsert(benchmark::State& state) { TimedFill<TreeStore>(state, false); }
void BTreePersistInsert(benchmark::State& state) { TimedFill<TreeStore>(state, true); }

void BTreeLookup(benchmark::State& state) {
  const auto& keys = Keys(state.range(0));
  TreeStore s(true);
  s.Fill(keys);
  InPSpace in(s.ps);
  BPlusTree* t = s.Tree();
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::int64_t k : keys) sum += *static_cast<const std::int64_t*>(t->rFind(&k));
    benchmark::DoNotOptimize(sum);
  }
  Done(state, state.range(0));
}

void BTreeScan(benchmark::State& state) {
  const auto& keys = Keys(state.range(0));
  TreeStore s(true);
  s.Fill(keys);
  InPSpace in(s.ps);
  BPlusTree* t = s.Tree();
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (BPlusTree::Iterator it = t->begin(); it.can_dereference(); it.next()) {
      sum += *static_cast<const std::int64_t*>(it.payload());
    }
    benchmark::DoNotOptimize(sum);
  }
  Done(state, state.range(0));
}

#if ZOPS_BTREE_BENCH_HAVE_LMDB || ZOPS_BTREE_BENCH_HAVE_ROCKSDB
// The key's bytes in the order that makes the peers' byte order the keys' order.
void BigEndian(std::int64_t k, char out[8]) {
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<char>(static_cast<std::uint64_t>(k) >> (56 - 8 * i));
}
#endif

#if ZOPS_BTREE_BENCH_HAVE_LMDB
struct Lmdb {
  Lmdb() {
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, std::size_t{4} << 30);
    if (mdb_env_open(env, dir.Path().c_str(), MDB_NOSYNC, 0644) != 0) std::abort();
  }
  ~Lmdb() { mdb_env_close(env); }
  void Fill(const std::vector<std::int64_t>& keys) {
    for (std::size_t i = 0; i < keys.size(); i += kBatch) {
      MDB_txn* txn = nullptr;
      mdb_txn_begin(env, nullptr, 0, &txn);
      mdb_dbi_open(txn, nullptr, 0, &dbi);
      for (std::size_t j = i; j < std::min(keys.size(), i + kBatch); ++j) {
        char kb[8];
        BigEndian(keys[j], kb);
        std::int64_t v = keys[j];
        MDB_val k{8, kb}, val{8, &v};
        if (mdb_put(txn, dbi, &k, &val, 0) != 0) std::abort();
      }
      if (mdb_txn_commit(txn) != 0) std::abort();
    }
  }
  ScratchDir dir;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
};

void LmdbInsert(benchmark::State& state) { TimedFill<Lmdb>(state); }

void LmdbLookup(benchmark::State& state) {
  const auto& keys = Keys(state.range(0));
  Lmdb db;
  db.Fill(keys);
  MDB_txn* txn = nullptr;
  mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn);
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::int64_t key : keys) {
      char kb[8];
      BigEndian(key, kb);
      MDB_val k{8, kb}, v{};
      if (mdb_get(txn, db.dbi, &k, &v) != 0) std::abort();
      std::int64_t x;
      std::memcpy(&x, v.mv_data, 8);
      sum += x;
    }
    benchmark::DoNotOptimize(sum);
  }
  mdb_txn_abort(txn);
  Done(state, state.range(0));
}

void LmdbScan(benchmark::State& state) {
  const auto& keys = Keys(state.range(0));
  Lmdb db;
  db.Fill(keys);
  MDB_txn* txn = nullptr;
  mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn);
  for (auto _ : state) {
    MDB_cursor* c = nullptr;
    mdb_cursor_open(txn, db.dbi, &c);
    MDB_val k{}, v{};
    std::int64_t sum = 0;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      std::int64_t x;
      std::memcpy(&x, v.mv_data, 8);
      sum += x;
    }
    mdb_cursor_close(c);
    benchmark::DoNotOptimize(sum);
  }
  mdb_txn_abort(txn);
  Done(state, state.range(0));
}
#endif

#if ZOPS_BTREE_BENCH_HAVE_ROCKSDB
struct Rocks {
  Rocks() {
    rocksdb::Options options;
    options.create_if_missing = true;
    if (!rocksdb::DB::Open(options, dir.File("db"), &db).ok()) std::abort();
  }
  ~Rocks() { delete db; }
  void Fill(const std::vector<std::int64_t>& keys) {
    rocksdb::WriteOptions wo;
    for (std::int64_t key : keys) {
      char kb[8];
      BigEndian(key, kb);
      if (!db->Put(wo, rocksdb::Slice(kb, 8),
                   rocksdb::Slice(reinterpret_cast<const char*>(&key), 8))
               .ok()) {
        std::abort();
      }
    }
    db->Flush(rocksdb::FlushOptions());
  }
  ScratchDir dir;
  rocksdb::DB* db = nullptr;
};

void RocksDbInsert(benchmark::State& state) { TimedFill<Rocks>(state); }

void RocksDbLookup(benchmark::State& state) {
  const auto& keys = Keys(state.range(0));
  Rocks db;
  db.Fill(keys);
  for (auto _ : state) {
    std::int64_t sum = 0;
    std::string v;
    for (std::int64_t key : keys) {
      char kb[8];
      BigEndian(key, kb);
      if (!db.db->Get(rocksdb::ReadOptions(), rocksdb::Slice(kb, 8), &v).ok()) std::abort();
      std::int64_t x;
      std::memcpy(&x, v.data(), 8);
      sum += x;
    }
    benchmark::DoNotOptimize(sum);
  }
  Done(state, state.range(0));
}

void RocksDbScan(benchmark::State& state) {
  const auto& keys = Keys(state.range(0));
  Rocks db;
  db.Fill(keys);
  for (auto _ : state) {
    std::unique_ptr<rocksdb::Iterator> it(db.db->NewIterator(rocksdb::ReadOptions()));
    std::int64_t sum = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      std::int64_t x;
      std::memcpy(&x, it->value().data(), 8);
      sum += x;
    }
    benchmark::DoNotOptimize(sum);
  }
  Done(state, state.range(0));
}
#endif

std::int64_t Size() {
  const char* n = std::getenv("ZOPS_BTREE_BENCH_N");
  return n != nullptr ? std::atoll(n) : 1000000;
}

void Args(benchmark::internal::Benchmark* b) {
  b->Arg(Size())->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}

BENCHMARK(StdMapInsert)->Apply(Args);
BENCHMARK(BTreeMemoryInsert)->Apply(Args);
BENCHMARK(BTreePersistInsert)->Apply(Args);
#if ZOPS_BTREE_BENCH_HAVE_LMDB
BENCHMARK(LmdbInsert)->Apply(Args);
#endif
#if ZOPS_BTREE_BENCH_HAVE_ROCKSDB
BENCHMARK(RocksDbInsert)->Apply(Args);
#endif
BENCHMARK(StdMapLookup)->Apply(Args);
BENCHMARK(BTreeLookup)->Apply(Args);
#if ZOPS_BTREE_BENCH_HAVE_LMDB
BENCHMARK(LmdbLookup)->Apply(Args);
#endif
#if ZOPS_BTREE_BENCH_HAVE_ROCKSDB
BENCHMARK(RocksDbLookup)->Apply(Args);
#endif
BENCHMARK(StdMapScan)->Apply(Args);
BENCHMARK(BTreeScan)->Apply(Args);
#if ZOPS_BTREE_BENCH_HAVE_LMDB
BENCHMARK(LmdbScan)->Apply(Args);
#endif
#if ZOPS_BTREE_BENCH_HAVE_ROCKSDB
BENCHMARK(RocksDbScan)->Apply(Args);
#endif

}  // namespace
}  // namespace norv

BENCHMARK_MAIN();
