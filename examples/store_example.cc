// The typical road: create a store, open a PSpace in a store transaction, bootstrap a root
// object, hang a list of customers off it through persistent references, let the writer store
// them, close. Then reopen the store, find the root by name and walk the list back.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "zoObject/field_changes.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/residency/cref.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/persist_store_txn.h"
#include "zoPersistStore/store/thread_context.h"

namespace example {

using namespace norv;

// An application class: its fields and one declaration of them. The declaration gives the
// store its stored form (which a later version of the class with fields added, removed or
// renamed still reads), the references it follows (VisitPrefs, VisitObjects) and the fields by
// name for PrintInstance.
class Customer : public PersistableObject<Customer> {
  NORV_REFLECTED_CLASS(Customer, "example::Customer")
  NORV_FIELDS(name, balance, next)

  xstring name;
  int64_t balance = 0;
  cref<Customer> next;  // the next customer of the list
};

// The root of the PSpace: the head of the list.
class CustomerList : public PersistableObject<CustomerList> {
  NORV_REFLECTED_CLASS(CustomerList, "example::CustomerList")
  NORV_FIELDS(first)

  cref<Customer> first;
};

std::string OidText(uint64_t oid) {
  StringStream os;
  os << OID::FromValue(oid);
  return std::string(os.str().c_str());
}

PersistStore* Open(const std::string& path, EOpenMode mode) {
  PersistStoreSettings settings;  // the writer thread runs: changes reach the file by themselves
  return OpenPersistStore(path.c_str(), mode, settings);
}

void FirstRun(const std::string& path) {
  PersistStore* store = Open(path, OM_CREATE_NEW);
  std::printf("created the store %s\n", path.c_str());
  PSpace* ps = nullptr;
  {
    // A store transaction: opening the PSpace through it locks it until Close.
    PersistStoreTxn* txn = store->OpenTxn(nullptr, 0);
    ps = txn->OpenPSpace("customers", OM_CREATE_NEW);
    DeclareThreadPSpace current(ps);
    auto* list = static_cast<CustomerList*>(BootstrapPSpaceRoot(CustomerList::Class(), "list"));
    const char* names[] = {"Ada", "Brian", "Chen"};
    for (int i = 2; i >= 0; --i) {
      Customer* c = Customer::New(ps->GetCSpace());
      c->name = names[i];
      c->balance = 100 * (i + 1);
      c->next = list->first;
      // Assigning through the runtime's mutation API makes the new customer persistent (with
      // an OID near its owner's) and marks the list dirty: no storage code.
      Set(list, &CustomerList::first, c);
      std::printf("  added %s (balance %lld) as OID %s\n", c->name.c_str(),
                  static_cast<long long>(c->balance), OidText(c->GetOid()).c_str());
    }
    txn->Close();
  }
  // Closing the PSpace writes what the writer has not written yet.
  ps->Close();
  std::printf("closed: %lld objects stored\n",
              static_cast<long long>(store->GetNumPersistableObjects()));
  store->Close();
}

void SecondRun(const std::string& path) {
  PersistStore* store = Open(path, OM_OPEN_EXISTING);
  std::printf("reopened the store: %zu PSpace(s)\n", store->GetNumPSpaces());
  PSpace* ps = OpenPSpace(store, "customers", OM_OPEN_EXISTING, nullptr);
  {
    DeclareThreadPSpace current(ps);
    CSpaceLock lock(ps->GetCSpace(), CSLM_WRITE);
    auto* list = ps->GetRoot("list").As<CustomerList>();
    // Each dereference of a reference that is not resident loads the object from the file.
    for (Customer* c = list->first.Get(); c != nullptr; c = c->next.Get()) {
      std::printf("  %s has balance %lld\n", c->name.c_str(), static_cast<long long>(c->balance));
    }
  }
  ps->Close();
  store->Close();
}

}  // namespace example

// store_example [FILE]: without FILE the store goes to a scratch directory and is removed at
// the end; with FILE (which must not exist) it is created there and kept, for instance for
// `zo-store verify --all FILE`, which reads the customers without this program's classes.
int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: store_example [FILE]\n");
    return 2;
  }
  char dir[] = "/tmp/store_example_XXXXXX";
  const bool keep = argc == 2;
  if (!keep && mkdtemp(dir) == nullptr) return 1;
  const std::string path = keep ? std::string(argv[1]) : std::string(dir) + "/customers.lss";
  try {
    example::FirstRun(path);
    example::SecondRun(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  if (keep) return 0;
  unlink(path.c_str());
  rmdir(dir);
  return 0;
}
