#include "residency/resident_object_map.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

namespace {
constexpr std::size_t kMinCapacity = 16;
// Tables of at least this many bytes get a mapping of their own, aligned to it.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// `n` empty slots. Large tables come from a fresh anonymous mapping, which the kernel fills with
// zeros page by page as it is first touched: no pass of our own over the memory, and with huge
// pages one fault per 2 MiB. Smaller ones from the heap.
ResidentObjectMap::Slot* AllocateSlots(std::size_t n) {
  using Slot = ResidentObjectMap::Slot;
  const std::size_t bytes = n * sizeof(Slot);
  if (bytes < kHugePageBytes) return new Slot[n]();
  // Over-map by one huge page and trim both ends, so that the table starts on a huge-page
  // boundary (huge pages back only aligned 2 MiB ranges).
  const std::size_t mapped = bytes + kHugePageBytes;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* const start = static_cast<char*>(raw);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  char* const aligned = start + ((kHugePageBytes - address % kHugePageBytes) % kHugePageBytes);
  if (aligned != start) munmap(start, static_cast<std::size_t>(aligned - start));
  char* const end = aligned + bytes;
  if (end != start + mapped) munmap(end, static_cast<std::size_t>(start + mapped - end));
#ifdef MADV_HUGEPAGE
  // Advice only: where huge pages are off, the table has ordinary pages.
  madvise(aligned, bytes, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<Slot*>(aligned);
}

void FreeSlots(ResidentObjectMap::Slot* slots, std::size_t n) {
  if (slots == nullptr) return;
  const std::size_t bytes = n * sizeof(ResidentObjectMap::Slot);
  if (bytes < kHugePageBytes) {
    delete[] slots;
  } else {
    munmap(slots, bytes);
  }
}

// The capacity (a multiple of 8, at least 16) that holds `n` entries at most 7/8 full.
std::size_t CapacityFor(std::size_t n) {
  std::size_t c = (n * 8 + 6) / 7;
  c = (c + 7) / 8 * 8;
  return c < kMinCapacity ? kMinCapacity : c;
}
}  // namespace

ResidentObjectMap::ResidentObjectMap(PendingKeyFn pendingKey)
    : pendingKey_(pendingKey), classes_{Class{nullptr, 0}} {}

ResidentObjectMap::Slot& ResidentObjectMap::FindOrInsert(OID oid, std::uint64_t word,
                                                         bool& inserted) {
  const std::uint64_t key = oid.GetValue();
  if (key == 0) throw NorvSystemException("ROT: the null OID cannot have an entry");
  if (size_ + 1 > capacity_ - capacity_ / 8) {
    // Growth only for a new entry, and only once the entry is known to be good.
    if (Slot* s = Find(oid)) {
      inserted = false;
      return *s;
    }
    CheckKey(key, word);
    Reserve(size_ + 1);
  }
  // One probe: it ends at the entry of `key`, or where a new one belongs in Robin Hood order
  // (an empty slot, or the first entry nearer its own home than the probe is).
  std::size_t i = Home(key);
  std::uint64_t d = 0;
  for (;; i = Next(i), ++d) {
    const std::uint64_t w = slots_[i].word;
    if (w == 0) break;
    const std::uint64_t sd = (w >> kDistShift) & kDistSaturated;
    if ((sd == d || (sd == kDistSaturated && d > kDistSaturated)) && KeyOf(w) == key) {
      inserted = false;
      return slots_[i];
    }
    if (sd < d && (sd != kDistSaturated || Distance(i, w) < d)) break;
  }
  CheckKey(key, word);
  ++size_;
  inserted = true;
  // OIDs are mostly handed out one after the other: the home slots of the next one and of the
  // next group's one are fetched now, so that their insertions do not wait for memory (one
  // object ahead proved too short to hide a miss; a group's home slots share a cache line).
  __builtin_prefetch(&slots_[Home(key + 1)], 1);
  __builtin_prefetch(&slots_[Home(key + 8)], 1);
  return PlaceAt(i, d, word);
}

void ResidentObjectMap::CheckKey(std::uint64_t key, std::uint64_t word) const {
  if (KeyOf(word) != key) {
    throw NorvSystemException("ROT: an object is entered under an OID it does not carry");
  }
}

ResidentObjectMap::Slot& ResidentObjectMap::PlaceAt(std::size_t i, std::uint64_t d,
                                                    std::uint64_t word) {
  Slot& placed = slots_[i];
  if (placed.word == 0) {
    placed.word = WithDistance(word, d);
    return placed;
  }
  std::uint64_t carry = word & ~kDistMask;
  for (;; i = Next(i), ++d) {
    std::uint64_t& w = slots_[i].word;
    if (w == 0) {
      w = WithDistance(carry, d);
      return placed;
    }
    const std::uint64_t theirs = Distance(i, w);
    if (theirs < d) {
      // Robin Hood: the entry nearer its home gives way and is carried on.
      const std::uint64_t displaced = w;
      w = WithDistance(carry, d);
      carry = displaced & ~kDistMask;
      d = theirs;
    }
  }
}

std::uint64_t ResidentObjectMap::AddressBits(const void* address) {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  if ((a & ((std::uintptr_t{1} << kAlignShift) - 1)) != 0 || (a >> kAlignShift) > kAddressMask) {
    throw NorvSystemException(
        "ROT: an object address is not 16-byte aligned or does not fit in 47 bits");
  }
  return static_cast<std::uint64_t>(a >> kAlignShift);
}

std::uint64_t ResidentObjectMap::PendingWord(void* placeholder) { return AddressBits(placeholder); }

std::uint64_t ResidentObjectMap::LookUpClass(const IPersistable::Table* table,
                                             std::ptrdiff_t oidOffset) {
  const auto [it, added] = classIndex_.try_emplace(table, classes_.size());
  if (added) {
    if (classes_.size() > kMaxClasses) {
      classIndex_.erase(it);
      throw NorvSystemException("ROT: more object classes than a resident table can tell apart");
    }
    classes_.push_back(Class{table, oidOffset});
  }
  lastClass_ = it->second;
  return lastClass_;
}

std::uint64_t ResidentObjectMap::ResidentWord(ptr<IPersistable> p) {
  const std::uint64_t address = AddressBits(p.object());
  const std::uint64_t c = ClassIndex(p);
#ifndef NDEBUG
  if (classes_[c].oidOffset != OidOffset(p)) {
    TraceAssertionError(__FILE__, "an object's OID word moved within its class", __LINE__);
  }
#endif
  const std::uint32_t flags =
      p.table()->GetSysState(p.object()).flags.load(std::memory_order_relaxed);
  const std::uint64_t deleted = (flags & kObjFlagPermanentlyDeleted) != 0 ? kDeletedBit : 0;
  return (c << kClassShift) | deleted | address;
}

std::uint64_t ResidentObjectMap::ResidentWord(const ResidentObjectMap& source, const Slot& from) {
  const Class& c = source.classes_[from.word >> kClassShift];
  std::uint64_t index = lastClass_;
  if (classes_[index].table != c.table) index = LookUpClass(c.table, c.oidOffset);
  return (index << kClassShift) | (from.word & (kDeletedBit | kAddressMask));
}

bool ResidentObjectMap::Erase(OID oid) {
  Slot* found = Find(oid);
  if (found == nullptr) return false;
  // Backward shift: each later entry of the run that is not at its home moves one slot back,
  // until an empty slot or an entry at its home; Robin Hood order and the distances stay exact.
  std::size_t hole = static_cast<std::size_t>(found - slots_);
  for (std::size_t j = Next(hole);; j = Next(j)) {
    const std::uint64_t w = slots_[j].word;
    if (w == 0) break;
    const std::uint64_t d = Distance(j, w);
    if (d == 0) break;
    slots_[hole].word = WithDistance(w, d - 1);
    hole = j;
  }
  slots_[hole].word = 0;
  --size_;
  ++removals_;
  return true;
}

void ResidentObjectMap::Reserve(std::size_t n) {
  const std::size_t c = CapacityFor(n);
  if (c <= capacity_) return;
  // At least by half, so that growing one entry at a time rehashes O(1) times per entry: the
  // table then stays between 7/12 and 7/8 full.
  const std::size_t grown = (capacity_ + capacity_ / 2 + kGroup - 1) / kGroup * kGroup;
  Rehash(std::max(c, grown));
}

ResidentObjectMap::~ResidentObjectMap() { FreeSlots(slots_, capacity_); }

void ResidentObjectMap::Clear() {
  removals_ += size_;
  FreeSlots(slots_, capacity_);
  slots_ = nullptr;
  capacity_ = 0;
  groups_ = 0;
  size_ = 0;
}

void ResidentObjectMap::Rehash(std::size_t newCapacity) {
  Slot* const old = slots_;
  const std::size_t oldCapacity = capacity_;
  slots_ = AllocateSlots(newCapacity);
  capacity_ = newCapacity;
  groups_ = newCapacity / kGroup;
  // Every key is read from its object: the object of the entry a few slots ahead is fetched
  // meanwhile. The new table is at most 7/12 full, so most entries go to their home or next to
  // it.
  constexpr std::size_t kAhead = 64;
  for (std::size_t i = 0; i < oldCapacity; ++i) {
    if (i + kAhead < oldCapacity) {
      const std::uint64_t ahead = old[i + kAhead].word;
      if ((ahead >> kClassShift) != 0) {
        __builtin_prefetch(static_cast<const char*>(Slot{ahead}.Address()) +
                           classes_[ahead >> kClassShift].oidOffset);
      }
    }
    const std::uint64_t w = old[i].word;
    if (w == 0) continue;
    std::size_t j = Home(KeyOf(w));
    std::uint64_t d = 0;
    while (slots_[j].word != 0 && Distance(j, slots_[j].word) >= d) {
      j = Next(j);
      ++d;
    }
    PlaceAt(j, d, w);
  }
  FreeSlots(old, oldCapacity);
}

}  // namespace norv
