#pragma once
// A stored B+ tree of n small entries built, searched, scanned, changed and reopened under a
// small memory budget: resident objects stay bounded while every answer is right.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "containers/btree_test_util.h"

namespace norv::test {

// Keys 2i (payload 3 * key) for i < n, appended in chunks written one by one.
inline void RunBigTree(const std::string& path, std::int64_t n, std::int64_t budgetBytes) {
  const std::int64_t kChunk = 50000;
  std::size_t maxResident = 0;
  auto collect = [&](PSpace* ps) {
    SynchronousGc(ps->GetCSpace());
    SynchronousGc(ps->GetCSpace());
    maxResident = std::max(maxResident, GetNumObjects(ps->GetCSpace()));
  };
  auto tree = [](PSpace* ps) { return static_cast<BPlusTree*>(ps->GetRoot("tree").object()); };
  PersistStore* store = OpenStore(path, OM_CREATE_NEW);
  PSpace* ps = store->OpenPSpace("big", OM_CREATE_NEW);
  SetMemoryBudgetInBytes(ps->GetCSpace(), budgetBytes);
  {
    InPSpace in(ps);
    NewTree<std::int64_t, std::int64_t>(ps, false, "tree");
  }
  for (std::int64_t i = 0; i < n; i += kChunk) {
    {
      InPSpace in(ps);
      BPlusTree* t = tree(ps);
      for (std::int64_t j = i; j < std::min(n, i + kChunk); ++j) {
        const std::int64_t k = 2 * j, p = 3 * k;
        ASSERT_TRUE(t->Insert(&k, &p, false));
      }
    }
    ps->WriteDirtyObjectsToLss(false);
    collect(ps);
  }
  ps->Close();
  store->Close();

  store = OpenStore(path, OM_OPEN_EXISTING);
  ps = store->OpenPSpace("big", OM_OPEN_EXISTING);
  SetMemoryBudgetInBytes(ps->GetCSpace(), budgetBytes);
  std::mt19937_64 rng(7);
  // Point lookups, present and absent, in rounds with collections between.
  for (int round = 0; round < 4; ++round) {
    {
      InPSpace in(ps);
      BPlusTree* t = tree(ps);
      ASSERT_EQ(t->size(), n);
      for (int q = 0; q < 5000; ++q) {
        const std::int64_t k = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(2 * n));
        const void* p = t->rFind(&k);
        if (k % 2 == 0) {
          ASSERT_NE(p, nullptr) << k;
          ASSERT_EQ(As<std::int64_t>(p), 3 * k);
        } else {
          ASSERT_EQ(p, nullptr) << k;
        }
      }
    }
    collect(ps);
  }
  // A full scan in chunks, resumed by lower_bound after each collection.
  std::int64_t seen = 0;
  std::int64_t next = 0;
  while (seen < n) {
    {
      InPSpace in(ps);
      BPlusTree::Iterator it = tree(ps)->lower_bound(&next);
      for (std::int64_t c = 0; c < kChunk && it.can_dereference(); ++c, it.next(), ++seen) {
        ASSERT_EQ(As<std::int64_t>(it.key()), 2 * seen);
        next = 2 * seen + 2;
      }
      if (!it.can_dereference() && seen < n) FAIL() << "scan ended at " << seen;
    }
    collect(ps);
  }
  // Erase a random tenth and insert odd keys, then check after a reopen.
  std::vector<std::int64_t> erased;
  {
    InPSpace in(ps);
    BPlusTree* t = tree(ps);
    for (std::int64_t e = 0; e < n / 10; ++e) {
      const std::int64_t k = 2 * static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n));
      if (t->erase(&k) == 1) erased.push_back(k);
      const std::int64_t odd = k + 1;
      t->Insert(&odd, &odd, false);
    }
  }
  ps->WriteDirtyObjectsToLss(false);
  ps->Close();
  store->Close();
  store = OpenStore(path, OM_OPEN_EXISTING);
  ps = store->OpenPSpace("big", OM_OPEN_EXISTING);
  SetMemoryBudgetInBytes(ps->GetCSpace(), budgetBytes);
  {
    InPSpace in(ps);
    BPlusTree* t = tree(ps);
    for (std::size_t e = 0; e < std::min<std::size_t>(erased.size(), 20000); ++e) {
      ASSERT_EQ(t->rFind(&erased[e]), nullptr);
      const std::int64_t odd = erased[e] + 1;
      ASSERT_NE(t->rFind(&odd), nullptr);
    }
  }
  if (n <= 500000) {
    InPSpace in(ps);
    ASSERT_NO_THROW(tree(ps)->Validate());
  }
  ps->Close();
  store->Close();
  // Bounded residency: far fewer objects than the tree's nodes.
  EXPECT_LT(maxResident, static_cast<std::size_t>(std::max<std::int64_t>(2000, n / 500)));
}

}  // namespace norv::test
