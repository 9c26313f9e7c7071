/*
 * Reads and changes the in-memory flag word of an object, found through its table's system state,
 * with relaxed atomic operations. Setting and clearing go through SetFlagBits and ClearFlagBits
 * whenever the trace mark may be involved, so a process-wide count of trace marks stays in step.
 * The other named flags use a direct fetch_or or fetch_and, which leaves that count alone.
 */
#include "writer/object_flags.h"

#include <atomic>

namespace norv {

namespace {
std::atomic<std::uint32_t>& FlagsOf(ptr<const IObject> po) {
  return po.table()->GetSysState(po.object()).flags;
}

// The objects of the process whose trace mark is set: counted when a mark goes on, uncounted
// when it comes off. An object freed with its mark set stays counted, so the count is an upper
// bound; it only ever lets a write skip the walk for marks (CountTraceOnWriteFlags).
std::atomic<std::int64_t> gTraceMarks{0};

// Counts only a change of the trace bit from clear to set, judged by the value before fetch_or.
// For example, with flags 16 and mask 16 the bit was already set, so setting it again adds
// nothing.
void SetFlagBits(std::atomic<std::uint32_t>& flags, std::uint32_t mask) {
  const std::uint32_t before = flags.fetch_or(mask, std::memory_order_relaxed);
  if ((mask & kObjFlagTraceOnWrite) != 0 && (before & kObjFlagTraceOnWrite) == 0) {
    gTraceMarks.fetch_add(1, std::memory_order_relaxed);
  }
}

// This mirrors SetFlagBits. The count drops only when the trace bit was set before fetch_and, so
// clearing an unmarked object twice never drives the count below the true number.
void ClearFlagBits(std::atomic<std::uint32_t>& flags, std::uint32_t mask) {
  const std::uint32_t before = flags.fetch_and(~mask, std::memory_order_relaxed);
  if ((mask & kObjFlagTraceOnWrite) != 0 && (before & kObjFlagTraceOnWrite) != 0) {
    gTraceMarks.fetch_sub(1, std::memory_order_relaxed);
  }
}
}  // namespace

bool GetIObjectFlag(ptr<const IObject> po, int bit) {
  // The bit number is reduced modulo 32, so bit 35 reads bit 3.
  return (FlagsOf(po).load(std::memory_order_relaxed) >> (static_cast<unsigned>(bit) & 31u)) & 1u;
}

void SetIObjectFlag(ptr<const IObject> po, int bit, bool value) {
  // This goes through SetFlagBits and ClearFlagBits so that setting kObjFlagBitTraceOnWrite by
  // number still updates the trace count.
  const std::uint32_t mask = 1u << (static_cast<unsigned>(bit) & 31u);
  if (value) {
    SetFlagBits(FlagsOf(po), mask);
  } else {
    ClearFlagBits(FlagsOf(po), mask);
  }
}

std::uint32_t GetIObjectFlags(ptr<const IObject> po) {
  return FlagsOf(po).load(std::memory_order_relaxed);
}

bool IsPersistableDirty(ptr<const IPersistable> po) {
  return (GetIObjectFlags(po) & kObjFlagPersistableDirty) != 0;
}

// A direct fetch_or is enough here: the mask never includes the trace bit, so the count is
// unaffected.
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
  SetFlagBits(FlagsOf(po), kObjFlagTraceOnWrite);
}

void ClearTraceOnWriteFlag(ptr<const IPersistable> po) {
  ClearFlagBits(FlagsOf(po), kObjFlagTraceOnWrite);
}

std::int64_t CountTraceOnWriteFlags() { return gTraceMarks.load(std::memory_order_relaxed); }

}  // namespace norv
