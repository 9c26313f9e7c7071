// The object runtime on its own: two application classes built with the object mixins, a space
// with roots and a collector, mutations reported to callbacks, eviction under a memory budget,
// and a dependent computation that learns of a change.
#include <cstdio>

#include "zoObject/cspace.h"
#include "zoObject/cspace_lock.h"
#include "zoObject/dg_node.h"
#include "zoObject/mutation.h"
#include "zoObject/object_mixin.h"
#include "zoObject/operation_callbacks.h"
#include "zoObject/reflected_class.h"
#include "zoUtils/archive.h"
#include "zoUtils/input_archive.h"
#include "zoUtils/vector_of_byte.h"
#include "zoUtils/vector_output_stream.h"

namespace example {

using namespace norv;

// A persistent reference laid out as the store's: OID, then the cached pointer.
struct Ref {
  uint64_t oid = 0;
  mutable ptr<IPersistable> cached;

  // Transient targets are ordinary references; persistent ones may be evicted.
  void Visit(IObjectVisitor& v) const {
    if (!cached) return;
    if (oid == 0) {
      v.VisitObject(cached);
    } else {
      v.VisitPersistentRef(cached);
    }
  }
};

class Customer : public PersistableObject<Customer> {
  NORV_REFLECTED_CLASS(Customer, "example::Customer")

  void Serialise(Archive& ar) const {
    ar.WriteFixed32(static_cast<uint32_t>(name.size()));
    ar.WriteBytes(name.data(), name.size());
    ar.WriteFixed64(static_cast<uint64_t>(balance));
  }
  void Deserialise(InputArchive& ar) {
    name.resize(ar.ReadFixed32());
    ar.ReadBytes(name.data(), name.size());
    balance = static_cast<int64_t>(ar.ReadFixed64());
  }
  void VisitPrefs(IPrefVisitor&) const {}  // holds no persistent references

  xstring name;
  int64_t balance = 0;
};

class Invoice : public PersistableObject<Invoice> {
  NORV_REFLECTED_CLASS(Invoice, "example::Invoice")

  void Serialise(Archive& ar) const {
    ar.WriteFixed32(number);
    ar.WriteFixed64(customer.oid);
    ar.WriteFixed32(static_cast<uint32_t>(lines.size()));
    for (int64_t l : lines) ar.WriteFixed64(static_cast<uint64_t>(l));
  }
  void Deserialise(InputArchive& ar) {
    number = ar.ReadFixed32();
    customer = Ref{ar.ReadFixed64(), nullptr};
    lines.resize(ar.ReadFixed32());
    for (int64_t& l : lines) l = static_cast<int64_t>(ar.ReadFixed64());
  }
  void VisitPrefs(IPrefVisitor&) const {}  // the store's pref<T> would be visited here
  void VisitObjects(IObjectVisitor& v) const { customer.Visit(v); }
  void OnCreate(bool local) { std::printf("  Invoice %u created (local=%d)\n", number, local); }

  uint32_t number = 0;
  Ref customer;
  xvector<int64_t> lines;
};

// Prints what a persistence library would hear.
class PrintingCallbacks : public IOperationCallBacks {
 public:
  void OnBeginTransaction(CSpace*) override { std::printf("  callback: begin transaction\n"); }
  void OnEndTransaction(CSpace*) override { std::printf("  callback: end transaction\n"); }
  void OnBeforeAssignValue(const AssignValue_params&) override {
    std::printf("  callback: before assigning a field\n");
  }
  void OnAssignPref(const AssignPref_params& p) override {
    std::printf("  callback: assigning a persistent reference\n");
    IOperationCallBacks::OnAssignPref(p);  // performs the assignment
  }
  void OnCreateIntoVector(const CreateIntoVector_params& p) override {
    std::printf("  callback: %zu element(s) added to a vector\n", p.count);
  }
};

void OnCollected(ptr<IPersistable> p) {
  std::printf("  collected %s\n", p.table()->GetReflectedClass(p.object()).GetName().c_str());
}

int Main() {
  // A class registers itself on first use; one that will be looked up by name (as a store
  // does when it reads objects back) is registered up front.
  Customer::Class();
  Invoice::Class();

  CSpace* cs = CreateCSpace(-2, GCThreadFn{});
  SetThreadCSpace(cs);
  PrintingCallbacks callbacks;
  SetOperationCallBacks(&callbacks);
  SetPersistableCollectHook(&OnCollected);

  std::printf("1. Building objects in a transaction\n");
  Invoice* invoice = nullptr;
  Customer* customer = nullptr;
  {
    CSpaceTransaction txn(cs);
    invoice = Invoice::New(nullptr);
    AddGcRoot(invoice->AsIObject());
    customer = Customer::New(nullptr);
    customer->name = "Ada";
    AssignValue(invoice->AsIObject(), invoice->number, 17u);
    AssignPref(invoice->AsIObject(), invoice->customer, Ref{0, customer->AsIPersistable()});
    PushBackIntoVector(invoice->AsIObject(), invoice->lines, int64_t{1200});
    invoice->AsIPersistable().table()->OnCreate(invoice, true);
  }
  SetOperationCallBacks(nullptr);

  std::printf("2. Reflection: a customer created by class name\n");
  const ReflectedClass& cls = FindReflectedClass("example::Customer");
  ptr<IPersistable> copy = qicast<IPersistable>(cls.CreateInstance());
  VectorOfByte bytes;
  {
    VectorOutputStream out(bytes);
    Archive ar(&out);
    customer->AsIPersistable().table()->Serialise(customer, ar);
  }
  InputArchive in(bytes.data(), bytes.size());
  copy.table()->Deserialise(copy.object(), in);
  RegisterGcObject(copy);
  std::printf("  %s copy named %s\n", cls.GetName().c_str(), copy.As<Customer>()->name.c_str());

  std::printf("3. Collection: the unreferenced copy goes\n");
  SynchronousGc(cs);
  std::printf("  %zu objects left\n", GetNumObjects(cs));

  std::printf("4. Eviction: a clean, untouched persistent customer over budget\n");
  customer->AsIPersistable().table()->GetPersistObjState(customer).oid = 5;
  invoice->customer.oid = 5;
  SetEvictableObjectSizeInBytes(customer->AsIObject(), 64);
  SetMemoryBudgetInBytes(cs, 0);
  SynchronousGc(cs);
  std::printf("  cached pointer %s, OID %llu kept, %zu object left\n",
              invoice->customer.cached ? "kept" : "cleared",
              static_cast<unsigned long long>(invoice->customer.oid), GetNumObjects(cs));

  std::printf("5. A computation that depends on a field\n");
  {
    ScopedCSpaceLock lock(cs, CSLM_WRITE);
    DGComputation total([&] { DataSourceReadBarrier(&invoice->lines); },
                        [] { std::printf("  invalidated: the lines changed\n"); });
    total.Run();
    invoice->lines.push_back(300);
    DataSourceChanged(&invoice->lines);
    std::printf("  re-ran: %d\n", total.RunIfInvalid());
  }

  RemoveGcRoot(invoice->AsIObject());
  SetThreadCSpace(nullptr);
  Destroy(cs);
  SetPersistableCollectHook(nullptr);
  return 0;
}

}  // namespace example

int main() { return example::Main(); }
