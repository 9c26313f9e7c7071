#pragma once
// A store whose PSpace holds trees of Branch objects, for the tests of permanent deletion.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "deletion/deletion_queue.h"
#include "deletion/live_object_set.h"
#include "pspace/pspace_test_util.h"
#include "writer/dos_writer.h"

namespace norv::test {

// A value and two owning references; `subTree` makes the object represent a sub-tree of its
// own (as the library's container nodes do).
class Branch : public PersistableObject<Branch> {
  NORV_REFLECTED_CLASS(Branch, "test::Branch")

  void Serialise(Archive& ar) const {
    ar.WriteFixed64(static_cast<std::uint64_t>(value));
    ar.WriteFixed64(subTree ? 1 : 0);
    ar << a << b;
  }
  void Deserialise(InputArchive& ar) {
    value = static_cast<std::int64_t>(ar.ReadFixed64());
    subTree = ar.ReadFixed64() != 0;
    ar >> a >> b;
  }
  void VisitPrefs(IPrefVisitor& v) const { v << a << b; }
  void VisitObjects(IObjectVisitor& v) const { v << a << b; }
  bool RepresentsSubTree() const { return subTree; }

  std::int64_t value = 0;
  bool subTree = false;
  pref<IPersistable> a;
  pref<IPersistable> b;
};

inline Branch* NewBranch(std::int64_t value, bool subTree = false) {
  Branch* n = Branch::New(nullptr);
  n->value = value;
  n->subTree = subTree;
  return n;
}

inline pref<IPersistable> Ref(Branch* n) {
  pref<IPersistable> r;
  if (n != nullptr) r.Set(n->AsIPersistable());
  return r;
}

inline Branch* AsBranch(ptr<IPersistable> p) {
  return p ? static_cast<Branch*>(p.object()) : nullptr;
}

// A transient complete binary tree of n nodes with values first, first + 1, ... (breadth
// first); null for n = 0.
inline Branch* NewTree(std::int64_t n, std::int64_t first = 0, bool subTree = false) {
  std::vector<Branch*> nodes;
  nodes.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) nodes.push_back(NewBranch(first + i, subTree));
  for (std::int64_t i = 0; i < n; ++i) {
    if (2 * i + 1 < n) nodes[i]->a = Ref(nodes[2 * i + 1]);
    if (2 * i + 2 < n) nodes[i]->b = Ref(nodes[2 * i + 2]);
  }
  return n == 0 ? nullptr : nodes[0];
}

// A transient chain of n nodes linked through `a`.
inline Branch* NewChain(std::int64_t n, std::int64_t first = 0, bool subTree = false) {
  Branch* head = nullptr;
  for (std::int64_t i = n - 1; i >= 0; --i) {
    Branch* node = NewBranch(first + i, subTree);
    node->a = Ref(head);
    head = node;
  }
  return head;
}

// The OIDs reachable from `p` (p included, each once), bound in the thread's current PSpace.
inline std::vector<OID> OidsUnder(ptr<IPersistable> p) {
  std::vector<OID> out;
  std::vector<Branch*> work{AsBranch(p)};
  while (!work.empty()) {
    Branch* n = work.back();
    work.pop_back();
    if (n == nullptr) continue;
    out.push_back(OID::FromValue(n->GetOid()));
    work.push_back(AsBranch(n->a.Get()));
    work.push_back(AsBranch(n->b.Get()));
  }
  return out;
}

inline bool Stored(PersistStore* store, OID oid) {
  IContiguousSerialElement* e = store->GetLss()->OpenSerialElement(oid.AsSeid());
  if (e == nullptr) return false;
  e->Close();
  return true;
}

// Runs deletion batches until the deletion list is empty; returns their number.
inline int RunAllBatches(PersistStore* store) {
  int n = 0;
  while (store->GetDosWriter().DeleteSomeObjects()) ++n;
  return n;
}

// Objects in the store file once `ps`'s pending changes are written.
inline std::int64_t StoredObjects(PersistStore* store, PSpace* ps) {
  ps->WriteDirtyObjectsToLss(false);
  return store->GetNumPersistableObjects();
}

inline PersistStore* OpenBranchStore(const std::string& path, EOpenMode mode,
                                     bool startWriter = false) {
  Branch::Class();
  return OpenStore(path, mode, startWriter);
}

// A new store with PSpace "p" whose named root "root" is a Branch (root_). Public: tests hand
// it to the helpers they define.
class BranchStoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    path_ = dir_.File("s.lss");
    store_ = OpenBranchStore(path_, OM_CREATE_NEW);
    ps_ = store_->OpenPSpace("p", OM_CREATE_NEW);
    InPSpace in(ps_);
    root_ = NewBranch(-1);
    ps_->AddRoot("root", root_->AsIPersistable());
  }
  void TearDown() override {
    if (store_ != nullptr) store_->Close();
  }
  void Reopen() {
    if (store_ != nullptr) store_->Close();
    store_ = OpenBranchStore(path_, OM_OPEN_EXISTING);
    ps_ = store_->OpenPSpace("p", OM_OPEN_EXISTING);
    InPSpace in(ps_);
    root_ = AsBranch(ps_->GetRoot("root"));
  }
  // Assigns `to` (null drops) to owner->a or ->b through the runtime, as an application does.
  void SetA(Branch* owner, Branch* to) { AssignPref(owner->AsIObject(), owner->a, Ref(to)); }
  void SetB(Branch* owner, Branch* to) { AssignPref(owner->AsIObject(), owner->b, Ref(to)); }
  std::uint64_t Deleted() const { return store_->GetDosWriter().GetNumObjectsDeleted(); }

  TempDir dir_;
  std::string path_;
  PersistStore* store_ = nullptr;
  PSpace* ps_ = nullptr;
  Branch* root_ = nullptr;
};

}  // namespace norv::test
