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

// The hash table of a resident object table: OID -> object, open addressing with Robin Hood
// linear probing and backward-shift deletion (no tombstones), at most 7/8 full, growing by half.
//
// A slot is one word and holds no key: the key of an entry is the OID its object carries
// (PersistObjState, at an offset fixed per class) or, for a pending entry, the OID its
// placeholder carries (read through the function the map was made with). The word holds:
//
//   | bits  | what                                                                        |
//   |-------|-----------------------------------------------------------------------------|
//   | 0-42  | the address of the object or placeholder, divided by 16                     |
//   | 43    | the object is permanently deleted                                           |
//   | 44-50 | the entry's distance from its home slot, 127 for 127 and more               |
//   | 51-63 | the index of the object's class entry; 0 marks a pending entry              |
//
// An empty slot is the word 0. The distance makes the table's own work keyless: a lookup that
// meets an entry nearer its home than the probe is at stops (Robin Hood order), and it reads a
// key only of the entries whose home is the probe's own home, which with the table at most 7/8
// full is about one (the hit itself); erasure shifts entries back by their distances alone.
// Only growth reads every key. Consecutive OIDs share groups of 8 adjacent home slots, so the
// objects bound or made persistent one after the other share cache lines of the table.
//
// Invariants:
//  (1) the key of every entry is the OID its word leads to, and never changes while the entry
//      stands: an object's OID is set before it is entered and cleared only after its entry went
//      (FindOrInsert checks the first);
//  (2) an entry's object or placeholder stays alive while the entry stands;
//  (3) stored distances are exact below 127; entries lie in Robin Hood order (along a probe run,
//      no entry is farther from its home than the entry after it is from its own, plus one);
//  (4) a resident entry's deleted bit equals its object's kObjFlagPermanentlyDeleted: ResidentWord
//      copies the flag into a new word, and whoever changes the flag of a resident object changes
//      the bit of its slot in the same step (ROT::SetPermanentlyDeleted), under the space lock.
//
// Limits: addresses must be 16-byte aligned (as every heap allocation is) and below 2^47 (as
// user-space addresses are on the 64-bit systems built for), and a map knows at most 8191
// classes; ResidentWord and PendingWord throw NorvSystemException otherwise, before anything
// changes. Class entries are kept for the map's life (Clear too).
//
// Slot addresses are valid only until the next insertion or erasure.
//
// Tables of 2 MiB and more live in their own zero-filled mapping, backed by huge pages where
// the system allows.
//
// Thread-safety: none; the owning table's discipline (the PSpace's space lock) covers every
// call.
class NORV_API ResidentObjectMap {
 public:
  // The OID that a pending entry's placeholder stands for.
  using PendingKeyFn = std::uint64_t (*)(const void* placeholder);

  static constexpr unsigned kAlignShift = 4;
  static constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << 43) - 1;
  static constexpr std::uint64_t kDeletedBit = std::uint64_t{1} << 43;
  static constexpr unsigned kDistShift = 44;
  static constexpr std::uint64_t kDistSaturated = 127;
  static constexpr std::uint64_t kDistMask = kDistSaturated << kDistShift;
  static constexpr unsigned kClassShift = 51;
  static constexpr std::uint64_t kMaxClasses = (std::uint64_t{1} << (64 - kClassShift)) - 1;

  struct Slot {
    std::uint64_t word;  // 0: empty

    bool IsResident() const { return (word >> kClassShift) != 0; }
    // Resident and its object permanently deleted.
    bool IsDeleted() const { return (word & kDeletedBit) != 0; }
    // The object (resident) or the placeholder (pending).
    void* Address() const { return reinterpret_cast<void*>((word & kAddressMask) << kAlignShift); }
  };

  explicit ResidentObjectMap(PendingKeyFn pendingKey);
  ~ResidentObjectMap();
  ResidentObjectMap(const ResidentObjectMap&) = delete;
  ResidentObjectMap& operator=(const ResidentObjectMap&) = delete;

  // The slot of `oid`, or null (always for the null OID).
  const Slot* Find(OID oid) const {
    const std::uint64_t key = oid.GetValue();
    if (size_ == 0 || key == 0) return nullptr;
    std::size_t i = Home(key);
    for (std::uint64_t d = 0;; ++d) {
      const std::uint64_t w = slots_[i].word;
      if (w == 0) return nullptr;
      const std::uint64_t sd = (w >> kDistShift) & kDistSaturated;
      if (sd == d || (sd == kDistSaturated && d > kDistSaturated)) {
        if (KeyOf(w) == key) return &slots_[i];
      } else if (sd < d) {
        return nullptr;  // Robin Hood order: the key would lie before this entry
      }
      i = Next(i);
    }
  }
  Slot* Find(OID oid) {
    return const_cast<Slot*>(static_cast<const ResidentObjectMap*>(this)->Find(oid));
  }

  // The object of resident slot `s` of this map.
  ptr<IPersistable> Object(const Slot& s) const {
    return ptr<IPersistable>(s.Address(), classes_[s.word >> kClassShift].table);
  }
  // The OID of the entry of slot `s`.
  OID Key(const Slot& s) const { return OID::FromValue(KeyOf(s.word)); }

  // The slot of `oid`; when absent, a new entry of `word` (from ResidentWord or PendingWord of
  // this map) is made first, and `inserted` tells which. May grow the table. Throws
  // NorvSystemException for the null OID and when the word's object or placeholder does not
  // carry `oid` (invariant (1)), before anything changes.
  Slot& FindOrInsert(OID oid, std::uint64_t word, bool& inserted);
  // The slot word of `p` (not null) resident, entering its class when new; its deleted bit is
  // the object's kObjFlagPermanentlyDeleted now. Throws NorvSystemException when its address
  // is not 16-byte aligned or beyond 47 bits, or the map knows too many classes.
  std::uint64_t ResidentWord(ptr<IPersistable> p);
  // The slot word, in this map, of the object of `from`, a resident slot of `source` (deleted
  // bit included). Throws as ResidentWord.
  std::uint64_t ResidentWord(const ResidentObjectMap& source, const Slot& from);
  // The slot word of a pending entry for `placeholder`. Throws as ResidentWord for its address.
  static std::uint64_t PendingWord(void* placeholder);
  // Replaces the word of the entry of slot `s` by `word`, whose object or placeholder carries
  // the same OID (a pending entry completed, an object replaced).
  static void Set(Slot& s, std::uint64_t word) {
    s.word = (word & ~kDistMask) | (s.word & kDistMask);
  }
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
      if (slots_[i].word != 0) f(slots_[i]);
    }
  }

 private:
  // What a slot's class index stands for.
  struct Class {
    const IPersistable::Table* table;  // null for index 0 (pending)
    std::ptrdiff_t oidOffset;          // of the OID word from the object's address
  };

  std::uint64_t KeyOf(std::uint64_t word) const {
    const void* const address = reinterpret_cast<const void*>((word & kAddressMask) << kAlignShift);
    const std::uint64_t c = word >> kClassShift;
    if (c == 0) return pendingKey_(address);
    return *reinterpret_cast<const std::uint64_t*>(static_cast<const char*>(address) +
                                                   classes_[c].oidOffset);
  }
  // The index of the class entry for `p`'s table, entered when new.
  std::uint64_t ClassIndex(ptr<IPersistable> p) {
    if (classes_[lastClass_].table == p.table()) return lastClass_;
    return LookUpClass(p.table(), OidOffset(p));
  }
  static std::ptrdiff_t OidOffset(ptr<IPersistable> p) {
    return reinterpret_cast<const char*>(&p.table()->GetPersistObjState(p.object())) -
           static_cast<const char*>(p.object());
  }
  std::uint64_t LookUpClass(const IPersistable::Table* table, std::ptrdiff_t oidOffset);
  static std::uint64_t AddressBits(const void* address);

  // Keys in groups of kGroup adjacent OIDs: a group's home is a run of kGroup slots, placed by
  // the Fibonacci hash of the group scaled to the number of groups, and each key's home is its
  // place in the run.
  static constexpr std::uint64_t kGroupBits = 3;
  static constexpr std::size_t kGroup = std::size_t{1} << kGroupBits;
  std::size_t Home(std::uint64_t key) const {
    const std::uint64_t hash = (key >> kGroupBits) * 0x9E3779B97F4A7C15ull;
    const auto group =
        static_cast<std::uint64_t>((static_cast<unsigned __int128>(hash) * groups_) >> 64);
    return static_cast<std::size_t>((group << kGroupBits) | (key & (kGroup - 1)));
  }
  std::size_t Next(std::size_t i) const { return i + 1 == capacity_ ? 0 : i + 1; }
  // The distance of the entry `word` at slot `i` from its home.
  std::uint64_t Distance(std::size_t i, std::uint64_t word) const {
    const std::uint64_t sd = (word >> kDistShift) & kDistSaturated;
    if (sd != kDistSaturated) return sd;
    const std::size_t home = Home(KeyOf(word));
    return i >= home ? i - home : i + capacity_ - home;
  }
  static std::uint64_t WithDistance(std::uint64_t word, std::uint64_t d) {
    return (word & ~kDistMask) | ((d < kDistSaturated ? d : kDistSaturated) << kDistShift);
  }
  // Places `word` at slot `i`, `d` from its home, where it belongs in Robin Hood order (the
  // first empty slot of its probe or the first entry nearer its own home), carrying the entries
  // it displaces on; its slot. Requires room.
  Slot& PlaceAt(std::size_t i, std::uint64_t d, std::uint64_t word);
  void Rehash(std::size_t newCapacity);
  // Throws NorvSystemException unless the object or placeholder of `word` carries `key`.
  void CheckKey(std::uint64_t key, std::uint64_t word) const;

  const PendingKeyFn pendingKey_;
  // Owned; `capacity_` empty slots (word 0) or entries, null while the capacity is 0.
  // The capacity is 0 or a multiple of kGroup.
  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::uint64_t groups_ = 0;
  std::size_t size_ = 0;
  std::uint64_t removals_ = 0;
  // Indexed by a slot's class index; entry 0 (pending) is never looked up for its table.
  std::vector<Class> classes_;
  std::unordered_map<const IPersistable::Table*, std::uint64_t> classIndex_;
  // The class entered or found last: loads and persists mostly run in one class at a time.
  std::uint64_t lastClass_ = 0;
};

static_assert(sizeof(ResidentObjectMap::Slot) == 8, "a slot is one word");

}  // namespace norv
