#include "zoPersistStore/writer/pspace_txn_group_mgr.h"

#include "zoPersistStore/pspace/pspace.h"

namespace norv {

bool PSpaceTxnGroupMgr::MergeTwoPSpaceTxnGroups(PSpace* a, PSpace* b) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (a == b) return false;
  for (PSpace* p = a->txnGroupNext; p != a; p = p->txnGroupNext) {
    if (p == b) return false;
  }
  PSpace* beforeB = b;
  while (beforeB->txnGroupNext != b) beforeB = beforeB->txnGroupNext;
  beforeB->txnGroupNext = a->txnGroupNext;
  a->txnGroupNext = b;
  return true;
}

void PSpaceTxnGroupMgr::RetrieveGroup(xvector<PSpace*>& v) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (PSpace* p : v) p->txnGroupVisited = true;
  const std::size_t entries = v.size();
  for (std::size_t i = 0; i < entries; ++i) {
    PSpace* p = v[i];
    PSpace* q = p->txnGroupNext;
    while (q != p) {
      PSpace* next = q->txnGroupNext;
      if (!q->txnGroupVisited) {
        q->txnGroupVisited = true;
        v.push_back(q);
      }
      q->txnGroupNext = q;
      q = next;
    }
    p->txnGroupNext = p;
  }
  for (PSpace* p : v) p->txnGroupVisited = false;
}

}  // namespace norv
