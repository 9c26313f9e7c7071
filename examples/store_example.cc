// The store as far as it is built: create a store file, store an application object under an
// OID, close the store, reopen it and load the object back by its OID.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "zoObject/object_mixin.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/store_exceptions.h"

namespace example {

using namespace norv;

// An application class: its fields and how they are written and read.
class Customer : public PersistableObject<Customer> {
  NORV_REFLECTED_CLASS(Customer, "example::Customer")

  void Serialise(Archive& ar) const {
    ar.WriteFixed32(static_cast<uint32_t>(name.size()));
    ar.WriteBytes(name.data(), name.size());
    ar.WriteFixed64(static_cast<uint64_t>(balance));
  }
  void Deserialise(InputArchive& ar) {
    const uint32_t n = ar.ReadFixed32();
    ar.Require(n);  // a damaged length must not make us allocate gigabytes
    name.resize(n);
    ar.ReadBytes(name.data(), n);
    balance = static_cast<int64_t>(ar.ReadFixed64());
  }
  void VisitPrefs(IPrefVisitor&) const {}

  xstring name;
  int64_t balance = 0;
};

PersistStore* Open(const std::string& path, EOpenMode mode) {
  PersistStoreSettings settings;
  settings.SetstartObjectDeletion(false);  // no background writer in this example
  return OpenPersistStore(path.c_str(), mode, settings);
}

int Run() {
  Customer::Class();  // registers the class, so that stored objects of it can be built again
  const std::string path = "/tmp/zoPersistStore_example_" + std::to_string(getpid()) + ".lss";
  CSpace* cs = CreateCSpace(-2, GCThreadFn{});
  SetThreadCSpace(cs);

  PersistStore* store = Open(path, OM_CREATE_ALWAYS);
  std::printf("created store %s (new: %s, OID high word %u)\n", path.c_str(),
              store->CreatedNew() ? "yes" : "no", store->GetOidHighForOidAllocations());
  Customer* ada = Customer::New(cs);
  ada->name = "Ada";
  ada->balance = 1200;
  const OID oid = store->AllocateOid(store->GetOidHighForOidAllocations());
  ILssTransaction* txn = store->GetLss()->OpenTransaction();
  ICloseableOutputStream* out = txn->WriteSerialElement(oid.AsSeid());
  {
    Archive ar(out);
    store->DynCreateSerialise(ar, ada->AsIPersistable());
  }
  out->Close();
  store->WriteRootObjectIfDirty(*txn);  // the new class id goes into the root record
  txn->Close();
  std::printf("stored customer %s (balance %lld) as OID (%u,%u), %lld bytes\n", ada->name.c_str(),
              static_cast<long long>(ada->balance), oid.GetHigh(), oid.GetLow(),
              static_cast<long long>(MeasurePersistableObjectSize(ada->AsIPersistable())));
  store->Close();

  store = Open(path, OM_OPEN_EXISTING);
  ptr<IPersistable> back = store->AlwaysLoadPOGivenOid(oid);
  const Customer* c = back.As<Customer>();
  std::printf("reopened: OID (%u,%u) is a %s named %s with balance %lld\n", oid.GetHigh(),
              oid.GetLow(), back.table()->GetReflectedClass(back.object()).GetName().c_str(),
              c->name.c_str(), static_cast<long long>(c->balance));
  try {
    store->AlwaysLoadPOGivenOid(OID(999, oid.GetHigh()));
  } catch (const DerefDanglingOidException& e) {
    std::printf("an OID that was never stored: %s\n", e.what());
  }
  store->Close();
  SetThreadCSpace(nullptr);
  Destroy(cs);
  unlink(path.c_str());
  return 0;
}

}  // namespace example

int main() {
  try {
    return example::Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
