// Permanent deletion of a dropped sub-tree.
//
// Each iteration builds (untimed) a store whose root owns a complete binary tree of kN Nodes
// and a small live part, drops the tree through the runtime (AssignPref to null) and writes the
// PSpace, which puts the tree's root into the stored deletion queue. The timed part runs
// deletion batches (DosWriter::DeleteSomeObjects, as the writer thread does) until the queue
// is empty. Items/s is objects deleted per second.
//   Delete/resident/plain     the tree's objects are still in memory; batches of up to 1024.
//   Delete/cold/plain         the store is reopened first, so the walk loads every object.
//   Delete/cold/subtree       every Node represents a sub-tree of its own: about 10 objects
//                             per batch, each batch one store transaction (kNSubTree Nodes).
//   Delete/changing/<live>    the PSpace keeps a live tree of <live> Nodes, and between two
//                             batches a live Node changes (a value, and every 8th batch a new
//                             leaf), as a busy application does. The dropped tree has kNChanging
//                             Nodes. max_lock_ms is the longest batch (it holds the space lock
//                             throughout); batches counts them.
//   Delete/drops/<live>       a PSpace of <live> live Nodes and kDrops holders, each owning a
//                             sub-tree of kDropSize Nodes, is written and reopened (nothing
//                             resident); then every holder drops its sub-tree. loaded_per_deleted
//                             counts the objects that deletion read from the store file per
//                             object deleted.
//   Write/plain               reference: writing the same kN new objects (one group write).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "writer/dos_writer.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/residency/pref.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"
#include "zops_bench_support.h"

namespace norv {
namespace {

constexpr std::int64_t kN = 100000;
// The sub-tree variant commits one transaction per about 10 objects.
constexpr std::int64_t kNSubTree = 5000;
// The changing variant: the dropped tree; the live part is the benchmark's argument.
constexpr std::int64_t kNChanging = 20000;
// The drops variant: sub-trees dropped, and their size.
constexpr std::int64_t kDrops = 1000;
constexpr std::int64_t kDropSize = 10;

class Node : public PersistableObject<Node> {
  NORV_REFLECTED_CLASS(Node, "bench::DeletionNode")

  void Serialise(Archive& ar) const {
    ar.WriteFixed64(static_cast<std::uint64_t>(value));
    ar.WriteFixed64(subTree ? 1 : 0);
    ar << a << b;
  }
  void Deserialise(InputArchive& ar) {
    ++loads;
    value = static_cast<std::int64_t>(ar.ReadFixed64());
    subTree = ar.ReadFixed64() != 0;
    ar >> a >> b;
  }
  void VisitPrefs(IPrefVisitor& v) const { v << a << b; }
  void VisitObjects(IObjectVisitor& v) const { v << a << b; }
  bool RepresentsSubTree() const { return subTree; }

  std::int64_t value = 0;
  bool subTree = false;
  pref<IPersistable> a;
  pref<IPersistable> b;
  // Nodes read from the store file so far.
  static inline std::int64_t loads = 0;
};

using bench::InPSpace;
using bench::ScratchDir;

PersistStore* OpenStore(const std::string& path, EOpenMode mode) {
  Node::Class();
  PersistStoreSettings settings;
  settings.SetstartObjectDeletion(false);
  return OpenPersistStore(path.c_str(), mode, settings);
}

pref<IPersistable> Ref(Node* n) {
  pref<IPersistable> r;
  if (n != nullptr) r.Set(n->AsIPersistable());
  return r;
}

// A transient complete binary tree of n Nodes.
Node* NewTree(std::int64_t n, bool subTree) {
  std::vector<Node*> nodes;
  nodes.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    Node* node = Node::New(nullptr);
    node->value = i;
    node->subTree = subTree;
    nodes.push_back(node);
  }
  for (std::int64_t i = 0; i < n; ++i) {
    if (2 * i + 1 < n) nodes[i]->a = Ref(nodes[2 * i + 1]);
    if (2 * i + 2 < n) nodes[i]->b = Ref(nodes[2 * i + 2]);
  }
  return nodes[0];
}

// A store at `path` whose root owns a tree of kN Nodes under `a` and 100 Nodes under `b`.
// Returns the open store and PSpace with the tree dropped and the drop written.
void BuildDropped(const std::string& path, bool subTree, bool cold, PersistStore*& store,
                  PSpace*& ps) {
  store = OpenStore(path, OM_CREATE_ALWAYS);
  ps = store->OpenPSpace("p", OM_CREATE_NEW);
  {
    InPSpace in(ps);
    Node* root = Node::New(nullptr);
    ps->AddRoot("root", root->AsIPersistable());
    AssignPref(root->AsIObject(), root->a, Ref(NewTree(subTree ? kNSubTree : kN, subTree)));
    AssignPref(root->AsIObject(), root->b, Ref(NewTree(100, false)));
  }
  ps->WriteDirtyObjectsToLss(false);
  if (cold) {
    store->Close();
    store = OpenStore(path, OM_OPEN_EXISTING);
    ps = store->OpenPSpace("p", OM_OPEN_EXISTING);
  }
  {
    InPSpace in(ps);
    auto* root = static_cast<Node*>(ps->GetRoot("root").object());
    AssignPref(root->AsIObject(), root->a, pref<IPersistable>());
  }
  ps->WriteDirtyObjectsToLss(false);
}

void Delete(benchmark::State& state, bool cold, bool subTree) {
  ScratchDir dir;
  std::int64_t deleted = 0;
  std::int64_t batches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PersistStore* store = nullptr;
    PSpace* ps = nullptr;
    BuildDropped(dir.File("s.lss"), subTree, cold, store, ps);
    const std::uint64_t before = store->GetDosWriter().GetNumObjectsDeleted();
    state.ResumeTiming();
    while (store->GetDosWriter().DeleteSomeObjects()) ++batches;
    state.PauseTiming();
    deleted += static_cast<std::int64_t>(store->GetDosWriter().GetNumObjectsDeleted() - before);
    if (store->GetNumPersistableObjects() != 101) state.SkipWithError("objects left behind");
    store->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(deleted);
  state.counters["batches"] =
      benchmark::Counter(static_cast<double>(batches) / static_cast<double>(state.iterations()));
}

void BM_Delete_resident_plain(benchmark::State& state) { Delete(state, false, false); }
void BM_Delete_cold_plain(benchmark::State& state) { Delete(state, true, false); }
void BM_Delete_cold_subtree(benchmark::State& state) { Delete(state, true, true); }

// Between two batches, as an application thread does: a value of a live Node changes and, every
// 8th time, a live leaf gains a new child.
void ChangeLive(PSpace* ps, const std::vector<OID>& live, std::int64_t i) {
  InPSpace in(ps);
  auto* n =
      static_cast<Node*>(ps->BindObject(live[static_cast<std::size_t>(i) % live.size()]).object());
  AssignValue<std::int64_t>(n->AsIObject(), n->value, n->value + 1);
  if (i % 8 == 0 && !n->a) {
    Node* leaf = Node::New(nullptr);
    AssignPref(n->AsIObject(), n->a, Ref(leaf));
  }
}

void BM_Delete_changing(benchmark::State& state) {
  ScratchDir dir;
  std::int64_t deleted = 0;
  std::int64_t batches = 0;
  double maxLockMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PersistStore* store = OpenStore(dir.File("s.lss"), OM_CREATE_ALWAYS);
    PSpace* ps = store->OpenPSpace("p", OM_CREATE_NEW);
    std::vector<OID> leaves;
    {
      InPSpace in(ps);
      Node* root = Node::New(nullptr);
      ps->AddRoot("root", root->AsIPersistable());
      AssignPref(root->AsIObject(), root->a, Ref(NewTree(kNChanging, false)));
      Node* live = NewTree(state.range(0), false);
      AssignPref(root->AsIObject(), root->b, Ref(live));
      // Every 97th leaf of the live tree is one that changes.
      std::vector<Node*> work{live};
      std::int64_t seen = 0;
      while (!work.empty()) {
        Node* n = work.back();
        work.pop_back();
        if (!n->a && !n->b && ++seen % 97 == 0) leaves.push_back(OID::FromValue(n->GetOid()));
        if (n->a) work.push_back(static_cast<Node*>(n->a.Get().object()));
        if (n->b) work.push_back(static_cast<Node*>(n->b.Get().object()));
      }
    }
    ps->WriteDirtyObjectsToLss(false);
    {
      InPSpace in(ps);
      auto* root = static_cast<Node*>(ps->GetRoot("root").object());
      AssignPref(root->AsIObject(), root->a, pref<IPersistable>());
    }
    ps->WriteDirtyObjectsToLss(false);
    const std::uint64_t before = store->GetDosWriter().GetNumObjectsDeleted();
    state.ResumeTiming();
    for (std::int64_t i = 0;; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const bool ran = store->GetDosWriter().DeleteSomeObjects();
      const std::chrono::duration<double, std::milli> held = std::chrono::steady_clock::now() - t0;
      if (!ran) break;
      maxLockMs = std::max(maxLockMs, held.count());
      ++batches;
      ChangeLive(ps, leaves, i);
    }
    state.PauseTiming();
    deleted += static_cast<std::int64_t>(store->GetDosWriter().GetNumObjectsDeleted() - before);
    if (deleted % kNChanging != 0) state.SkipWithError("objects left behind");
    store->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(deleted);
  state.counters["batches"] =
      benchmark::Counter(static_cast<double>(batches) / static_cast<double>(state.iterations()));
  state.counters["max_lock_ms"] = maxLockMs;
}

void BM_Delete_drops(benchmark::State& state) {
  ScratchDir dir;
  std::int64_t deleted = 0;
  double loaded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = dir.File("s.lss");
    PersistStore* store = OpenStore(path, OM_CREATE_ALWAYS);
    PSpace* ps = store->OpenPSpace("p", OM_CREATE_NEW);
    {
      InPSpace in(ps);
      Node* root = Node::New(nullptr);
      ps->AddRoot("root", root->AsIPersistable());
      AssignPref(root->AsIObject(), root->b, Ref(NewTree(state.range(0), false)));
      // Holders chained through b, each owning a sub-tree through a.
      Node* holders = nullptr;
      for (std::int64_t i = 0; i < kDrops; ++i) {
        Node* h = Node::New(nullptr);
        h->a = Ref(NewTree(kDropSize, false));
        h->b = Ref(holders);
        holders = h;
      }
      AssignPref(root->AsIObject(), root->a, Ref(holders));
    }
    ps->WriteDirtyObjectsToLss(false);
    store->Close();
    store = OpenStore(path, OM_OPEN_EXISTING);
    ps = store->OpenPSpace("p", OM_OPEN_EXISTING);
    {
      InPSpace in(ps);
      auto* root = static_cast<Node*>(ps->GetRoot("root").object());
      for (auto* h = static_cast<Node*>(root->a.Get().object()); h != nullptr;) {
        AssignPref(h->AsIObject(), h->a, pref<IPersistable>());
        const ptr<IPersistable> next = h->b.Get();
        h = next ? static_cast<Node*>(next.object()) : nullptr;
      }
    }
    ps->WriteDirtyObjectsToLss(false);
    const std::uint64_t before = store->GetDosWriter().GetNumObjectsDeleted();
    const std::int64_t loadsBefore = Node::loads;
    state.ResumeTiming();
    while (store->GetDosWriter().DeleteSomeObjects()) {
    }
    state.PauseTiming();
    const auto n = static_cast<std::int64_t>(store->GetDosWriter().GetNumObjectsDeleted() - before);
    if (n != kDrops * kDropSize) state.SkipWithError("objects left behind");
    deleted += n;
    loaded += static_cast<double>(Node::loads - loadsBefore);
    store->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(deleted);
  state.counters["loaded_per_deleted"] = loaded / static_cast<double>(deleted);
}

void BM_Write_plain(benchmark::State& state) {
  ScratchDir dir;
  for (auto _ : state) {
    state.PauseTiming();
    PersistStore* store = OpenStore(dir.File("s.lss"), OM_CREATE_ALWAYS);
    PSpace* ps = store->OpenPSpace("p", OM_CREATE_NEW);
    {
      InPSpace in(ps);
      Node* root = Node::New(nullptr);
      ps->AddRoot("root", root->AsIPersistable());
      AssignPref(root->AsIObject(), root->a, Ref(NewTree(kN, false)));
    }
    state.ResumeTiming();
    ps->WriteDirtyObjectsToLss(false);
    state.PauseTiming();
    store->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kN);
}

BENCHMARK(BM_Delete_resident_plain)
    ->Name("Delete/resident/plain")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delete_cold_plain)
    ->Name("Delete/cold/plain")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delete_cold_subtree)
    ->Name("Delete/cold/subtree")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delete_changing)
    ->Name("Delete/changing")
    ->Arg(50000)
    ->Arg(200000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delete_drops)
    ->Name("Delete/drops")
    ->Arg(200000)
    ->Arg(2000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_plain)->Name("Write/plain")->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norv

BENCHMARK_MAIN();
