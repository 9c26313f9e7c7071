#include "writer/pspace_dos.h"

#include "store/pspace_host.h"
#include "writer/allocate_oids_pref_visitor.h"
#include "writer/object_flags.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

void PSpaceDos::MarkAsDirty() {
  if (pending_) return;
  pending_ = true;
  pspace_.GetHost().MarkPending(&pspace_);
}

bool PSpaceDos::HaveChangesToWriteToLss() const { return pspace_.GetHost().IsPending(&pspace_); }

void PSpaceDos::AddDirtyObject(ptr<const IPersistable> p) {
  MarkAsDirty();
  set_.push_back(p);
}

std::int64_t PSpaceDos::GetNumDirtyObjects() const {
  MutexLock lock(mutex_);
  return set_.size();
}

void PSpaceDos::VisitObjects(IObjectVisitor& visitor) const {
  MutexLock lock(mutex_);
  for (const ptr<const IPersistable>& p : set_) visitor.VisitObject(p);
}

void PSpaceDos::ForgetTransient(std::int64_t count) {
  if (count <= 0) return;
  MutexLock lock(mutex_);  // the collector's visit
  // Back from the end to the earliest of them, then the rest moves down over them.
  auto from = set_.end();
  for (std::int64_t seen = 0; seen < count && from != set_.begin();) {
    --from;
    if (GetOid(*from).IsNull()) ++seen;
  }
  auto out = from;
  std::int64_t removed = 0;
  for (auto it = from; it != set_.end(); ++it) {
    if (GetOid(*it).IsNull()) {
      ++removed;
      continue;
    }
    *out = *it;
    ++out;
  }
  for (; removed > 0; --removed) set_.pop_back();
}

void PSpaceDos::Transfer(PSpaceDos& other) NORV_NO_THREAD_SAFETY_ANALYSIS {
  bool received = false;
  {
    // Both sets' mutexes at once (std::lock's back-off), so two transfers in opposite directions
    // never take them in crossing orders. (Not analysed: the analysis cannot follow std::lock.)
    std::scoped_lock both(mutex_, other.mutex_);
    if (!other.set_.empty()) {
      for (const ptr<const IPersistable>& p : other.set_) set_.push_back(p);
      other.set_.clear();
      received = true;
    }
  }
  if (received) MarkAsDirty();
}

void PSpaceDos::TraceMarkedObjects() {
  // Most writes have no marked object at all: their sets are not read for marks.
  if (CountTraceOnWriteFlags() == 0) return;
  // The objects made persistent here are appended behind, traced already. Walked with an
  // iterator stepped after each visit (so it steps onto pages appended meanwhile): indexing an
  // xdeque walks its pages from the front, which made this loop quadratic (a million dirty
  // objects took half a minute).
  auto it = set_.begin();
  for (std::int64_t i = 0; i < set_.size(); ++i, ++it) {
    const ptr<const IPersistable> p = *it;
    if (!IsTraceOnWrite(p)) continue;
    if (!IsPermanentlyDeleted(p)) {
      AllocateOidsPrefVisitor visitor(&pspace_, GetOid(p).GetLow());
      p.table()->VisitPrefs(p.object(), visitor);
      visitor.Keep();
    }
    ClearTraceOnWriteFlag(p);
  }
}

void PSpaceDos::WriteChangesToLSS(ILssTransaction& txn) {
  xdeque<ptr<const IPersistable>, 256> taken;
  {
    MutexLock lock(mutex_);
    taken.swap(set_);
  }
  PSpaceHost& host = pspace_.GetHost();
  // Flushed before the space lock is released, whatever happens (destroyed first).
  EvictableSizeBatch sizes(pspace_.GetCSpace());
  ClassIdCache cids;
  cids.sizes = &sizes;
  auto next = taken.begin();
  // The objects are read in the order they first changed, which need not be their order in
  // memory: the object a few ahead is fetched meanwhile.
  constexpr int kAhead = 8;
  auto ahead = taken.begin();
  for (int i = 0; i < kAhead && ahead != taken.end(); ++i) ++ahead;
  try {
    // One pass over the objects: each is read once, while its record is made.
    for (; next != taken.end(); ++next) {
      if (ahead != taken.end()) {
        __builtin_prefetch(ahead->object());
        ++ahead;
      }
      const ptr<const IPersistable> p = *next;
      const OID oid = GetOid(p);
      if (IsPermanentlyDeleted(p)) {
        txn.DeleteSerialElement(oid.AsSeid());
      } else {
        AutoCloser<ICloseableOutputStream> stream(txn.WriteSerialElement(oid.AsSeid()));
        {
          Archive ar(stream.get());
          host.SerialiseObject(ar, p, cids);
        }
        stream.Release()->Close();
      }
      ClearPersistableDirtyFlag(p);
    }
  } catch (...) {
    // The transaction is abandoned: every taken object goes back to the front of the set,
    // dirty again and reachable, so the next write stores it.
    for (auto it = taken.begin(); it != next; ++it) SetPersistableDirtyFlag(*it);
    MutexLock lock(mutex_);
    for (const ptr<const IPersistable>& p : set_) taken.push_back(p);
    set_.swap(taken);
    throw;
  }
  // Kept until the transaction's commit is known: a failed commit stored none of them.
  {
    MutexLock lock(mutex_);
    if (uncommitted_.empty()) {
      uncommitted_.swap(taken);
    } else {
      for (const ptr<const IPersistable>& p : taken) uncommitted_.push_back(p);
    }
  }
  pending_ = false;
  host.ClearPending(&pspace_);
}

}  // namespace norv

namespace norv {

void PSpaceDos::OnCommitted() {
  MutexLock lock(mutex_);
  uncommitted_.clear();
}

void PSpaceDos::OnCommitFailed() {
  bool requeued = false;
  {
    MutexLock lock(mutex_);
    if (!uncommitted_.empty()) {
      for (const ptr<const IPersistable>& p : uncommitted_) SetPersistableDirtyFlag(p);
      for (const ptr<const IPersistable>& p : set_) uncommitted_.push_back(p);
      set_.swap(uncommitted_);
      uncommitted_.clear();
      requeued = true;
    }
  }
  if (requeued) MarkAsDirty();
}

}  // namespace norv
