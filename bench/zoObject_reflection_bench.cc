// Reflection lookups and TypeOps searches: the costs the store pays per loaded object (class by
// name) and per B+ tree node visit (a search through TypeOps).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "zoObject/reflection_registry.h"
#include "zoObject/type_ops.h"
#include "zoObject/type_ops_for.h"
#include "zoUtils/vector_output_stream.h"

namespace {

using namespace norv;

// Registers 1000 classes named bench::Class0 to bench::Class999 under one target, then times the
// lookup of a single name; unregistering afterwards keeps them out of any later run in the
// process.
void BM_FindReflectedClass(benchmark::State& state) {
  XTarget* t = RegisterTarget({"Bench/Reflection"});
  for (int i = 0; i < 1000; ++i) {
    ReflectedClassInfo info;
    info.name = "bench::Class" + std::to_string(i);
    info.size = 8;
    RegisterReflectedClass(*t, info);
  }
  // One of the registered names, so every timed lookup is a hit.
  const xstring name = "bench::Class500";
  for (auto _ : state) benchmark::DoNotOptimize(&FindReflectedClass(name));
  UnregisterTarget(t);
}
BENCHMARK(BM_FindReflectedClass);

void BM_FindTypeOpsBuiltin(benchmark::State& state) {
  // The descriptor is built once, outside the loop, so only FindTypeOps is timed.
  const auto d = ReflectionByteCodeValue::Builtin(EReflectionTag::kInt64);
  for (auto _ : state) benchmark::DoNotOptimize(FindTypeOps(d.AsReflectionByteCode()));
}
BENCHMARK(BM_FindTypeOpsBuiltin);

// LowerBound over a node-sized array of int64 keys interleaved with 16-byte payloads.
void BM_LowerBoundInt64(benchmark::State& state) {
  struct Entry {
    int64_t key;
    char payload[16];
  };
  std::vector<Entry> entries(static_cast<std::size_t>(state.range(0)));
  // Keys are the even numbers 0, 2, …, 2(n-1); payloads stay unset because the search reads only
  // keys, striding by sizeof(Entry).
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].key = static_cast<int64_t>(2 * i);
  const TypeOps& ops = BuiltinTypeOps(EReflectionTag::kInt64);
  int64_t key = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ops.LowerBound(entries.data(), sizeof(Entry), entries.size(), &key));
    // Steps the probe by 7 modulo 2n, mixing hits (even) and misses (odd): for n = 100, 0, 7, 14,
    // …, 196, then 203 % 200 = 3.
    key = (key + 7) % static_cast<int64_t>(2 * entries.size());
  }
}
BENCHMARK(BM_LowerBoundInt64)->Arg(100)->Arg(1000);

void BM_SerialiseStringArray(benchmark::State& state) {
  std::vector<xstring> values(100, xstring(24, 'k'));
  const TypeOps& ops = BuiltinTypeOps(EReflectionTag::kString);
  VectorOfByte bytes;
  for (auto _ : state) {
    // Emptied each pass so every iteration serialises into the same starting state.
    bytes.clear();
    VectorOutputStream out(bytes);
    Archive ar(&out);
    ops.SerialiseArray(ar, values.data(), sizeof(xstring), values.size());
  }
  // Counts the 100 strings serialised per iteration.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SerialiseStringArray);

}  // namespace
BENCHMARK_MAIN();
