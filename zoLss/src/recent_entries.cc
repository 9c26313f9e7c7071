/*
 * A fixed table of index entries, open-addressed with linear probing, that one writer fills while
 * any number of readers look keys up. A new key is placed by storing its packed entry fields and
 * then the key with release. A key already present is replaced in place, with the fields stored
 * between an odd and an even sequence number. Find follows the same probe path and repeats a
 * slot's copy until it sees an even, unchanged sequence number. used_ records the filled slots so
 * that Clear can empty just those slots.
 */
#include "recent_entries.h"

#include <cassert>

namespace norv {

// kSlots is 2 * kCapacity, so it is a power of two as well. With 256 keys there are 512 slots, and
// masking with 511 wraps every probe.
static_assert((RecentEntries::kCapacity & (RecentEntries::kCapacity - 1)) == 0,
              "Home() masks with the slot count");

// used_ never holds more than kCapacity positions, so push_back in Store never reallocates.
RecentEntries::RecentEntries() { used_.reserve(kCapacity); }

// where holds the segment in its low 32 bits and the offset in its high 32 bits. what holds the
// size and the crc the same way.
IndexEntry RecentEntries::Load(const Slot& s, std::memory_order order) {
  const std::uint64_t where = s.where.load(order);
  const std::uint64_t what = s.what.load(order);
  return IndexEntry{static_cast<std::uint32_t>(where), static_cast<std::uint32_t>(where >> 32),
                    static_cast<std::uint32_t>(what), static_cast<std::uint32_t>(what >> 32)};
}

RecentEntries::Found RecentEntries::Find(std::uint64_t key, IndexEntry* out) const {
  // At most half the slots are ever filled, so every probe reaches an empty slot.
  for (std::size_t i = Home(key);; i = (i + 1) & (kSlots - 1)) {
    const Slot& s = slots_[i];
    const std::uint64_t k = s.key.load(std::memory_order_acquire);  // (RE3)
    if (k == 0) return Found::kAbsent;  // no gaps before a key's slot: slots are never emptied
    if (k != key) continue;
    for (;;) {
      // A copy that read any field of a replacement under way sees the sequence number it
      // made odd: the fields are stored with release after it and loaded with acquire (RE3).
      const std::uint32_t before = s.seq.load(std::memory_order_acquire);
      if ((before & 1) != 0) continue;  // being replaced: a few stores long
      const IndexEntry e = Load(s, std::memory_order_acquire);
      const bool erased = s.erased.load(std::memory_order_acquire) != 0;
      // A changed number means the copy may mix old and new fields, so it is taken again.
      if (s.seq.load(std::memory_order_relaxed) != before) continue;
      if (erased) return Found::kErased;
      *out = e;
      return Found::kEntry;
    }
  }
}

RecentEntries::Found RecentEntries::FindForWriter(std::uint64_t key, IndexEntry* out) const {
  for (std::size_t i = Home(key);; i = (i + 1) & (kSlots - 1)) {
    const Slot& s = slots_[i];
    // Relaxed loads are enough here, because only this thread, the writer, stores.
    const std::uint64_t k = s.key.load(std::memory_order_relaxed);
    if (k == 0) return Found::kAbsent;
    if (k != key) continue;
    if (s.erased.load(std::memory_order_relaxed) != 0) return Found::kErased;
    *out = Load(s, std::memory_order_relaxed);
    return Found::kEntry;
  }
}

void RecentEntries::Store(std::uint64_t key, const IndexEntry& e, bool erased) {
  assert(key != 0);
  const std::uint64_t where = e.segment | std::uint64_t{e.offset} << 32;
  const std::uint64_t what = e.size | std::uint64_t{e.crc} << 32;
  for (std::size_t i = Home(key);; i = (i + 1) & (kSlots - 1)) {
    Slot& s = slots_[i];
    const std::uint64_t k = s.key.load(std::memory_order_relaxed);
    if (k == key) {  // replaced in place, bracketed by the sequence number (RE3)
      const std::uint32_t seq = s.seq.load(std::memory_order_relaxed);
      // The odd value must be visible before any field changes, so a reader's copy is rejected.
      s.seq.store(seq + 1, std::memory_order_relaxed);
      s.where.store(where, std::memory_order_release);
      s.what.store(what, std::memory_order_release);
      s.erased.store(erased ? 1 : 0, std::memory_order_release);
      s.seq.store(seq + 2, std::memory_order_release);
      return;
    }
    if (k != 0) continue;
    assert(used_.size() < kCapacity);
    s.where.store(where, std::memory_order_relaxed);
    s.what.store(what, std::memory_order_relaxed);
    s.erased.store(erased ? 1 : 0, std::memory_order_relaxed);
    s.key.store(key, std::memory_order_release);  // last (RE3)
    used_.push_back(i);
    return;
  }
}

void RecentEntries::Clear() {
  // Only the keys are reset. The other fields stay until the slot is next filled, and a filling
  // rewrites them before it stores the key.
  for (std::size_t i : used_) slots_[i].key.store(0, std::memory_order_relaxed);
  used_.clear();
}

}  // namespace norv
