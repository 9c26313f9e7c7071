#pragma once
// ResidentObjectMap: the hash table under the resident object table (rot.h). Used only by ROT,
// under the PSpace's space lock.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_object.h"

namespace norv {

// The hash table of a resident object table: OID -> object, open addressing with linear probing
// and backward-shift deletion (no tombstones), power-of-two capacity, at most 7/8 full.
//
// A slot keeps the OID, the object's two pointer words and the address of the object's flag
// word next to each other, so that a hit is one slot read and the deleted test needs no call.
// A slot whose table word is null is a pending entry: its object word is the placeholder of an
// asynchronous bind in progress.
//
// Slot addresses are valid only until the next insertion or erasure.
//
// Tables of 2 MiB and more live in their own zero-filled mapping, backed by huge pages where
// the system allows: a million-entry table then costs a few dozen page faults instead of
// sixteen thousand, and its random accesses no TLB miss each.
//
// Thread-safety: none; the owning table's discipline (the PSpace's space lock) covers every
// call.
class NORV_API ResidentObjectMap {
 public:
  struct Slot {
    std::uint64_t oid;  // 0: empty
    void* object;
    const IPersistable::Table* table;         // null: pending entry
    const std::atomic<std::uint32_t>* flags;  // the object's flag word; null when pending

    bool IsResident() const { return table != nullptr; }
    ptr<IPersistable> Object() const { return ptr<IPersistable>(object, table); }
  };

  ResidentObjectMap() = default;
  ~ResidentObjectMap();
  ResidentObjectMap(const ResidentObjectMap&) = delete;
  ResidentObjectMap& operator=(const ResidentObjectMap&) = delete;

  // The slot of `oid`, or null (always for the null OID).
  const Slot* Find(OID oid) const {
    const std::uint64_t key = oid.GetValue();
    if (size_ == 0 || key == 0) return nullptr;
    for (std::size_t i = Home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.oid == key) return &s;
      if (s.oid == 0) return nullptr;
    }
  }
  Slot* Find(OID oid) {
    return const_cast<Slot*>(static_cast<const ResidentObjectMap*>(this)->Find(oid));
  }

  // The slot of `oid` (not null), created empty-valued (object and table null) when absent;
  // `inserted` tells which. May grow the table. Throws NorvSystemException for the null OID,
  // which marks empty slots.
  Slot& FindOrInsert(OID oid, bool& inserted);
  // Makes the slot resident with `p`.
  static void SetResident(Slot& s, ptr<IPersistable> p);
  // Makes the slot a pending entry for `placeholder`.
  static void SetPending(Slot& s, void* placeholder) {
    s.object = placeholder;
    s.table = nullptr;
    s.flags = nullptr;
  }
  // Erases the entry of `oid`; false when there is none.
  bool Erase(OID oid);
  // Room for `n` entries without growing.
  void Reserve(std::size_t n);
  void Clear();

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Calls f(const Slot&) for every entry, in no particular order. `f` must not change the map.
  template <class F>
  void ForEach(F&& f) const {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].oid != 0) f(slots_[i]);
    }
  }

 private:
  // Keys in groups of kGroup adjacent OIDs: a group's home is a run of kGroup slots, spread
  // over the table by the Fibonacci hash of the group, and each key's home is its place in the
  // run. OIDs are mostly handed out one after the other, so the objects bound or made
  // persistent one after the other share cache lines and pages of the table instead of each
  // landing on a random one; the groups of consecutive OIDs still fill the table evenly.
  static constexpr std::uint64_t kGroupBits = 3;
  std::size_t Home(std::uint64_t key) const {
    const std::uint64_t group = ((key >> kGroupBits) * 0x9E3779B97F4A7C15ull) >> (shift_ + kGroupBits);
    return static_cast<std::size_t>((group << kGroupBits) | (key & ((1u << kGroupBits) - 1)));
  }
  void Rehash(std::size_t newCapacity);

  // Owned; `capacity_` empty slots (oid 0) or entries, null while the capacity is 0.
  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace norv
