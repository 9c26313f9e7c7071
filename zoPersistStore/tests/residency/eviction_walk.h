#pragma once
// Walks a long persistent chain under a small memory budget: resident objects stay bounded
// while every dereference returns the right object.

#include <gtest/gtest.h>

#include <algorithm>

#include "pspace/pspace_test_util.h"

namespace norv::test {

// Writes a chain of `n` Nodes (values 0..n-1) as the root "chain" of a new store at `path`.
inline void WriteChain(const std::string& path, std::int64_t n) {
  PersistStore* store = OpenStore(path, OM_CREATE_NEW);
  PSpace* ps = store->OpenPSpace("chain", OM_CREATE_NEW);
  const std::int64_t kBatch = 10000;
  {
    InPSpace in(ps);
    ps->AddRoot("chain", NewNode(0)->AsIPersistable());
  }
  OID tail;
  {
    InPSpace in(ps);
    tail = OID::FromValue(ps->GetRoot("chain").As<Node>()->GetOid());
  }
  for (std::int64_t i = 1; i < n; i += kBatch) {
    {
      InPSpace in(ps);
      Node* last = ps->BindObject(tail).As<Node>();
      for (std::int64_t j = i; j < std::min(n, i + kBatch); ++j) {
        Node* next = NewNode(j);
        ps->MakeObjectPersist(next->AsIPersistable(), false);
        last->next = next;
        ps->MarkPersistableAsDirtyWithoutTrace(last->AsIPersistable());
        last = next;
      }
      tail = OID::FromValue(last->GetOid());
    }
    ps->WriteDirtyObjectsToLss(false);
  }
  ps->Close();
  store->Close();
}

// Reopens the chain under a budget of `budgetBytes` and walks it, collecting between steps of
// `step` nodes. Returns the largest number of resident objects seen after a collection.
inline std::size_t WalkChain(const std::string& path, std::int64_t n, std::int64_t budgetBytes,
                             std::int64_t step) {
  PersistStore* store = OpenStore(path, OM_OPEN_EXISTING);
  PSpace* ps = store->OpenPSpace("chain", OM_OPEN_EXISTING);
  SetMemoryBudgetInBytes(ps->GetCSpace(), budgetBytes);
  std::size_t maxResident = 0;
  OID at;
  std::int64_t expected = 0;
  {
    InPSpace in(ps);
    Node* root = ps->GetRoot("chain").As<Node>();
    at = OID::FromValue(root->GetOid());
  }
  while (expected < n) {
    {
      InPSpace in(ps);
      Node* node = ps->BindObject(at).As<Node>();
      for (std::int64_t k = 0; k < step && node != nullptr; ++k) {
        EXPECT_EQ(node->value, expected);
        if (node->value != expected) return maxResident;
        ++expected;
        at = OID::FromValue(node->GetOid());
        node = node->next.Get();
        if (node != nullptr) at = OID::FromValue(node->GetOid());
      }
      if (node == nullptr) break;
    }
    SynchronousGc(ps->GetCSpace());
    maxResident = std::max(maxResident, GetNumObjects(ps->GetCSpace()));
  }
  EXPECT_EQ(expected, n);
  ps->Close();
  store->Close();
  return maxResident;
}

}  // namespace norv::test
