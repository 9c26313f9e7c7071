#pragma once
// ResidentObjectMap: the hash table under the resident object table (rot.h). Used only by ROT,
// under the PSpace's space lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_object.h"

namespace norv {

// The hash table of a resident object table: OID -> object, open addressing with linear probing
// and backward-shift deletion (no tombstones), power-of-two capacity, at most 7/8 full.
//
// A slot is 16 bytes: the OID and one word holding the index of the object's class entry (high
// 16 bits), whether the object is permanently deleted (bit 47) and its address (low 47 bits). A
// class entry, one per interface table seen by this map, gives the object's IPersistable table.
// A hit is then one slot read and one read of a class entry (few, and hot in the cache): it
// never touches the object, not even for the deleted test. Class index 0 marks a pending entry:
// its address is the placeholder of an asynchronous bind in progress.
//
// The deleted bit mirrors the object's kObjFlagPermanentlyDeleted: ResidentWord copies the flag
// into a new word, and whoever changes the flag of a resident object changes the bit of its
// slot in the same step (ROT::SetPermanentlyDeleted), under the PSpace's space lock.
//
// Addresses must fit in 47 bits (user-space addresses do on the 64-bit systems built for, unless
// mapped high on request) and a map knows at most 65535 classes; ResidentWord throws
// NorvSystemException otherwise, before the slot changes. Class entries are kept for the map's
// life (Clear too).
//
// Slot addresses are valid only until the next insertion or erasure.
//
// Tables of 2 MiB and more live in their own zero-filled mapping, backed by huge pages where
// the system allows: a table of a million entries (2^21 slots, 32 MiB) then costs 16 page
// faults instead of 8192, and its random accesses no TLB miss each.
//
// Thread-safety: none; the owning table's discipline (the PSpace's space lock) covers every
// call.
class NORV_API ResidentObjectMap {
 public:
  static constexpr unsigned kClassShift = 48;
  static constexpr std::uint64_t kDeletedBit = std::uint64_t{1} << 47;
  static constexpr std::uint64_t kAddressMask = kDeletedBit - 1;

  struct Slot {
    std::uint64_t oid;   // 0: empty
    std::uint64_t word;  // (class index << kClassShift) | deleted bit | address; class 0: pending

    bool IsResident() const { return (word >> kClassShift) != 0; }
    // Resident and its object permanently deleted.
    bool IsDeleted() const { return (word & kDeletedBit) != 0; }
    // The object (resident) or the placeholder (pending).
    void* Address() const { return reinterpret_cast<void*>(word & kAddressMask); }
  };

  ResidentObjectMap();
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

  // The object of resident slot `s` of this map.
  ptr<IPersistable> Object(const Slot& s) const {
    return ptr<IPersistable>(s.Address(), classes_[s.word >> kClassShift].table);
  }

  // The slot of `oid` (not null), created pending with a null placeholder when absent;
  // `inserted` tells which. May grow the table. Throws NorvSystemException for the null OID,
  // which marks empty slots. The caller fills a new slot (Set) before any other call changes
  // the map, so the word to fill it with is made first: making it may throw.
  Slot& FindOrInsert(OID oid, bool& inserted);
  // The slot word of `p` (not null) resident, entering its class when new; its deleted bit is
  // the object's kObjFlagPermanentlyDeleted now. Throws NorvSystemException when its address
  // does not fit in 47 bits or the map knows too many classes.
  std::uint64_t ResidentWord(ptr<IPersistable> p);
  // The slot word, in this map, of the object of `from`, a resident slot of `source` (deleted
  // bit included). Throws as ResidentWord.
  std::uint64_t ResidentWord(const ResidentObjectMap& source, const Slot& from);
  // The slot word of a pending entry for `placeholder`, whose address fits in 47 bits (as heap
  // addresses do; checked in debug builds).
  static std::uint64_t PendingWord(void* placeholder);
  // Fills slot `s` with a word of ResidentWord or PendingWord of this map.
  static void Set(Slot& s, std::uint64_t word) { s.word = word; }
  // Sets or clears the deleted bit of resident slot `s`.
  static void SetDeleted(Slot& s, bool deleted) {
    s.word = deleted ? (s.word | kDeletedBit) : (s.word & ~kDeletedBit);
  }
  // Erases the entry of `oid`; false when there is none.
  bool Erase(OID oid);
  // Room for `n` entries without growing.
  void Reserve(std::size_t n);
  // Erases every entry and frees the slots.
  void Clear();

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Counts the entries erased (Erase, Clear) since the map was made: unchanged between two
  // readings means no entry went in between.
  std::uint64_t Removals() const { return removals_; }

  // Calls f(const Slot&) for every entry, in no particular order. `f` must not change the map.
  template <class F>
  void ForEach(F&& f) const {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].oid != 0) f(slots_[i]);
    }
  }

 private:
  // What a slot's class index stands for.
  struct Class {
    const IPersistable::Table* table;  // null for index 0 (pending)
  };

  // The index of the class entry for `table` (not null), entered when new.
  std::uint64_t ClassIndex(const IPersistable::Table* table) {
    if (classes_[lastClass_].table == table) return lastClass_;
    return LookUpClass(table);
  }
  std::uint64_t LookUpClass(const IPersistable::Table* table);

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
  std::uint64_t removals_ = 0;
  // Indexed by a slot's class index; entry 0 (pending) is never looked up for its table.
  std::vector<Class> classes_;
  std::unordered_map<const IPersistable::Table*, std::uint64_t> classIndex_;
  // The class entered or found last: loads and persists mostly run in one class at a time.
  std::uint64_t lastClass_ = 0;
};

static_assert(sizeof(ResidentObjectMap::Slot) == 16, "a slot is the OID and one word");

}  // namespace norv
