#include "residency/resident_object_map.h"

#include <sys/mman.h>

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
  ++removals_;
  return true;
}

void ResidentObjectMap::Reserve(std::size_t n) {
  const std::size_t c = CapacityFor(n);
  if (c > capacity_) Rehash(c);
}

ResidentObjectMap::~ResidentObjectMap() { FreeSlots(slots_, capacity_); }

void ResidentObjectMap::Clear() {
  removals_ += size_;
  FreeSlots(slots_, capacity_);
  slots_ = nullptr;
  capacity_ = 0;
  mask_ = 0;
  shift_ = 64;
  size_ = 0;
}

void ResidentObjectMap::Rehash(std::size_t newCapacity) {
  Slot* const old = slots_;
  const std::size_t oldCapacity = capacity_;
  slots_ = AllocateSlots(newCapacity);
  capacity_ = newCapacity;
  mask_ = newCapacity - 1;
  shift_ = 64;
  for (std::size_t c = newCapacity; c > 1; c /= 2) --shift_;
  for (std::size_t i = 0; i < oldCapacity; ++i) {
    const Slot& s = old[i];
    if (s.oid == 0) continue;
    std::size_t j = Home(s.oid);
    while (slots_[j].oid != 0) j = (j + 1) & mask_;
    slots_[j] = s;
  }
  FreeSlots(old, oldCapacity);
}

}  // namespace norv
