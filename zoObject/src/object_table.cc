// The registry of IObject tables behind the entries of every space's object table.
#include "object_table.h"

#include <atomic>
#include <cstddef>

#include "zoUtils/mutex.h"
#include "zoUtils/norv_system_exception.h"

namespace norv {

namespace {

// Table -> index, for lookups without a lock: open addressing over twice as many slots as there
// can be tables (so at most half full), insert-only. A slot is filled under the registry's
// mutex, its index before its key (release); a reader that sees the key (acquire) sees the
// index. Keys never change once set, so a probe that meets an empty slot knows the table was
// not entered when it looked, and takes the mutex to enter it. 2 MiB of zeroed static memory, of
// which only the pages of the slots in use are touched.
constexpr std::size_t kSlotBits = 17;  // twice kMaxTables slots
constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

struct IndexSlot {
  std::atomic<const IObject::Table*> table{nullptr};
  std::atomic<std::uint32_t> index{0};
};
IndexSlot gSlots[kSlots];

std::size_t HomeOf(const IObject::Table* table) {
  const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(table));
  return static_cast<std::size_t>(((key >> 3) * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
}

// The slot of `table`, or the empty slot where it would go.
IndexSlot& Probe(const IObject::Table* table) {
  for (std::size_t i = HomeOf(table);; i = (i + 1) & (kSlots - 1)) {
    const IObject::Table* held = gSlots[i].table.load(std::memory_order_acquire);
    if (held == table || held == nullptr) return gSlots[i];
  }
}

struct Registry {
  Mutex mu;  // a leaf: held only inside TableIndex, to enter a table
  std::uint64_t next NORV_GUARDED_BY(mu) = 1;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // never destroyed: spaces may outlive static destructors
  return *r;
}

}  // namespace

std::atomic<const IObject::Table*> ObjectTable::tables_[ObjectTable::kMaxTables];

std::uint64_t ObjectTable::TableIndex(const IObject::Table* table) {
  IndexSlot* slot = &Probe(table);
  if (slot->table.load(std::memory_order_acquire) == table) {
    return slot->index.load(std::memory_order_relaxed);
  }
  Registry& r = TheRegistry();
  MutexLock lock(r.mu);
  slot = &Probe(table);  // entered meanwhile, or the slot moved on by another entry
  if (slot->table.load(std::memory_order_relaxed) == table) {
    return slot->index.load(std::memory_order_relaxed);
  }
  if (r.next == kMaxTables) {
    throw NorvSystemException("RegisterGcObject: more than 65535 object tables in the process");
  }
  const std::uint64_t i = r.next++;
  tables_[i].store(table, std::memory_order_release);
  slot->index.store(static_cast<std::uint32_t>(i), std::memory_order_relaxed);
  slot->table.store(table, std::memory_order_release);
  return i;
}

}  // namespace norv
