#pragma once
// A store with one PSpace for the tests of persistent spaces, binding and writing, and a small
// persistable class that links to others.

#include <gtest/gtest.h>

#include <string>

#include "store/store_test_util.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/residency/cref.h"
#include "zoPersistStore/residency/pref.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv::test {

// A value and up to two links: `next` to another Node, `other` to any persistable object.
class Node : public PersistableObject<Node> {
  NORV_REFLECTED_CLASS(Node, "test::Node")

  void Serialise(Archive& ar) const {
    ar.WriteFixed64(static_cast<std::uint64_t>(value));
    ar << next << other;
  }
  void Deserialise(InputArchive& ar) {
    value = static_cast<std::int64_t>(ar.ReadFixed64());
    ar >> next >> other;
  }
  void VisitPrefs(IPrefVisitor& v) const { v << next << other; }
  void VisitObjects(IObjectVisitor& v) const { v << next << other; }

  std::int64_t value = 0;
  cref<Node> next;
  pref<IPersistable> other;
};

// A persistable class without state or references.
class Other : public PersistableObject<Other> {
  NORV_REFLECTED_CLASS(Other, "test::Other")
  void Serialise(Archive&) const {}
  void Deserialise(InputArchive&) {}
  void VisitPrefs(IPrefVisitor&) const {}
};

// Opens (or creates) the store file `path` without the writer thread.
inline PersistStore* OpenStore(const std::string& path, EOpenMode mode, bool startWriter = false) {
  Node::Class();
  PersistStoreSettings settings;
  settings.SetstartObjectDeletion(startWriter);
  return OpenPersistStore(path.c_str(), mode, settings);
}

// A new Node in the thread's current space.
inline Node* NewNode(std::int64_t value, Node* next = nullptr) {
  Node* n = Node::New(nullptr);
  n->value = value;
  n->next = next;
  return n;
}

// Holds the PSpace's lock with the PSpace current, as application code does.
class InPSpace {
 public:
  explicit InPSpace(PSpace* ps) : context_(ps), lock_(ps->GetCSpace(), CSLM_WRITE) {}

 private:
  DeclareThreadPSpace context_;
  CSpaceLock lock_;
};

}  // namespace norv::test
