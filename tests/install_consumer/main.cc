// Stores a named root of a class of its own, reopens the store and reads it back. Exit status
// 0 when the value came back.
#include <cstdio>
#include <string>

#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"

namespace app {

class Counter : public norv::PersistableObject<Counter> {
  NORV_REFLECTED_CLASS(Counter, "app::Counter")

 public:
  // Writes a fixed 8 bytes, which Deserialise reads back in the same order.
  void Serialise(norv::Archive& ar) const { ar.WriteFixed64(value); }
  void Deserialise(norv::InputArchive& ar) { value = ar.ReadFixed64(); }
  void VisitPrefs(norv::IPrefVisitor&) const {}
  std::uint64_t value = 0;
};

}  // namespace app

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* path = argv[1];
  // Called for its effect; the result is unused.
  app::Counter::Class();
  // Removes any earlier file so that round 0 can create a new store.
  std::remove(path);
  // Round 0 creates the store and the PSpace and adds the root. Round 1 reopens both and checks
  // the value came back, returning 1 when it is not 42.
  for (int round = 0; round < 2; ++round) {
    norv::PersistStoreSettings settings;
    norv::PersistStore* store =
        norv::OpenPersistStore(path, round == 0 ? norv::OM_CREATE_NEW : norv::OM_OPEN_EXISTING,
                               settings);
    norv::PSpace* ps =
        store->OpenPSpace("main", round == 0 ? norv::OM_CREATE_NEW : norv::OM_OPEN_EXISTING);
    {
      // The thread PSpace and the write lock live in a scope that ends before store->Close.
      norv::DeclareThreadPSpace context(ps);
      norv::CSpaceLock lock(ps->GetCSpace(), norv::CSLM_WRITE);
      if (round == 0) {
        app::Counter* c = app::Counter::New(nullptr);
        c->value = 42;
        ps->AddRoot("counter", c->AsIPersistable());
      } else {
        app::Counter* c = ps->GetRoot("counter").As<app::Counter>();
        std::printf("counter = %llu\n", static_cast<unsigned long long>(c->value));
        if (c->value != 42) return 1;
      }
    }
    store->Close();
  }
  return 0;
}
