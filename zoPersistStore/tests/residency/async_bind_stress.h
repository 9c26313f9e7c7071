#pragma once
// Concurrent asynchronous binds, synchronous binds, collections and PSpace closes on one store,
// checking that an OID never has two objects and that every bind settles.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "pspace/pspace_test_util.h"
#include "residency/dg_indep_node_for_async_pref.h"

namespace norv::test {

// `rounds` times: open the PSpace, let `threads` threads run `binds` random binds each (among
// `objects` stored objects and some absent OIDs) while the collector evicts under a small
// budget, then close the PSpace with binds still in flight.
inline void RunAsyncBindStress(int rounds, int threads, int binds, int objects) {
  TempDir dir;
  const std::string path = dir.File("stress.lss");
  PersistStore* store = OpenStore(path, OM_CREATE_NEW);
  std::vector<OID> oids;
  PSpace* ps = store->OpenPSpace("p", OM_CREATE_NEW);
  {
    InPSpace in(ps);
    ps->AddRoot("root", NewNode(-1)->AsIPersistable());
    for (int i = 0; i < objects; ++i) {
      Node* n = NewNode(i);
      ps->MakeObjectPersist(n->AsIPersistable(), false);
      oids.push_back(OID::FromValue(n->GetOid()));
    }
  }
  ps->WriteDirtyObjectsToLss(false);
  ps->Close();
  const std::uint32_t high = oids.front().GetHigh();

  std::atomic<int> faults{0};
  for (int round = 0; round < rounds; ++round) {
    ps = store->OpenPSpace("p", OM_OPEN_EXISTING);
    SetMemoryBudgetInBytes(ps->GetCSpace(), 400);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(round * 131 + t));
        for (int i = 0; i < binds; ++i) {
          const std::size_t index = rng() % (oids.size() + 8);
          const bool absent = index >= oids.size();
          const OID oid =
              absent ? OID(0x7000000u + static_cast<std::uint32_t>(index), high) : oids[index];
          InPSpace in(ps);
          const unsigned what = rng() % 8;
          if (what < 5) {
            const MAsyncBind b = ps->AsyncBind2(oid);
            if (b.result == Bound) {
              if (absent || b.po != ps->BindObjectIfMemoryResident(oid) ||
                  b.po.As<Node>()->value != static_cast<std::int64_t>(index)) {
                ++faults;
              }
            } else if (b.result == DoesNotExist && !absent) {
              ++faults;
            }
          } else if (what < 7) {
            const ptr<IPersistable> p = ps->TryBindObject(oid);
            if (absent ? static_cast<bool>(p)
                       : (!p || p.As<Node>()->value != static_cast<std::int64_t>(index) ||
                          ps->AsyncBind2(oid).po != p)) {
              ++faults;
            }
          } else {
            SynchronousGc(ps->GetCSpace());
          }
        }
      });
    }
    for (std::thread& w : workers) w.join();
    ps->Close();  // loads of the last binds may still be queued
  }
  store->Close();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace norv::test
