// Random changes through the runtime's mutation API across several PSpaces, with evictions,
// writes and store transactions in between; after a reopen every object holds its last value.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "pspace/pspace_test_util.h"
#include "zoPersistStore/store/persist_store_txn.h"

namespace norv {
namespace {

using test::InPSpace;
using test::NewNode;
using test::Node;
using test::OpenStore;
using test::TempDir;

// Each PSpace has a model map from OID to the value last assigned to that object. 3000 seeded
// steps mix new roots, new children, writes, collections, two-space transactions and plain
// assignments. After close and reopen, every modelled OID must bind and hold its modelled value.
TEST(NoLostUpdatesTest, RandomMutationsMatchTheModelAfterReopen) {
  TempDir dir;
  const std::string path = dir.File("s.lss");
  PersistStore* store = OpenStore(path, OM_CREATE_NEW);
  const char* names[] = {"a", "b", "c"};
  PSpace* spaces[3];
  for (int i = 0; i < 3; ++i) {
    spaces[i] = store->OpenPSpace(names[i], OM_CREATE_NEW);
    SetMemoryBudgetInBytes(spaces[i]->GetCSpace(), 256);  // evict whatever may be evicted
  }
  std::map<OID, std::int64_t> model[3];
  // A fixed seed gives the same sequence of steps on every run, so a failure repeats.
  std::mt19937_64 rng(7);
  int roots = 0;
  for (int step = 0; step < 3000; ++step) {
    const int s = static_cast<int>(rng() % 3);
    PSpace* ps = spaces[s];
    // With op in 0 to 9, values 5 to 9 all fall to the final branch, so about half of the steps
    // are plain assignments.
    const unsigned op = rng() % 10;
    // An empty model forces a new root first. The other branches pick an entry with rng() % size,
    // which would divide by zero on an empty map.
    if (op == 0 || model[s].empty()) {
      InPSpace in(ps);
      Node* n = NewNode(static_cast<std::int64_t>(rng() % 1000));
      // The counter is shared by all three spaces, so root names run r0, r1, … without repeats.
      ps->AddRoot(("r" + std::to_string(roots++)).c_str(), n->AsIPersistable());
      model[s][OID::FromValue(n->GetOid())] = n->value;
    } else if (op == 1) {
      // A new object hung off an existing one becomes persistent through the reference.
      InPSpace in(ps);
      // This picks an entry by position in key order. With 4 entries and rng() % 4 == 2, it is the
      // third OID.
      auto it = std::next(model[s].begin(), static_cast<long>(rng() % model[s].size()));
      Node* owner = ps->BindObject(it->first).As<Node>();
      // A child is only hung where `other` is unset, so no modelled child is ever unhooked from
      // its owner.
      if (!owner->other) {
        Node* child = NewNode(static_cast<std::int64_t>(rng() % 1000));
        AssignPref(owner->AsIObject(), owner->other, pref<IPersistable>(child->AsIPersistable()));
        model[s][OID::FromValue(child->GetOid())] = child->value;
      }
    } else if (op == 2) {
      ps->WriteDirtyObjectsToLss(false);
    } else if (op == 3) {
      SynchronousGc(ps->GetCSpace());
    } else if (op == 4) {
      // Two PSpaces changed in one store transaction.
      const int t = (s + 1) % 3;
      PSpace* again[] = {ps, spaces[t]};
      PSpaceLockMode modes[] = {{again[0], CSLM_WRITE}, {again[1], CSLM_WRITE}};
      CSpace* locks[] = {again[0]->GetCSpace(), again[1]->GetCSpace()};
      // Both CSpaces are write-locked before the transaction opens. They are unlocked only after
      // it closes.
      LockMultipleCSpaces(locks, 2, CSLM_WRITE);
      PersistStoreTxn* txn = store->OpenTxn(modes, 2);
      for (int k = 0; k < 2; ++k) {
        const int u = k == 0 ? s : t;
        if (model[u].empty()) continue;
        DeclareThreadPSpace context(again[k]);
        auto it = std::next(model[u].begin(), static_cast<long>(rng() % model[u].size()));
        Node* n = again[k]->BindObject(it->first).As<Node>();
        // The new value is the model's value plus one, and the model then takes what the object
        // reads back.
        AssignValue<std::int64_t>(n->AsIObject(), n->value, it->second + 1);
        it->second = n->value;
      }
      txn->Close();
      UnlockMultipleCSpaces(locks, 2);
    } else {
      InPSpace in(ps);
      auto it = std::next(model[s].begin(), static_cast<long>(rng() % model[s].size()));
      Node* n = ps->BindObject(it->first).As<Node>();
      const auto v = static_cast<std::int64_t>(rng() % 1000000);
      AssignValue<std::int64_t>(n->AsIObject(), n->value, v);
      it->second = v;
    }
  }
  store->Close();  // closes the three PSpaces, writing what is pending

  store = OpenStore(path, OM_OPEN_EXISTING);
  for (int s = 0; s < 3; ++s) {
    PSpace* ps = store->OpenPSpace(names[s], OM_OPEN_EXISTING);
    InPSpace in(ps);
    for (const auto& [oid, value] : model[s]) {
      ptr<IPersistable> p = ps->TryBindObject(oid);
      // ASSERT stops this test at the first OID that no longer binds, and prints its value.
      ASSERT_TRUE(p) << oid.GetValue();
      EXPECT_EQ(p.As<Node>()->value, value);
    }
  }
  store->Close();
}

}  // namespace
}  // namespace norv
