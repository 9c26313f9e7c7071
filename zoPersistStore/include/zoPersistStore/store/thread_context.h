#pragma once
// The calling thread's current PSpace and CSpace, the scope objects that set and restore them,
// and the lookups of an object's PSpace.
//
// Every operation that works on behalf of a PSpace makes it and its CSpace current and
// restores the previous ones afterwards, on exceptions too. Nothing here locks: the context is
// per thread, and the lookups read an object's space and pointer slot 0 without a lock (the
// caller then holds that space's lock while it works on the PSpace).

#include <exception>

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_lss.h"
#include "zoPersistStore/outside/zo_object.h"
#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

class PSpace;
class PersistStore;

// The calling thread's current PSpace (null on a new thread).
NORV_API PSpace* GetThreadPSpace();
NORV_API void SetThreadPSpace(PSpace* p);

// Saves the thread's current T (CSpace or PSpace) and restores it on destruction.
template <class T>
class DeclareThreadPtr;

template <>
class DeclareThreadPtr<CSpace> {
 public:
  DeclareThreadPtr() : saved_(GetThreadCSpace()) {}
  ~DeclareThreadPtr() { SetThreadCSpace(saved_); }
  DeclareThreadPtr(const DeclareThreadPtr&) = delete;
  DeclareThreadPtr& operator=(const DeclareThreadPtr&) = delete;

 private:
  CSpace* const saved_;
};

template <>
class DeclareThreadPtr<PSpace> {
 public:
  DeclareThreadPtr() : saved_(GetThreadPSpace()) {}
  ~DeclareThreadPtr() { SetThreadPSpace(saved_); }
  DeclareThreadPtr(const DeclareThreadPtr&) = delete;
  DeclareThreadPtr& operator=(const DeclareThreadPtr&) = delete;

 private:
  PSpace* const saved_;
};

// Saves the thread's current PSpace and CSpace; with a non-null `p`, makes `p` and its CSpace
// current. Restores the CSpace, then the PSpace, on destruction.
class NORV_API DeclareThreadPSpace {
 public:
  explicit DeclareThreadPSpace(PSpace* p = nullptr);
  ~DeclareThreadPSpace();
  DeclareThreadPSpace(const DeclareThreadPSpace&) = delete;
  DeclareThreadPSpace& operator=(const DeclareThreadPSpace&) = delete;
  // Makes `p` (not null) and its CSpace current.
  void Set(PSpace* p);

 private:
  PSpace* const savedPSpace_;
  CSpace* const savedCSpace_;
};

// Makes `pspace` and its CSpace the thread's current ones; null clears both.
NORV_API void SetTlsForPSpace(PSpace* pspace);
// The store of the thread's current PSpace, or null.
NORV_API PersistStore* GetThreadPersistStore();
// The store file of the thread's current store, or null.
NORV_API ILogStructuredStore* GetThreadLss();

// Holds a space's lock for its lifetime: Lock(cs, mode) now, Unlock(cs) at the end. The
// one-argument form locks the thread's current CSpace. Requires: there is one.
class CSpaceLock {
 public:
  CSpaceLock(CSpace* cs, ECSpaceLockMode mode) : cs_(cs) { Lock(cs_, mode); }
  explicit CSpaceLock(ECSpaceLockMode mode) : CSpaceLock(GetThreadCSpace(), mode) {}
  ~CSpaceLock() { Unlock(cs_); }
  CSpaceLock(const CSpaceLock&) = delete;
  CSpaceLock& operator=(const CSpaceLock&) = delete;

 private:
  CSpace* const cs_;
};

// Calls Close on the held pointer at the end of the scope, unless it is null or was released.
template <class I>
class AutoCloser {
 public:
  explicit AutoCloser(I* p = nullptr) : p_(p) {}
  ~AutoCloser() {
    if (p_ != nullptr) p_->Close();
  }
  AutoCloser(const AutoCloser&) = delete;
  AutoCloser& operator=(const AutoCloser&) = delete;
  I* get() const { return p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  I* Release() {
    I* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  I* p_;
};

// Reports a failed assertion ("false") through TraceAssertionError when an exception is
// propagating; otherwise does nothing. It only reports: ending the process is left to the
// caller. Destructors that must not run during unwinding call it first.
NORV_API void AbortOnUncaughtException();

// Pointer slot 0 of the object's space (its PSpace), or null when it lies in no space.
NORV_API PSpace* GetAssociatedPSpace(ptr<const IObject> po);
// The PSpace whose space `cs` is; null for a null space or a space of no PSpace.
NORV_API PSpace* GetPSpaceOfCSpace(CSpace* cs);
// True only when both objects lie in PSpaces and the PSpaces differ.
NORV_API bool ObjectsBelongToDifferentPSpaces(ptr<const IObject> po1, ptr<const IObject> po2);
// The store of the object's PSpace, and its store file; null when it lies in no PSpace.
NORV_API PersistStore* GetAssociatedPersistStore(ptr<const IObject> po);
NORV_API ILogStructuredStore* GetAssociatedLss(ptr<const IObject> po);
// True only when both objects lie in PSpaces and their stores differ.
NORV_API bool ObjectsBelongToDifferentPersistStores(ptr<const IObject> po1, ptr<const IObject> po2);

// The first word of the object's PersistObjState: its OID, null while transient. Inline: the
// store reads it several times for each object it makes persistent or writes.
inline OID GetOid(ptr<const IPersistable> po) {
  return OID::FromValue(po.table()->GetPersistObjState(po.object()).oid);
}
inline void SetOid(ptr<const IPersistable> po, OID oid) {
  po.table()->GetPersistObjState(po.object()).oid = oid.GetValue();
}

}  // namespace norv
