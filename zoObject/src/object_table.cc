// The registry of IObject tables behind the entries of every space's object table.
#include "object_table.h"

#include <atomic>
#include <unordered_map>

#include "zoUtils/mutex.h"
#include "zoUtils/norv_system_exception.h"

namespace norv {

namespace {

struct Registry {
  Mutex mu;  // a leaf: held only inside TableIndex
  std::unordered_map<const IObject::Table*, std::uint64_t> index NORV_GUARDED_BY(mu);
  std::uint64_t next NORV_GUARDED_BY(mu) = 1;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // never destroyed: spaces may outlive static destructors
  return *r;
}

}  // namespace

std::atomic<const IObject::Table*> ObjectTable::tables_[ObjectTable::kMaxTables];

std::uint64_t ObjectTable::TableIndex(const IObject::Table* table) {
  Registry& r = TheRegistry();
  MutexLock lock(r.mu);
  auto it = r.index.find(table);
  if (it != r.index.end()) return it->second;
  if (r.next == kMaxTables) {
    throw NorvSystemException("RegisterGcObject: more than 65535 object tables in the process");
  }
  const std::uint64_t i = r.next;
  r.index.emplace(table, i);  // may throw std::bad_alloc: nothing handed out then
  tables_[i].store(table, std::memory_order_release);
  ++r.next;
  return i;
}

void ObjectTable::ThrowAddressTooHigh() {
  throw NorvSystemException("RegisterGcObject: the object's address does not fit in 48 bits");
}

}  // namespace norv
