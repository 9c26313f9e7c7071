// A group write whose store-file transaction does not commit leaves everything it carried pending:
// after a successful retry the file holds it all. Covers the store-wide records a group may carry
// (the root store record with new class ids, the directory with a new PSpace's entry) and the
// PSpace's deletion-queue record with the requests the failed write took in.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "pspace/pspace_test_util.h"
#include "writer/dos_writer.h"

namespace norv {
namespace {

using test::InPSpace;
using test::NewNode;
using test::Node;
using test::TempDir;

// A store file whose transactions refuse to commit while `refuse` is set (the transaction is
// abandoned, as a store file does when it refuses a commit); otherwise the real file.
class RefusingLss : public ILogStructuredStore {
 public:
  explicit RefusingLss(ILogStructuredStore* lss) : lss_(lss) {}

  class Txn : public ILssTransaction {
   public:
    Txn(ILssTransaction* txn, RefusingLss& owner) : txn_(txn), owner_(owner) {}
    void Close() override {
      if (owner_.refuse.load()) {
        txn_->Abort();
        delete this;
        throw NorvSystemException("RefusingLss: commit refused");
      }
      ILssTransaction* t = txn_;
      delete this;
      t->Close();
    }
    void RequestFlushToDisk() override { txn_->RequestFlushToDisk(); }
    ICloseableOutputStream* WriteSerialElement(Seid seid) override {
      return txn_->WriteSerialElement(seid);
    }
    void DeleteSerialElement(Seid seid) override { txn_->DeleteSerialElement(seid); }
    void Abort() override {
      txn_->Abort();
      delete this;
    }

   private:
    ILssTransaction* txn_;
    RefusingLss& owner_;
  };

  void Close() override {
    lss_->Close();
    delete this;
  }
  SeidHigh AllocateSeidHigh() override { return lss_->AllocateSeidHigh(); }
  Seid AllocateSeid(SeidHigh high) override { return lss_->AllocateSeid(high); }
  void AllocateAffiliateSeid(Seid& seid) override { lss_->AllocateAffiliateSeid(seid); }
  IContiguousSerialElement* OpenSerialElement(Seid seid) override {
    return lss_->OpenSerialElement(seid);
  }
  ILssTransaction* OpenTransaction() override { return new Txn(lss_->OpenTransaction(), *this); }
  LssStats GetStats() override { return lss_->GetStats(); }
  std::vector<Seid> ListSerialElements() override { return lss_->ListSerialElements(); }
  void FlushToDisk() override { lss_->FlushToDisk(); }
  bool IsReadOnly() const override { return lss_->IsReadOnly(); }

  std::atomic<bool> refuse{false};

 private:
  ILogStructuredStore* lss_;
};

// A class the store has not seen before the failed commit.
class FirstSeen : public PersistableObject<FirstSeen> {
  NORV_REFLECTED_CLASS(FirstSeen, "test::FailedCommitFirstSeen")

 public:
  void Serialise(Archive& ar) const { ar.WriteFixed64(static_cast<std::uint64_t>(value)); }
  void Deserialise(InputArchive& ar) { value = static_cast<std::int64_t>(ar.ReadFixed64()); }
  void VisitPrefs(IPrefVisitor&) const {}

  std::int64_t value = 0;
};

// An object whose Serialise throws while `throws` is positive (counting down).
class Poisoned : public PersistableObject<Poisoned> {
  NORV_REFLECTED_CLASS(Poisoned, "test::FailedCommitPoisoned")

 public:
  void Serialise(Archive&) const {
    if (throws > 0) {
      --throws;
      throw NorvSystemException("Poisoned: cannot serialise");
    }
  }
  void Deserialise(InputArchive&) {}
  void VisitPrefs(IPrefVisitor&) const {}

  static inline std::atomic<int> throws{0};
};

PersistStore* OpenRefusing(const std::string& path, EOpenMode mode, RefusingLss*& lss) {
  Node::Class();
  FirstSeen::Class();
  Poisoned::Class();
  bool created = false;
  lss = new RefusingLss(CreateOrOpenLSS(path.c_str(), nullptr, created, mode, LssSettings()));
  PersistStoreSettings settings;
  settings.SetstartObjectDeletion(false);
  return OpenPersistStoreOnLss(lss, created, settings);
}

TEST(FailedCommitTest, ARefusedCommitLosesNoClassIdsAndNoDirectoryEntry) {
  TempDir dir;
  const std::string path = dir.File("s.lss");
  RefusingLss* lss = nullptr;
  PersistStore* store = OpenRefusing(path, OM_CREATE_NEW, lss);
  PSpace* ps = store->OpenPSpace("new", OM_CREATE_NEW);
  {
    InPSpace in(ps);
    FirstSeen* f = FirstSeen::New(nullptr);
    f->value = 42;
    ps->AddRoot("f", f->AsIPersistable());
  }
  lss->refuse = true;
  EXPECT_THROW(ps->WriteDirtyObjectsToLss(false), NorvSystemException);
  lss->refuse = false;
  EXPECT_TRUE(ps->HaveChangesToWriteToLss());
  ps->WriteDirtyObjectsToLss(true);
  store->Close();

  store = OpenRefusing(path, OM_OPEN_EXISTING, lss);
  ps = store->OpenPSpace("new", OM_OPEN_EXISTING);  // the directory entry was stored
  {
    InPSpace in(ps);
    EXPECT_EQ(ps->GetRoot("f").As<FirstSeen>()->value, 42);  // and the class id with it
  }
  store->Close();
}

TEST(FailedCommitTest, AFailedWriteKeepsTheDeletionRequestsItTookIn) {
  TempDir dir;
  const std::string path = dir.File("s.lss");
  RefusingLss* lss = nullptr;
  PersistStore* store = OpenRefusing(path, OM_CREATE_NEW, lss);
  PSpace* ps = store->OpenPSpace("p", OM_CREATE_NEW);
  OID dropped;
  {
    InPSpace in(ps);
    Node* n = NewNode(1);
    ps->AddRoot("n", n->AsIPersistable());
    ps->AddRoot("y", Poisoned::New(nullptr)->AsIPersistable());
    dropped = OID::FromValue(n->GetOid());
  }
  ps->WriteDirtyObjectsToLss(false);
  {
    InPSpace in(ps);
    const ptr<IPersistable> n = ps->GetRoot("n");
    ps->RemoveRoot("n");
    ps->AsyncPermanentlyDeleteSubTree(n);
    MarkPersistentAsDirtyWithoutTrace(ps->GetRoot("y"));
  }
  // Fails after the queue's record, with the request taken in, went into the transaction.
  Poisoned::throws = 1;
  EXPECT_THROW(ps->WriteDirtyObjectsToLss(false), NorvSystemException);
  ps->WriteDirtyObjectsToLss(false);
  // The same through a refused commit.
  {
    InPSpace in(ps);
    MarkPersistentAsDirtyWithoutTrace(ps->GetRoot("y"));
  }
  lss->refuse = true;
  EXPECT_THROW(ps->WriteDirtyObjectsToLss(false), NorvSystemException);
  lss->refuse = false;
  store->Close();

  store = OpenRefusing(path, OM_OPEN_EXISTING, lss);
  ps = store->OpenPSpace("p", OM_OPEN_EXISTING);
  while (store->GetDosWriter().DeleteSomeObjects()) {
  }
  {
    InPSpace in(ps);
    EXPECT_FALSE(ps->TryBindObject(dropped)) << "the dropped object was never deleted";
  }
  store->Close();
}

}  // namespace
}  // namespace norv
