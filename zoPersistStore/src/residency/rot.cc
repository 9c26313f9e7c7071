#include "residency/rot.h"

#include <vector>

#include "residency/async_job_queue.h"
#include "residency/dg_indep_node_for_async_pref.h"
#include "writer/object_flags.h"
#include "store/pspace_host.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

namespace {
// A pending entry's placeholder is its bind's node, which carries the OID.
std::uint64_t PendingOid(const void* placeholder) {
  return static_cast<const DGIndepNodeForAsyncPref*>(placeholder)->GetOid().GetValue();
}
}  // namespace

ROT::ROT(PSpace& pspace, PSpaceHost& host) : pspace_(pspace), host_(host), map_(&PendingOid) {}

bool ROT::AddResidentObject(OID oid, ptr<IPersistable> p) {
  const std::uint64_t word = map_.ResidentWord(p);
  bool inserted = false;
  ResidentObjectMap::Slot& s = map_.FindOrInsert(oid, word, inserted);
  if (inserted) return true;
  if (s.IsResident()) return false;
  auto* node = static_cast<DGIndepNodeForAsyncPref*>(s.Address());
  ResidentObjectMap::Set(s, word);
  // Last: the node tells its dependents, whose callbacks may bind (and move slots).
  if (node != nullptr) node->SetObject(p);
  return true;
}

void ROT::SetAsyncBindRequestHandler(IAsyncBindRequestHandler* handler) {
  if (handler_ != nullptr && handler_ != handler) {
    for (DGIndepNodeForAsyncPref* n = nodes_; n != nullptr; n = n->nextInRot_) {
      if (n->answeredBy_ == handler_) n->EndRequest();
    }
  }
  handler_ = handler;
}

void ROT::RemoveResidentObject(OID oid) {
  const ResidentObjectMap::Slot* s = map_.Find(oid);
  if (s == nullptr) return;
  if (s->IsResident()) {
    map_.Erase(oid);
  } else {
    // A pending entry goes with its node, which the eviction abandons.
    static_cast<DGIndepNodeForAsyncPref*>(s->Address())->TryEvict(true);
  }
}

void ROT::RemovePendingEntry(OID oid) {
  ++elementsGone_;
  const ResidentObjectMap::Slot* s = map_.Find(oid);
  if (s != nullptr && !s->IsResident()) {
    static_cast<DGIndepNodeForAsyncPref*>(s->Address())->TryEvict(true);
  }
}

void ROT::RemoveResidentObject(OID oid, ptr<IPersistable> p) {
  const ResidentObjectMap::Slot* s = map_.Find(oid);
  if (s != nullptr && s->IsResident() && s->Address() == p.object()) map_.Erase(oid);
}

void ROT::SetPermanentlyDeleted(ptr<IPersistable> p, bool deleted) {
  if (deleted) {
    MarkPermanentlyDeleted(p);
  } else {
    ClearPermanentlyDeleted(p);
  }
  ResidentObjectMap::Slot* s = map_.Find(GetOid(p));
  if (s != nullptr && s->IsResident() && s->Address() == p.object()) {
    ResidentObjectMap::SetDeleted(*s, deleted);
  }
}

bool ROT::IsPermanentlyDeletedObject(ptr<IPersistable> p) { return IsPermanentlyDeleted(p); }

ptr<IPersistable> ROT::LoadMissing(OID oid, const ResidentObjectMap::Slot* pending) {
  if (pending != nullptr) {
    return static_cast<DGIndepNodeForAsyncPref*>(pending->Address())->WaitAndInstall();
  }
  ptr<IPersistable> p = SyncLoadObject(oid, cspace_);
  if (p) {
    const std::uint64_t word = map_.ResidentWord(p);
    bool inserted = false;
    ResidentObjectMap::Set(map_.FindOrInsert(oid, word, inserted), word);
  }
  return p;
}

ptr<IPersistable> ROT::SyncLoadObject(OID oid, CSpace* into) {
  // The record's object is registered with `into`. The objects its class's Deserialise makes
  // go to the thread's current space, as everywhere in the runtime, so that is `into` too for
  // the call (binding through a reference runs with the PSpace's space current already).
  if (GetThreadCSpace() == into) return host_.TryLoadObject(oid, into);
  DeclareThreadPtr<CSpace> savedSpace;
  SetThreadCSpace(into);
  return host_.TryLoadObject(oid, into);
}

void ROT::MakeMemoryResident(OID oid) {
  CSpace* ps = cspace_;
  std::uint64_t epoch = 0;
  {
    CSpaceLock lock(ps, CSLM_WRITE);
    if (map_.Find(oid) != nullptr) return;
    epoch = ResidencyEpoch();
  }
  // The object is read and built in a private space, so that other threads keep the PSpace's
  // lock while the store is read; only the installation below takes it.
  CSpace* temp = CreateCSpace(-2, GCThreadFn{});
  try {
    ptr<IPersistable> p;
    {
      CSpaceLock tempLock(temp, CSLM_WRITE);
      p = SyncLoadObject(oid, temp);
    }
    CSpaceLock lock(ps, CSLM_WRITE);
    if (map_.Find(oid) == nullptr) {
      if (ResidencyEpoch() != epoch) {
        // The element may have changed or gone since it was read: the copy is dropped and the
        // OID loaded as a bind would, under the lock.
        DeclareThreadPSpace context(&pspace_);
        FindOrLoadResidentObject(oid);
      } else if (p) {
        const std::uint64_t word = map_.ResidentWord(p);
        TransferCSpace(temp, ps);
        bool inserted = false;
        map_.FindOrInsert(oid, word, inserted);
      }
    }
  } catch (...) {
    Destroy(temp);
    throw;
  }
  // Frees the copy that lost a race with another bind (no PSpace owns the private space, so its
  // collection touches no table).
  Destroy(temp);
}

MAsyncBind ROT::AsyncBind2(OID oid) {
  if (oid.IsNull()) return MAsyncBind{};
  if (const ResidentObjectMap::Slot* s = map_.Find(oid)) {
    if (s->IsResident()) {
      return IsDeleted(*s) ? MAsyncBind{} : MAsyncBind{Bound, map_.Object(*s)};
    }
    auto* node = static_cast<DGIndepNodeForAsyncPref*>(s->Address());
    node->ReadBarrier();
    if (node->GetState() == DGIndepNodeForAsyncPref::kLoadFailed) node->RethrowLoadError();
    return MAsyncBind{
        node->GetState() == DGIndepNodeForAsyncPref::kPending ? Pending : DoesNotExist, nullptr};
  }
  // Room first: once the node exists, its entry goes in without anything that can fail (a node
  // is a heap allocation, so its address passes PendingWord).
  static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16, "nodes must be 16-byte aligned");
  map_.Reserve(map_.size() + 1);
  // The store's two threads start with the first asynchronous bind that needs them, before
  // anything is pending on them.
  host_.StartBindThreads();
  auto* node = new DGIndepNodeForAsyncPref(*this, oid);
  bool inserted = false;
  map_.FindOrInsert(oid, ResidentObjectMap::PendingWord(node), inserted);
  node->ReadBarrier();
  host_.QueueBindLoad(node);
  return MAsyncBind{Pending, nullptr};
}

bool ROT::HoldsPendingEntry(OID oid, const DGIndepNodeForAsyncPref* node) const {
  const ResidentObjectMap::Slot* s = map_.Find(oid);
  return s != nullptr && !s->IsResident() && s->Address() == node;
}

void ROT::ReplacePendingEntry(OID oid, const DGIndepNodeForAsyncPref* node, ptr<IPersistable> p) {
  const std::uint64_t word = map_.ResidentWord(p);
  ResidentObjectMap::Slot* s = map_.Find(oid);
  if (s != nullptr && !s->IsResident() && s->Address() == node) ResidentObjectMap::Set(*s, word);
}

void ROT::ErasePendingEntry(OID oid, const DGIndepNodeForAsyncPref* node) {
  const ResidentObjectMap::Slot* s = map_.Find(oid);
  if (s != nullptr && !s->IsResident() && s->Address() == node) map_.Erase(oid);
}

void ROT::EvictNodes() {
  std::vector<DGIndepNodeForAsyncPref*> nodes;
  for (DGIndepNodeForAsyncPref* n = nodes_; n != nullptr; n = n->nextInRot_) {
    if (!n->IsEvicted()) nodes.push_back(n);
  }
  // Each eviction erases a pending node's entry and may free the node (which unlinks it).
  for (DGIndepNodeForAsyncPref* node : nodes) node->TryEvict(true);
}

void ROT::WaitForJobs() { jobUsers_.Wait(); }

void ROT::Close() { nodeUsers_.Wait(); }

void ROT::ForgetResidentObjects() {
#ifndef NDEBUG
  map_.ForEach([](const ResidentObjectMap::Slot& s) {
    if (!s.IsResident()) TraceAssertionError(__FILE__, "a pending entry outlived Close", __LINE__);
  });
#endif
  map_.Clear();
}

void ROT::TransferResidentObjects(ROT& source) {
  map_.Reserve(map_.size() + source.map_.size());
  std::vector<OID> moved;
  moved.reserve(source.map_.size());
  std::vector<std::pair<DGIndepNodeForAsyncPref*, ptr<IPersistable>>> completed;
  source.map_.ForEach([&](const ResidentObjectMap::Slot& from) {
    if (!from.IsResident()) return;
    const std::uint64_t word = map_.ResidentWord(source.map_, from);
    const OID oid = source.map_.Key(from);
    bool inserted = false;
    ResidentObjectMap::Slot& to = map_.FindOrInsert(oid, word, inserted);
    // A pending entry here is completed by the object, as by AddResidentObject.
    if (!inserted && !to.IsResident()) {
      completed.emplace_back(static_cast<DGIndepNodeForAsyncPref*>(to.Address()),
                             source.map_.Object(from));
    }
    if (!inserted) ResidentObjectMap::Set(to, word);
    moved.push_back(oid);
  });
  if (moved.size() == source.map_.size()) {
    source.map_.Clear();
  } else {
    for (OID oid : moved) source.map_.Erase(oid);
  }
  for (auto& [node, p] : completed) node->SetObject(p);
}

}  // namespace norv
