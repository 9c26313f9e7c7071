#pragma once
// Deletion batches while an application keeps changing the PSpace between them: values change,
// references are dropped, objects are moved and shared (cycles too), new objects arrive. Each
// round changes objects reachable when it began, so an object dropped and linked again in one
// round is moved. Afterwards the stored graph must hold every object reachable from the root,
// with no dangling reference, and nothing else.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "deletion/deletion_test_util.h"

namespace norv::test {

struct ChangingWorkload {
  std::int64_t live = 3000;     // nodes of the live tree
  std::int64_t dropped = 2000;  // nodes of the tree dropped first
  int rounds = 200;             // batches with changes between them
  int changesPerRound = 4;
  std::int64_t markBudget = 64;
  std::uint32_t seed = 1;
};

struct ChangingResult {
  int batches = 0;
  std::uint64_t cycles = 0;
  std::uint64_t maxScansPerBatch = 0;
};

// The OIDs reachable from `root` through a and b (each once; cycles allowed), in the thread's
// current PSpace. A reference whose object cannot be bound is a failure.
inline std::vector<OID> Reachable(Branch* root) {
  std::vector<OID> out;
  std::unordered_set<std::uint64_t> seen;
  std::vector<Branch*> work{root};
  seen.insert(root->GetOid());
  while (!work.empty()) {
    Branch* n = work.back();
    work.pop_back();
    out.push_back(OID::FromValue(n->GetOid()));
    for (pref<IPersistable>* r : {&n->a, &n->b}) {
      if (!*r || !seen.insert(r->GetOid().GetValue()).second) continue;
      Branch* t = AsBranch(r->TryGet());
      EXPECT_NE(t, nullptr) << "dangling reference to " << r->GetOid().GetValue();
      if (t != nullptr) work.push_back(t);
    }
  }
  return out;
}

// Checks the stored graph of the PSpace "p" with root "root": every reachable object stored and
// loadable, and no other object stored.
inline void CheckStoredGraph(PersistStore* store, PSpace* ps) {
  const std::int64_t stored = StoredObjects(store, ps);
  InPSpace in(ps);
  const std::vector<OID> reachable = Reachable(AsBranch(ps->GetRoot("root")));
  for (OID oid : reachable) ASSERT_TRUE(Stored(store, oid)) << oid.GetValue();
  EXPECT_EQ(stored, static_cast<std::int64_t>(reachable.size()));
}

inline ChangingResult RunChangingWorkload(const std::string& path, const ChangingWorkload& w) {
  SCOPED_TRACE("seed " + std::to_string(w.seed));
  std::mt19937 rng(w.seed);
  ChangingResult result;
  PersistStore* store = OpenBranchStore(path, OM_CREATE_NEW);
  PSpace* ps = store->OpenPSpace("p", OM_CREATE_NEW);
  ps->GetDQ().TEST_SetMarkBudget(w.markBudget);
  {
    InPSpace in(ps);
    Branch* root = NewBranch(-1);
    ps->AddRoot("root", root->AsIPersistable());
    AssignPref(root->AsIObject(), root->a, Ref(NewTree(w.dropped)));
    AssignPref(root->AsIObject(), root->b, Ref(NewTree(w.live, w.dropped)));
  }
  ps->WriteDirtyObjectsToLss(false);
  {
    InPSpace in(ps);
    Branch* root = AsBranch(ps->GetRoot("root"));
    AssignPref(root->AsIObject(), root->a, pref<IPersistable>());
  }
  ps->WriteDirtyObjectsToLss(false);

  const LiveObjectSet& marks = ps->GetDQ().GetLiveObjectSet();
  std::vector<OID> reachable;
  auto pick = [&]() { return AsBranch(ps->BindObject(reachable[rng() % reachable.size()])); };
  auto batch = [&] {
    const std::uint64_t scans = marks.GetNumScans();
    const bool ran = store->GetDosWriter().DeleteSomeObjects();
    result.maxScansPerBatch = std::max(result.maxScansPerBatch, marks.GetNumScans() - scans);
    if (ran) ++result.batches;
    return ran;
  };
  for (int round = 0; round < w.rounds; ++round) {
    batch();
    InPSpace in(ps);
    reachable = Reachable(AsBranch(ps->GetRoot("root")));
    for (int c = 0; c < w.changesPerRound; ++c) {
      Branch* n = pick();
      pref<IPersistable>& field = rng() % 2 ? n->a : n->b;
      switch (rng() % 5) {
        case 0:
          AssignValue<std::int64_t>(n->AsIObject(), n->value, n->value + 1);
          break;
        case 1:  // drop
          AssignPref(n->AsIObject(), field, pref<IPersistable>());
          break;
        case 2:  // move or share (also revive, or make a cycle)
        case 3:  // (twice as often as the rest)
          AssignPref(n->AsIObject(), field, Ref(pick()));
          break;
        case 4:
          AssignPref(n->AsIObject(), field, Ref(NewTree(3, 1000000 + round)));
          break;
      }
    }
  }
  ps->WriteDirtyObjectsToLss(false);
  while (batch()) {
  }
  result.cycles = marks.GetNumCycles();
  EXPECT_FALSE(ps->GetDQ().HaveObjectsToDelete());
  CheckStoredGraph(store, ps);
  store->Close();

  store = OpenBranchStore(path, OM_OPEN_EXISTING);
  ps = store->OpenPSpace("p", OM_OPEN_EXISTING);
  CheckStoredGraph(store, ps);
  store->Close();
  return result;
}

}  // namespace norv::test
