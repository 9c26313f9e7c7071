#include "writer/object_flags.h"

namespace norv {

namespace {
std::atomic<std::uint32_t>& FlagsOf(ptr<const IObject> po) {
  return po.table()->GetSysState(po.object()).flags;
}
}  // namespace

bool GetIObjectFlag(ptr<const IObject> po, int bit) {
  return (FlagsOf(po).load(std::memory_order_relaxed) >> (static_cast<unsigned>(bit) & 31u)) & 1u;
}

void SetIObjectFlag(ptr<const IObject> po, int bit, bool value) {
  const std::uint32_t mask = 1u << (static_cast<unsigned>(bit) & 31u);
  if (value) {
    FlagsOf(po).fetch_or(mask, std::memory_order_relaxed);
  } else {
    FlagsOf(po).fetch_and(~mask, std::memory_order_relaxed);
  }
}

std::uint32_t GetIObjectFlags(ptr<const IObject> po) {
  return FlagsOf(po).load(std::memory_order_relaxed);
}

bool IsPersistableDirty(ptr<const IPersistable> po) {
  return (GetIObjectFlags(po) & kObjFlagPersistableDirty) != 0;
}

void SetPersistableDirtyFlag(ptr<const IPersistable> po) {
  FlagsOf(po).fetch_or(kObjFlagPersistableDirty, std::memory_order_relaxed);
}

void ClearPersistableDirtyFlag(ptr<const IPersistable> po) {
  FlagsOf(po).fetch_and(~kObjFlagPersistableDirty, std::memory_order_relaxed);
}

bool IsPermanentlyDeleted(ptr<const IPersistable> po) {
  return (GetIObjectFlags(po) & kObjFlagPermanentlyDeleted) != 0;
}

void MarkPermanentlyDeleted(ptr<const IPersistable> po) {
  FlagsOf(po).fetch_or(kObjFlagPermanentlyDeleted, std::memory_order_relaxed);
}

void ClearPermanentlyDeleted(ptr<const IPersistable> po) {
  FlagsOf(po).fetch_and(~kObjFlagPermanentlyDeleted, std::memory_order_relaxed);
}

bool IsReachedByDeletionWalk(ptr<const IPersistable> po) {
  return (GetIObjectFlags(po) & kObjFlagReachedByDeletionWalk) != 0;
}

void MarkReachedByDeletionWalk(ptr<const IPersistable> po) {
  FlagsOf(po).fetch_or(kObjFlagReachedByDeletionWalk, std::memory_order_relaxed);
}

void ClearReachedByDeletionWalk(ptr<const IPersistable> po) {
  FlagsOf(po).fetch_and(~kObjFlagReachedByDeletionWalk, std::memory_order_relaxed);
}

bool IsTraceOnWrite(ptr<const IPersistable> po) {
  return (GetIObjectFlags(po) & kObjFlagTraceOnWrite) != 0;
}

void SetTraceOnWriteFlag(ptr<const IPersistable> po) {
  FlagsOf(po).fetch_or(kObjFlagTraceOnWrite, std::memory_order_relaxed);
}

void ClearTraceOnWriteFlag(ptr<const IPersistable> po) {
  FlagsOf(po).fetch_and(~kObjFlagTraceOnWrite, std::memory_order_relaxed);
}

}  // namespace norv
