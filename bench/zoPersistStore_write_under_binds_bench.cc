// A writer's flushed writes while other threads bind objects of the same store.
//
// One store holds kBinders + 1 PSpaces: "b0".."b2" with kN ChainNodes each, and "w" whose root
// is one ChainNode. WriteUnderBinds/<binders> runs `binders` threads, each binding random
// objects of its own PSpace (space lock taken per bind, as application code does; the collector
// runs every 10 ms, so most binds load from the store file), while the benchmark thread changes
// the value of "w"'s root and calls PSpace::WriteDirtyObjectsToLss(true) in a loop for 3 s.
// Items = writes; counters: the longest single write (change and flushed write), the 99th
// percentile of writes and the binders' rate. The store file uses the default settings (O_DIRECT).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/residency/cref.h"
#include "zoPersistStore/residency/pref.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"
#include "zops_bench_support.h"

namespace norv {
namespace {

using Clock = std::chrono::steady_clock;
using bench::InPSpace;
using Node = bench::ChainNode;

constexpr int kN = 50000;
constexpr int kBinders = 3;

PersistStore* OpenStore(const std::string& path, EOpenMode mode) {
  Node::Class();
  PersistStoreSettings settings;
  settings.SetstartObjectDeletion(false);
  return OpenPersistStore(path.c_str(), mode, settings);
}

// kN unlinked persistent nodes in `ps`; returns their OIDs in a random order.
std::vector<OID> Populate(PSpace* ps, unsigned seed) {
  std::vector<OID> oids;
  {
    InPSpace in(ps);
    for (int i = 0; i < kN; ++i) {
      Node* n = Node::New(nullptr);
      n->value = i;
      ps->MakeObjectPersist(n->AsIPersistable(), false);
      oids.push_back(OID::FromValue(n->GetOid()));
    }
  }
  ps->WriteDirtyObjectsToLss(true);
  std::shuffle(oids.begin(), oids.end(), std::mt19937_64(seed));
  return oids;
}

void BM_WriteUnderBinds(benchmark::State& state, int binders) {
  bench::ScratchDir dir;
  const std::string path = dir.File("binds.lss");
  std::vector<std::vector<OID>> oids;
  {
    PersistStore* store = OpenStore(path, OM_CREATE_NEW);
    for (int b = 0; b < kBinders; ++b) {
      PSpace* ps = store->OpenPSpace(("b" + std::to_string(b)).c_str(), OM_CREATE_NEW);
      oids.push_back(Populate(ps, static_cast<unsigned>(b)));
      ps->Close();
    }
    PSpace* w = store->OpenPSpace("w", OM_CREATE_NEW);
    {
      InPSpace in(w);
      w->AddRoot("root", Node::New(nullptr)->AsIPersistable());
    }
    w->Close();
    store->Close();
  }
  // Reopened, so that the binders start with nothing resident.
  PersistStore* store = OpenStore(path, OM_OPEN_EXISTING);
  std::vector<PSpace*> spaces;
  for (int b = 0; b < binders; ++b) {
    PSpace* ps = store->OpenPSpace(("b" + std::to_string(b)).c_str(), OM_OPEN_EXISTING);
    SetMilliSecsPerGc(ps->GetCSpace(), 10);
    spaces.push_back(ps);
  }
  PSpace* w = store->OpenPSpace("w", OM_OPEN_EXISTING);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> binds{0};
  std::vector<std::thread> threads;
  for (int b = 0; b < binders; ++b) {
    threads.emplace_back([&, b] {
      PSpace* ps = spaces[static_cast<std::size_t>(b)];
      const std::vector<OID>& mine = oids[static_cast<std::size_t>(b)];
      std::uint64_t n = 0;
      for (; !stop.load(std::memory_order_relaxed); ++n) {
        InPSpace in(ps);
        if (!ps->BindObject(mine[n % mine.size()])) std::abort();
      }
      binds += n;
    });
  }
  std::uint64_t writes = 0;
  std::vector<Clock::duration> latencies;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    for (const Clock::time_point end = Clock::now() + std::chrono::seconds(3); Clock::now() < end;
         ++writes) {
      const Clock::time_point t0 = Clock::now();
      {
        InPSpace in(w);
        auto* root = static_cast<Node*>(w->GetRoot("root").object());
        AssignValue<std::int64_t>(root->AsIObject(), root->value, root->value + 1);
      }
      w->WriteDirtyObjectsToLss(true);
      latencies.push_back(Clock::now() - t0);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (std::thread& t : threads) t.join();
  for (PSpace* ps : spaces) ps->Close();
  w->Close();
  store->Close();
  state.SetItemsProcessed(static_cast<std::int64_t>(writes));
  std::sort(latencies.begin(), latencies.end());
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  state.counters["longest_write_ms"] = latencies.empty() ? 0.0 : ms(latencies.back());
  state.counters["p99_write_ms"] =
      latencies.empty() ? 0.0 : ms(latencies[latencies.size() * 99 / 100]);
  state.counters["binds_per_s"] = static_cast<double>(binds.load()) / seconds;
}

void Register() {
  for (int binders : {0, 1, 3}) {
    benchmark::RegisterBenchmark(("WriteUnderBinds/" + std::to_string(binders)).c_str(),
                                 BM_WriteUnderBinds, binders)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace
}  // namespace norv

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  norv::Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
