#include "residency/resident_object_map.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

namespace {
constexpr std::size_t kMinCapacity = 16;
// Tables of at least this many bytes get a mapping of their own, aligned to it.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// `n` empty slots. Large tables come from a fresh anonymous mapping, which the kernel fills with
// zeros page by page as it is first touched: no pass of our own over the memory, and with huge
// pages one fault per 2 MiB. Smaller ones from the heap.
// A range of `bytes` of address space starting on a huge-page boundary (huge pages back only
// aligned 2 MiB ranges), mapped with `prot`: over-mapped by one huge page, both ends trimmed.
char* MapAligned(std::size_t bytes, int prot) {
  const std::size_t mapped = bytes + kHugePageBytes;
  void* raw = mmap(nullptr, mapped, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* const start = static_cast<char*>(raw);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  char* const aligned = start + ((kHugePageBytes - address % kHugePageBytes) % kHugePageBytes);
  if (aligned != start) munmap(start, static_cast<std::size_t>(aligned - start));
  char* const end = aligned + bytes;
  if (end != start + mapped) munmap(end, static_cast<std::size_t>(start + mapped - end));
  return aligned;
}

void AdviseHuge(char* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  // Advice only: where huge pages are off, the table has ordinary pages.
  madvise(p, bytes, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

ResidentObjectMap::Slot* AllocateSlots(std::size_t n) {
  using Slot = ResidentObjectMap::Slot;
  const std::size_t bytes = n * sizeof(Slot);
  if (bytes < kHugePageBytes) return new Slot[n]();
  char* const p = MapAligned(bytes, PROT_READ | PROT_WRITE);
  AdviseHuge(p, bytes);
  return reinterpret_cast<Slot*>(p);
}

// ThreadSanitizer does not follow mremap (it would take the moved table for fresh memory that
// other threads wrote without synchronisation): built with it, a grown table is copied.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRemap = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kRemap = false;
#else
constexpr bool kRemap = true;
#endif
#else
constexpr bool kRemap = true;
#endif

void FreeSlots(ResidentObjectMap::Slot* slots, std::size_t n) {
  if (slots == nullptr) return;
  const std::size_t bytes = n * sizeof(ResidentObjectMap::Slot);
  if (bytes < kHugePageBytes) {
    delete[] slots;
  } else {
    munmap(slots, bytes);
  }
}

// `n` slots (n >= oldN) holding the `oldN` slots of `old` in front and empty ones after; `old`
// is gone then. On failure (std::bad_alloc) `old` is unchanged. A mapped table grows where it
// lies: its pages are moved to a larger aligned range, not copied, so growing from C to 2C slots
// makes only the C new ones resident, and the old and the new table never both exist.
ResidentObjectMap::Slot* GrowSlots(ResidentObjectMap::Slot* old, std::size_t oldN, std::size_t n) {
  using Slot = ResidentObjectMap::Slot;
  const std::size_t oldBytes = oldN * sizeof(Slot);
  const std::size_t bytes = n * sizeof(Slot);
  if (kRemap && oldBytes >= kHugePageBytes) {
    char* const target = MapAligned(bytes, PROT_NONE);  // room only, replaced by the move
    void* moved = mremap(old, oldBytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (moved == MAP_FAILED) {
      munmap(target, bytes);
      throw std::bad_alloc();
    }
    AdviseHuge(static_cast<char*>(moved), bytes);
    return static_cast<Slot*>(moved);
  }
  Slot* const grown = AllocateSlots(n);
  if (oldN != 0) std::memcpy(static_cast<void*>(grown), old, oldBytes);
  FreeSlots(old, oldN);
  return grown;
}

// The capacity that holds `n` entries at most 7/8 full.
std::size_t CapacityFor(std::size_t n) {
  std::size_t c = kMinCapacity;
  while (c - c / 8 < n) c *= 2;
  return c;
}
}  // namespace

ResidentObjectMap::Slot& ResidentObjectMap::FindOrInsert(OID oid, bool& inserted) {
  const std::uint64_t key = oid.GetValue();
  if (key == 0) throw NorvSystemException("ROT: the null OID cannot have an entry");
  if (size_ + 1 > capacity_ - capacity_ / 8) Rehash(CapacityFor(size_ + 1));
  for (std::size_t i = Home(key);; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.oid == key) {
      inserted = false;
      return s;
    }
    if (s.oid == 0) {
      s = Slot{key, 0};
      ++size_;
      inserted = true;
      // OIDs are mostly handed out one after the other: the home slot of the next one is
      // fetched now, so that its insertion does not wait for memory.
      __builtin_prefetch(&slots_[Home(key + 1)], 1);
      return s;
    }
  }
}

ResidentObjectMap::ResidentObjectMap() : classes_{Class{nullptr}} {}

std::uint64_t ResidentObjectMap::PendingWord(void* placeholder) {
  const auto word = reinterpret_cast<std::uintptr_t>(placeholder);
#ifndef NDEBUG
  if ((word & ~kAddressMask) != 0) {
    TraceAssertionError(__FILE__, "a placeholder address beyond 47 bits", __LINE__);
  }
#endif
  return word & kAddressMask;
}

std::uint64_t ResidentObjectMap::LookUpClass(const IPersistable::Table* table) {
  const auto [it, added] = classIndex_.try_emplace(table, classes_.size());
  if (added) {
    if (classes_.size() > (std::uint64_t{1} << (64 - kClassShift)) - 1) {
      classIndex_.erase(it);
      throw NorvSystemException("ROT: more object classes than a resident table can tell apart");
    }
    classes_.push_back(Class{table});
  }
  lastClass_ = it->second;
  return lastClass_;
}

std::uint64_t ResidentObjectMap::ResidentWord(ptr<IPersistable> p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p.object());
  if ((address & ~kAddressMask) != 0) {
    throw NorvSystemException("ROT: an object address does not fit in 47 bits");
  }
  const std::uint32_t flags =
      p.table()->GetSysState(p.object()).flags.load(std::memory_order_relaxed);
  const std::uint64_t deleted = (flags & kObjFlagPermanentlyDeleted) != 0 ? kDeletedBit : 0;
  return (ClassIndex(p.table()) << kClassShift) | deleted | address;
}

std::uint64_t ResidentObjectMap::ResidentWord(const ResidentObjectMap& source, const Slot& from) {
  const Class& c = source.classes_[from.word >> kClassShift];
  return (ClassIndex(c.table) << kClassShift) | (from.word & (kDeletedBit | kAddressMask));
}

bool ResidentObjectMap::Erase(OID oid) {
  Slot* found = Find(oid);
  if (found == nullptr) return false;
  // Backward shift: each later entry of the run moves into the hole when the hole lies between
  // its home and its slot, so that every entry stays reachable from its home without tombstones.
  std::size_t hole = static_cast<std::size_t>(found - slots_);
  for (std::size_t j = (hole + 1) & mask_; slots_[j].oid != 0; j = (j + 1) & mask_) {
    const std::size_t home = Home(slots_[j].oid);
    if (((j - home) & mask_) >= ((j - hole) & mask_)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{0, 0};
  --size_;
  return true;
}

void ResidentObjectMap::Reserve(std::size_t n) {
  const std::size_t c = CapacityFor(n);
  if (c > capacity_) Rehash(c);
}

ResidentObjectMap::~ResidentObjectMap() { FreeSlots(slots_, capacity_); }

void ResidentObjectMap::Clear() {
  FreeSlots(slots_, capacity_);
  slots_ = nullptr;
  capacity_ = 0;
  mask_ = 0;
  shift_ = 64;
  size_ = 0;
}

// The entries are placed anew in the grown table itself. A slot is "placed" once it holds an
// entry in its new place. An entry probes from its new home past placed slots only: an empty
// slot takes it; a slot still holding an unplaced entry takes it too, and that entry is placed
// next, from its own home. So the probe run of every placed entry consists of placed slots, and
// those are never emptied again: when the pass ends, every entry is reachable from its home as
// linear probing requires, and no slot was visited for nothing more than a few times.
void ResidentObjectMap::Rehash(std::size_t newCapacity) {
  const std::size_t oldCapacity = capacity_;
  std::vector<std::uint64_t> placed((newCapacity + 63) / 64);  // before anything changes
  slots_ = GrowSlots(slots_, oldCapacity, newCapacity);
  capacity_ = newCapacity;
  mask_ = newCapacity - 1;
  shift_ = 64;
  for (std::size_t c = newCapacity; c > 1; c /= 2) --shift_;
  auto isPlaced = [&](std::size_t i) { return ((placed[i / 64] >> (i % 64)) & 1) != 0; };
  auto place = [&](std::size_t i) { placed[i / 64] |= std::uint64_t{1} << (i % 64); };
  for (std::size_t i = 0; i < oldCapacity; ++i) {
    if (slots_[i].oid == 0 || isPlaced(i)) continue;
    Slot moving = slots_[i];
    slots_[i] = Slot{0, 0};
    for (;;) {
      std::size_t j = Home(moving.oid);
      while (slots_[j].oid != 0 && isPlaced(j)) j = (j + 1) & mask_;
      place(j);
      if (slots_[j].oid == 0) {
        slots_[j] = moving;
        break;
      }
      std::swap(slots_[j], moving);  // the unplaced entry there goes next
    }
  }
}

}  // namespace norv
