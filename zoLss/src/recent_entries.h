#pragma once
// The index entries of the latest commits, kept beside the index until they are merged into it,
// so that a commit publishes its entries without taking the index lock exclusively.
//
// A commit used to update the index under its lock held exclusively, so it waited for every
// read under way. On a machine with more busy threads than cores a reader is often preempted
// inside its lookup, and the commit then waited until the reader got a core again: readers
// held commits off for a scheduler's time slice, again and again. Entries published here need
// no such wait; the wait comes once per merge, when the table is full, instead of once per
// commit.
//
// Invariants:
//  (RE1) One writer at a time (the store's commit mutex serialises Put, Merge and Clear);
//        Find runs on any number of threads at once with Put, never with Clear.
//  (RE2) A key is in at most one slot. Its slot's entry is the newest for the key: a reader
//        looks here first and in the index only when the key is absent here.
//  (RE3) A slot's key is stored last when the slot is filled, with release, so a reader that
//        sees the key sees the entry. An entry replaced in place is bracketed by its slot's
//        sequence number going odd then even; a reader retries a copy during which it moved.
//  (RE4) Slots are emptied only by Clear, which runs while no Find can run (the index lock held
//        exclusively).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "index_entry.h"

namespace norv {

class RecentEntries {
 public:
  // Keys held before the table counts as full; the slots are twice as many.
  static constexpr std::size_t kCapacity = 256;

  enum class Found { kAbsent, kEntry, kErased };

  RecentEntries();
  RecentEntries(const RecentEntries&) = delete;
  RecentEntries& operator=(const RecentEntries&) = delete;

  // The newest entry of `key` published here: kEntry (copied to `*out`), kErased (the key was
  // erased after its last entry in the index), or kAbsent (the index holds the truth).
  // Any thread, concurrently with Put (RE1).
  Found Find(std::uint64_t key, IndexEntry* out) const;

  // Writer only (RE1). The same, for the writer's own bookkeeping.
  Found FindForWriter(std::uint64_t key, IndexEntry* out) const;

  // Keys that can still be added.
  std::size_t Room() const { return kCapacity - used_.size(); }
  bool empty() const { return used_.empty(); }

  // Publishes `e` (or the erasure of `key`) as the key's newest entry. Requires: key != 0, and
  // Room() > 0 unless the key is already here. Writer only (RE1).
  void Put(std::uint64_t key, const IndexEntry& e) { Store(key, e, false); }
  void PutErased(std::uint64_t key) { Store(key, IndexEntry{}, true); }

  // Applies every entry here to `index` (a map of key to IndexEntry with erase and
  // operator[]), in the order the keys were first added, then empties the table. Writer only,
  // while no Find can run (RE4).
  template <class Index>
  void MoveInto(Index& index) {
    for (std::size_t i : used_) {
      const Slot& s = slots_[i];
      const std::uint64_t key = s.key.load(std::memory_order_relaxed);
      if (s.erased.load(std::memory_order_relaxed) != 0) {
        index.erase(key);
      } else {
        index[key] = Load(s, std::memory_order_relaxed);
      }
    }
    Clear();
  }

  // Empties the table. Only while no Find can run (RE4).
  void Clear();

 private:
  static constexpr std::size_t kSlots = 2 * kCapacity;

  struct Slot {
    std::atomic<std::uint64_t> key{0};  // 0: empty (RE3)
    std::atomic<std::uint32_t> seq{0};  // odd while the entry is being replaced (RE3)
    std::atomic<std::uint32_t> erased{0};
    std::atomic<std::uint64_t> where{0};  // segment, offset
    std::atomic<std::uint64_t> what{0};   // size, crc
  };

  static std::size_t Home(std::uint64_t key) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 55) & (kSlots - 1);
  }
  static IndexEntry Load(const Slot& s, std::memory_order order);
  void Store(std::uint64_t key, const IndexEntry& e, bool erased);

  Slot slots_[kSlots];
  std::vector<std::size_t> used_;  // positions of the filled slots, in order of filling
};

}  // namespace norv
