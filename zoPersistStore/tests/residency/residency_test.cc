// Binding through the resident object table, eviction and reloading, concurrent binders, and
// the persistent reference's values, printing and refusals.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "pspace/pspace_test_util.h"
#include "residency/eviction_walk.h"
#include "residency/rot.h"
#include "writer/dos_writer.h"
#include "zoPersistStore/store/store_exceptions.h"

namespace norv {
namespace {

using test::InPSpace;
using test::NewNode;
using test::Node;
using test::OpenStore;
using test::Other;
using test::TempDir;

class Plain : public ReflectedObject<Plain> {
  NORV_REFLECTED_CLASS(Plain, "test::ResidencyPlain")
};

class ResidencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("s.lss");
    store_ = OpenStore(path_, OM_CREATE_NEW);
    ps_ = store_->OpenPSpace("p", OM_CREATE_NEW);
  }
  void TearDown() override {
    if (ps_ != nullptr) ps_->Close();
    store_->Close();
  }
  // Writes `n` Nodes with values 0..n-1 and returns their OIDs.
  std::vector<OID> WriteNodes(int n) {
    std::vector<OID> oids;
    {
      InPSpace in(ps_);
      Node* root = NewNode(-1);
      ps_->AddRoot("root", root->AsIPersistable());
      for (int i = 0; i < n; ++i) {
        Node* node = NewNode(i);
        ps_->MakeObjectPersist(node->AsIPersistable(), false);
        oids.push_back(OID::FromValue(node->GetOid()));
      }
    }
    ps_->WriteDirtyObjectsToLss(false);
    return oids;
  }
  void ReopenPSpace() {
    ps_->Close();
    ps_ = store_->OpenPSpace("p", OM_OPEN_EXISTING);
  }

  TempDir dir_;
  std::string path_;
  PersistStore* store_ = nullptr;
  PSpace* ps_ = nullptr;
};

TEST_F(ResidencyTest, BindingLoadsOnceAndReloadsAfterCollection) {
  const std::vector<OID> oids = WriteNodes(3);
  ReopenPSpace();
  InPSpace in(ps_);
  EXPECT_EQ(ps_->BindObjectIfMemoryResident(oids[1]), nullptr);
  ptr<IPersistable> a = ps_->BindObject(oids[1]);
  EXPECT_EQ(a.As<Node>()->value, 1);
  EXPECT_EQ(ps_->BindObject(oids[1]), a);
  EXPECT_EQ(ps_->BindObjectIfMemoryResident(oids[1]), a);

  const OID absent(12345, ps_->GetOidHighForOidAllocations());
  const std::size_t resident = ps_->GetRot().GetNumResidentObjects();
  EXPECT_EQ(ps_->GetRot().FindOrLoadResidentObject(absent), nullptr);
  EXPECT_EQ(ps_->GetRot().GetNumResidentObjects(), resident);
  EXPECT_EQ(ps_->TryBindObject(absent), nullptr);
  EXPECT_THROW(ps_->BindObject(absent), DerefDanglingOidException);

  // Nothing references the bound object: the collector frees it and its entry goes.
  SynchronousGc(ps_->GetCSpace());
  EXPECT_EQ(ps_->BindObjectIfMemoryResident(oids[1]), nullptr);
  ptr<IPersistable> b = ps_->BindObject(oids[1]);
  EXPECT_EQ(b.As<Node>()->value, 1);

  // A reference whose cached pointer is cleared binds again on the next dereference.
  cref<Node> r;
  r.SetOid(oids[2]);
  EXPECT_EQ(r.GetInMemory(), nullptr);
  EXPECT_EQ(r->value, 2);
  r.ClearPtrOnly();
  EXPECT_EQ(r.Get()->value, 2);
}

TEST_F(ResidencyTest, MakeMemoryResidentLoadsWithoutThePSpaceLock) {
  const std::vector<OID> oids = WriteNodes(2);
  ReopenPSpace();
  {
    DeclareThreadPSpace context(ps_);
    ps_->MakeMemoryResident(oids[0]);
    ps_->MakeMemoryResident(oids[0]);  // resident already: no second copy
  }
  InPSpace in(ps_);
  ptr<IPersistable> p = ps_->BindObjectIfMemoryResident(oids[0]);
  ASSERT_TRUE(p);
  EXPECT_EQ(GetAssociatedPSpace(p), ps_);
  EXPECT_EQ(p.As<Node>()->value, 0);
}

// Runs `hook` (once) in the middle of its Deserialise: after its record was read, before the
// object is installed.
class Hooked : public PersistableObject<Hooked> {
  NORV_REFLECTED_CLASS(Hooked, "test::ResidencyHooked")

 public:
  void Serialise(Archive& ar) const { ar.WriteFixed64(static_cast<std::uint64_t>(value)); }
  void Deserialise(InputArchive& ar) {
    value = static_cast<std::int64_t>(ar.ReadFixed64());
    if (std::function<void()> h = std::exchange(hook, nullptr)) h();
  }
  void VisitPrefs(IPrefVisitor&) const {}

  std::int64_t value = 0;
  static inline std::function<void()> hook;
};

// MakeMemoryResident reads without the PSpace's lock. What other threads do meanwhile under the
// lock (load the object, change and write it, or delete it, and let the collector evict it)
// must not be undone by installing the copy read before: the table must never hold an older
// version than the store, nor a deleted object.
TEST_F(ResidencyTest, MakeMemoryResidentNeverInstallsAStaleOrDeletedCopy) {
  OID changed, deleted, single;
  {
    InPSpace in(ps_);
    for (OID* oid : {&changed, &deleted, &single}) {
      Hooked* h = Hooked::New(nullptr);
      h->value = 1;
      ps_->MakeObjectPersist(h->AsIPersistable(), false);
      *oid = OID::FromValue(h->GetOid());
    }
  }
  ps_->WriteDirtyObjectsToLss(false);
  ReopenPSpace();
  // Between the read and the installation, on another thread (this one holds no PSpace lock).
  const auto meanwhile = [&](const std::function<void()>& underLock) {
    Hooked::hook = [&, underLock] {
      std::thread other([&, underLock] {
        {
          InPSpace in(ps_);
          underLock();
        }
        ps_->WriteDirtyObjectsToLss(false);
        while (store_->GetDosWriter().DeleteSomeObjects()) {
        }
        SynchronousGc(ps_->GetCSpace());  // the object is evicted again
      });
      other.join();
    };
  };
  meanwhile([&] {
    Hooked* h = ps_->BindObject(changed).As<Hooked>();
    AssignValue<std::int64_t>(h->AsIObject(), h->value, 2);
  });
  {
    DeclareThreadPSpace context(ps_);
    ps_->MakeMemoryResident(changed);
  }
  {
    InPSpace in(ps_);
    EXPECT_EQ(ps_->BindObject(changed).As<Hooked>()->value, 2);
  }

  meanwhile([&] { ps_->SyncPermanentlyDeleteObject(ps_->BindObject(deleted)); });
  {
    DeclareThreadPSpace context(ps_);
    ps_->MakeMemoryResident(deleted);
  }
  {
    InPSpace in(ps_);
    EXPECT_EQ(ps_->TryBindObject(deleted), nullptr);
  }

  // Deleted without being loaded: a request of its OID alone.
  meanwhile([&] {
    ps_->AsyncPermanentlyDeleteObject(ps_->BindObject(single));
    SynchronousGc(ps_->GetCSpace());
  });
  {
    DeclareThreadPSpace context(ps_);
    ps_->MakeMemoryResident(single);
  }
  {
    InPSpace in(ps_);
    EXPECT_EQ(ps_->TryBindObject(single), nullptr);
  }
}

TEST_F(ResidencyTest, ConcurrentBindersNeverSeeTwoObjectsForOneOid) {
  const std::vector<OID> oids = WriteNodes(200);
  ReopenPSpace();
  SetMemoryBudgetInBytes(ps_->GetCSpace(), 500);  // the collector evicts often
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 2000; ++i) {
        const std::size_t index = rng() % oids.size();
        const OID oid = oids[index];
        if (i % 50 == 0) {
          DeclareThreadPSpace context(ps_);
          ps_->MakeMemoryResident(oid);
          continue;
        }
        InPSpace in(ps_);
        ptr<IPersistable> a = ps_->BindObject(oid);
        ptr<IPersistable> b = ps_->BindObject(oid);
        if (a != b || OID::FromValue(a.As<Node>()->GetOid()) != oid ||
            a.As<Node>()->value != static_cast<std::int64_t>(index)) {
          ++mismatches;
        }
        if (i % 200 == 0) SynchronousGc(ps_->GetCSpace());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ResidencyTest, WalkingAChainUnderABudgetKeepsResidentObjectsBounded) {
  ps_->Close();
  ps_ = nullptr;
  store_->Close();
  std::remove(path_.c_str());
  const std::int64_t n = 20000;
  test::WriteChain(path_, n);
  // About 20 bytes are counted per node: the budget holds a few hundred of them.
  const std::size_t maxResident = test::WalkChain(path_, n, 8 * 1024, 1000);
  EXPECT_LT(maxResident, 2500u);
  store_ = OpenStore(path_, OM_OPEN_EXISTING);
}

TEST_F(ResidencyTest, ReferenceValuesPrintingAndRefusals) {
  InPSpace in(ps_);
  prefbase null;
  EXPECT_FALSE(null);
  EXPECT_EQ(null.Get(), nullptr);
  StringStream os;
  os << null;
  EXPECT_EQ(os.str(), "null");
  StringStream printed;
  PrintPref(printed, &null);
  EXPECT_EQ(printed.str(), "nul");
  try {
    null.GetNotNull();
    FAIL();
  } catch (const DerefNullPrefException& e) {
    EXPECT_STREQ(e.what(), "Attempt to dereference null pref<T>");
  }
  Plain* plain = Plain::New(nullptr);
  try {
    null.Set2(plain->AsIObject());
    FAIL();
  } catch (const ObjectNotPersistableException& e) {
    EXPECT_STREQ(e.what(),
                 "Attempt to initialise pref<T> to object that doesn't implement IPersistable");
  }
  EXPECT_FALSE(null);

  // OID 0 deserialises to null and never touches the store.
  VectorOfByte bytes;
  VectorOutputStream out(bytes);
  {
    Archive ar(&out);
    ar << null;
  }
  InputArchive in0(bytes.data(), bytes.size());
  cref<Node> fromZero;
  in0 >> fromZero;
  EXPECT_FALSE(fromZero);
  EXPECT_EQ(fromZero.Get(), nullptr);

  // Values compare through the class's operations; identity when there are none.
  Node* a = NewNode(1);
  ps_->MakeObjectPersist(a->AsIPersistable(), false);
  cref<Node> ra(a), rb(NewNode(1));
  EXPECT_TRUE(IsEqualPrefdValues(ra, ra));
  EXPECT_FALSE(IsEqualPrefdValues(ra, null));
  EXPECT_TRUE(IsLessPrefdValues(null, ra));
  EXPECT_FALSE(IsLessPrefdValues(ra, null));
  EXPECT_TRUE(ra == a->AsIObject());
  EXPECT_FALSE(null == a->AsIObject());
  EXPECT_TRUE(null == ptr<IObject>());
  StringStream withOid;
  withOid << ra;
  EXPECT_EQ(withOid.str().substr(0, 1), "(");

  // A reference of the wrong class is refused, not reinterpreted.
  cref<Other> wrong;
  wrong.SetOid(OID::FromValue(a->GetOid()));
  EXPECT_THROW(wrong.Get(), NorvSystemException);
  pref<IPersistable> any(a->AsIPersistable());
  EXPECT_EQ(any.Get().object(), a);
}

}  // namespace
}  // namespace norv
