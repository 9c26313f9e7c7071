// Paged deque and paged stack against the standard containers, and OID encode/decode.
//
// Each queue benchmark fills a container with kBatch elements at the back and drains it again
// (from the front for queues, from the top for stacks), repeatedly, as the dirty object set and
// the deletion queues are used. Items/s is elements pushed and popped. The stack keeps no
// spare page, so its refills pay for page allocation; std::vector keeps its capacity, hence
// the Fresh* pair, which builds a new container per cycle for both.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "containers/paged_stack.h"
#include "containers/xdeque_io.h"
#include "identity/oid_serialisation.h"
#include "containers/xdeque.h"
#include "zoUtils/vector_output_stream.h"

namespace norv {
namespace {

constexpr int kBatch = 10000;

struct TwoWords {
  void* object;
  const void* table;
};

template <class Q, class T>
void FillAndDrainQueue(benchmark::State& state) {
  Q q;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) q.push_back(T{});
    while (!q.empty()) {
      benchmark::DoNotOptimize(q.front());
      q.pop_front();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch * 2);
}

template <class Q, class T>
void FillAndDrainBack(benchmark::State& state) {
  Q q;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) q.push_back(T{});
    while (!q.empty()) {
      benchmark::DoNotOptimize(q.back());
      q.pop_back();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch * 2);
}

template <class S, class T>
void PagedStackPushPop(benchmark::State& state) {
  S s;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) s.push(T{});
    while (!s.empty()) benchmark::DoNotOptimize(s.pop());
  }
  state.SetItemsProcessed(state.iterations() * kBatch * 2);
}

template <class T>
void VectorStackPushPop(benchmark::State& state) {
  std::vector<T> s;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) s.push_back(T{});
    while (!s.empty()) {
      benchmark::DoNotOptimize(s.back());
      s.pop_back();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch * 2);
}

// A fresh container per cycle, as the deletion walk starts an empty work stack per batch.
template <class S, class T>
void FreshPagedStackPushPop(benchmark::State& state) {
  for (auto _ : state) {
    S s;
    for (int i = 0; i < kBatch; ++i) s.push(T{});
    while (!s.empty()) benchmark::DoNotOptimize(s.pop());
  }
  state.SetItemsProcessed(state.iterations() * kBatch * 2);
}

template <class T>
void FreshVectorStackPushPop(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<T> s;
    for (int i = 0; i < kBatch; ++i) s.push_back(T{});
    while (!s.empty()) {
      benchmark::DoNotOptimize(s.back());
      s.pop_back();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch * 2);
}

template <class Q>
void IterateAll(benchmark::State& state) {
  Q q;
  for (int i = 0; i < kBatch; ++i) q.push_back(OID(static_cast<std::uint32_t>(i), 1));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const OID& oid : q) sum += oid.GetValue();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK_TEMPLATE(FillAndDrainQueue, xdeque<OID, 512>, OID);
BENCHMARK_TEMPLATE(FillAndDrainQueue, std::deque<OID>, OID);
BENCHMARK_TEMPLATE(FillAndDrainQueue, xdeque<TwoWords, 256>, TwoWords);
BENCHMARK_TEMPLATE(FillAndDrainQueue, std::deque<TwoWords>, TwoWords);
BENCHMARK_TEMPLATE(FillAndDrainBack, xdeque<OID, 512>, OID);
BENCHMARK_TEMPLATE(FillAndDrainBack, std::deque<OID>, OID);
BENCHMARK_TEMPLATE(PagedStackPushPop, PagedStack<TwoWords, 1024>, TwoWords);
BENCHMARK_TEMPLATE(VectorStackPushPop, TwoWords);
BENCHMARK_TEMPLATE(FreshPagedStackPushPop, PagedStack<TwoWords, 1024>, TwoWords);
BENCHMARK_TEMPLATE(FreshVectorStackPushPop, TwoWords);
BENCHMARK_TEMPLATE(IterateAll, xdeque<OID, 512>);
BENCHMARK_TEMPLATE(IterateAll, std::deque<OID>);

// OIDs with high words and low words of mixed lengths, as a store of many objects holds.
std::vector<OID> SampleOids() {
  std::vector<OID> v;
  std::uint32_t x = 12345;
  for (int i = 0; i < kBatch; ++i) {
    x = x * 1103515245u + 12345u;
    v.push_back(OID(x >> (i % 4 * 8), 1 + (i % 3)));
  }
  return v;
}

void OidEncode(benchmark::State& state) {
  const std::vector<OID> oids = SampleOids();
  VectorOfByte bytes;
  for (auto _ : state) {
    bytes.clear();
    VectorOutputStream out(bytes);
    Archive ar(&out);
    for (const OID& oid : oids) ar << oid;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void OidDecode(benchmark::State& state) {
  const std::vector<OID> oids = SampleOids();
  VectorOfByte bytes;
  {
    VectorOutputStream out(bytes);
    Archive ar(&out);
    for (const OID& oid : oids) ar << oid;
  }
  for (auto _ : state) {
    InputArchive in(bytes.data(), bytes.size());
    OID oid;
    for (int i = 0; i < kBatch; ++i) in >> oid;
    benchmark::DoNotOptimize(oid);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void OidDequeRoundTrip(benchmark::State& state) {
  OidDeque d;
  for (const OID& oid : SampleOids()) d.push_back(oid);
  VectorOfByte bytes;
  OidDeque back;
  for (auto _ : state) {
    bytes.clear();
    {
      VectorOutputStream out(bytes);
      Archive ar(&out);
      ar << d;
    }
    InputArchive in(bytes.data(), bytes.size());
    in >> back;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(OidEncode);
BENCHMARK(OidDecode);
BENCHMARK(OidDequeRoundTrip);

}  // namespace
}  // namespace norv

BENCHMARK_MAIN();
