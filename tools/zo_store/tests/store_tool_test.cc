// zo-store on real store files: listings and dumps of a store written by the library, verify on
// sound and damaged stores (with --all: leaks, dangling references, unknown class ids, queued
// deletions), and the errors for bad command lines and unusable files.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "pspace/pspace_test_util.h"
#include "store_tool.h"
#include "zoPersistStore/containers/btree.h"

namespace norv {
namespace {

using test::InPSpace;
using test::NewNode;
using test::Node;
using test::OpenStore;
using test::TempDir;

struct Result {
  int status;
  std::string out;
  std::string err;
};

Result RunTool(std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunStoreTool(args, out, err);
  return {status, out.str(), err.str()};
}

// Runs the zo-store program, which knows none of the tests' classes.
Result RunProgram(const std::string& args) {
  Result r{};
  std::FILE* p = popen((std::string(ZO_STORE_BINARY) + " " + args + " 2>/dev/null").c_str(), "r");
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.out.append(buffer, n);
  r.status = WEXITSTATUS(pclose(p));
  return r;
}

class StoreToolTest : public ::testing::Test {
 protected:
  // A store with PSpaces "orders" (root "first" -> chain of three Nodes, one naming an Other)
  // and "empty" (one root, no references).
  void SetUp() override {
    path_ = dir_.File("tool.lss");
    test::Other::Class();
    PersistStore* store = OpenStore(path_, OM_CREATE_NEW);
    PSpace* orders = store->OpenPSpace("orders", OM_CREATE_NEW);
    {
      InPSpace in(orders);
      Node* third = NewNode(30);
      third->other = test::Other::New(nullptr)->AsIPersistable();
      Node* first = NewNode(10, NewNode(20, third));
      orders->AddRoot("first", first->AsIPersistable());
      orders->MakeReachableObjectsPersist(first->AsIPersistable());
      firstOid_ = OID::FromValue(first->GetOid());
      secondOid_ = OID::FromValue(first->next.GetBoundPtr()->GetOid());
    }
    PSpace* empty = store->OpenPSpace("empty", OM_CREATE_NEW);
    {
      InPSpace in(empty);
      empty->AddRoot("only", NewNode(1)->AsIPersistable());
    }
    store->Close();
  }
  static std::string Text(OID oid) {
    return "(" + std::to_string(oid.GetHigh()) + "," + std::to_string(oid.GetLow()) + ")";
  }
  // Opens the store for writing, runs `change` with "orders" current and locked, closes.
  template <class Change>
  void ChangeOrders(Change&& change) {
    PersistStore* store = OpenStore(path_, OM_OPEN_EXISTING);
    PSpace* orders = store->OpenPSpace("orders", OM_OPEN_EXISTING);
    {
      InPSpace in(orders);
      change(store, orders);
    }
    orders->Close();
    store->Close();
  }
  // A chain of persistent Nodes that no root reaches; the OIDs of its links, first first.
  static std::vector<OID> PersistUnrootedChain(PSpace* ps, int length) {
    Node* first = nullptr;
    for (int i = 0; i < length; ++i) first = NewNode(100 + i, first);
    ps->MakeObjectPersist(first->AsIPersistable(), true);
    std::vector<OID> oids;
    for (Node* n = first; n != nullptr; n = n->next.GetBoundPtr()) {
      oids.push_back(OID::FromValue(n->GetOid()));
    }
    return oids;
  }
  // Deletes or replaces elements behind the library's back.
  void EditElements(const std::vector<OID>& deleted,
                    const std::vector<std::pair<OID, std::string>>& written) {
    PersistStore* store = OpenStore(path_, OM_OPEN_EXISTING);
    ILssTransaction* txn = store->GetLss()->OpenTransaction();
    for (OID oid : deleted) txn->DeleteSerialElement(oid.AsSeid());
    for (const auto& [oid, bytes] : written) {
      ICloseableOutputStream* s = txn->WriteSerialElement(oid.AsSeid());
      s->WriteStream(bytes.data(), static_cast<ssize_t>(bytes.size()));
      s->Close();
    }
    txn->Close();
    store->Close();
  }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  TempDir dir_;
  std::string path_;
  OID firstOid_;
  OID secondOid_;
};

TEST_F(StoreToolTest, InfoLsStatsAndDumpDescribeTheStore) {
  Result info = RunTool({"info", path_});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("PSpaces          2"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("test::Node"), std::string::npos);
  EXPECT_NE(info.out.find("% of the file"), std::string::npos);

  Result ls = RunTool({"ls", path_});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("orders"), std::string::npos);
  EXPECT_NE(ls.out.find("empty"), std::string::npos);
  Result roots = RunTool({"ls", path_, "orders"});
  EXPECT_EQ(roots.out, "first " + Text(firstOid_) + "\n");
  EXPECT_EQ(RunTool({"ls", path_, "nope"}).status, 2);

  Result stats = RunTool({"stats", path_});
  EXPECT_NE(stats.out.find("pspaces 2\n"), std::string::npos) << stats.out;
  EXPECT_NE(stats.out.find("elements "), std::string::npos);

  Result dump = RunTool({"dump", path_, Text(secondOid_)});
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find("class test::Node"), std::string::npos) << dump.out;
  // A Node reflects no fields: its bytes follow, the value 20 (0x14) first after the class id.
  EXPECT_NE(dump.out.find("000000  01 14 00"), std::string::npos) << dump.out;
  Result raw = RunTool({"dump", path_, std::to_string(secondOid_.GetValue()), "--raw"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_NE(raw.out.find("000000  "), std::string::npos) << raw.out;
  EXPECT_EQ(RunTool({"dump", path_, "(1,999999)"}).status, 2);
  EXPECT_EQ(RunTool({"dump", path_, "one,two"}).status, 2);

  Result verify = RunTool({"verify", path_});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("verified 5 objects in 2 PSpaces: 0 problems"), std::string::npos)
      << verify.out;
}

TEST_F(StoreToolTest, VerifyReportsADanglingReferenceAndADamagedRecordWithTheirOids) {
  {
    // Delete the second object of the chain behind the library's back, and damage the
    // "empty" PSpace's root object.
    PersistStore* store = OpenStore(path_, OM_OPEN_EXISTING);
    PSpace* empty = store->OpenPSpace("empty", OM_OPEN_EXISTING);
    OID onlyOid;
    {
      InPSpace in(empty);
      onlyOid = OID::FromValue(empty->GetRoot("only").As<Node>()->GetOid());
    }
    empty->Close();
    ILssTransaction* txn = store->GetLss()->OpenTransaction();
    txn->DeleteSerialElement(secondOid_.AsSeid());
    ICloseableOutputStream* s = txn->WriteSerialElement(onlyOid.AsSeid());
    const char bad[] = {1, 2};  // class id 1, then too few bytes for a Node
    s->WriteStream(bad, sizeof bad);
    s->Close();
    txn->Close();
    store->Close();
  }
  Result verify = RunTool({"verify", path_});
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find("object " + Text(secondOid_) + " in PSpace orders (named by " +
                            Text(firstOid_) + "): missing"),
            std::string::npos)
      << verify.out;
  EXPECT_NE(verify.out.find("in PSpace empty (a named root)"), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find(": 2 problems"), std::string::npos) << verify.out;
}

// Nodes merged away from a tree wait in the deletion queue as single objects, and a dropped
// chain as a sub-tree: pending deletion, not leaked. The tree's nodes are reached through it.
TEST_F(StoreToolTest, VerifyAllFindsNoProblemInASoundStoreWithATreeAndQueuedDeletions) {
  ChangeOrders([](PersistStore*, PSpace* orders) {
    BPlusTree::RegisterClasses();
    const auto int64 = ReflectionByteCodeValue::Builtin(EReflectionTag::kInt64);
    const ReflectionByteCode k64 = int64.AsReflectionByteCode();
    BPlusTree* tree = BPlusTree::New(orders->GetCSpace(), BTreeTypeInfo::ForTypes(k64, nullptr));
    orders->AddRoot("index", tree->AsIPersistable());
    for (std::int64_t k = 0; k < 1000; ++k) tree->Insert(&k);
    const std::vector<OID> dropped = PersistUnrootedChain(orders, 3);
    orders->WriteDirtyObjectsToLss(false);
    for (std::int64_t k = 0; k < 900; ++k) tree->erase(&k);
    orders->AsyncPermanentlyDeleteSubTree(orders->BindObject(dropped[0]));
    Node* single = NewNode(5, NewNode(6));
    orders->AddRoot("keeps the second", single->next.GetBoundPtr()->AsIPersistable());
    orders->MakeObjectPersist(single->AsIPersistable(), true);
    orders->AsyncPermanentlyDeleteObject(single->AsIPersistable());
  });
  Result verify = RunTool({"verify", path_, "--all"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(verify.out.find("problem:"), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find(" 0 reached by neither\n"), std::string::npos) << verify.out;
  // The three links of the chain, the single and at least one merged-away node.
  long queued = 0;
  const auto at = verify.out.find(" objects reached from named roots, ");
  ASSERT_NE(at, std::string::npos) << verify.out;
  std::sscanf(verify.out.c_str() + at, " objects reached from named roots, %ld", &queued);
  EXPECT_GE(queued, 5) << verify.out;
  EXPECT_NE(verify.out.find("note: "), std::string::npos);
}

TEST_F(StoreToolTest, VerifyAllReportsLeaksDanglingReferencesAndUnknownClassIdsWithTheirOids) {
  std::vector<OID> leaked;
  OID stray;
  OID thirdOid;
  ChangeOrders([&](PersistStore* store, PSpace* orders) {
    leaked = PersistUnrootedChain(orders, 3);
    stray = store->AllocateOid(store->GetOidHighForOidAllocations());
    thirdOid = OID::FromValue(orders->BindObject(secondOid_).As<Node>()->next.Get()->GetOid());
  });
  // The last link of the lost chain goes, so the one before it names nothing; the second of
  // the rooted chain goes, so what lay below it is lost; a record of class id 99 appears.
  EditElements({leaked[2], secondOid_}, {{stray, std::string(1, '\x63')}});

  Result verify = RunTool({"verify", path_, "--all"});
  EXPECT_EQ(verify.status, 1);
  const std::string& out = verify.out;
  for (OID oid : {leaked[0], leaked[1], thirdOid}) {
    EXPECT_NE(out.find("problem: object " + Text(oid) +
                       " of class test::Node: reached from no named root nor queued for "
                       "deletion (leaked)\n"),
              std::string::npos)
        << Text(oid) << "\n"
        << out;
  }
  EXPECT_NE(out.find("of class test::Other: reached from no named root"), std::string::npos) << out;
  EXPECT_NE(
      out.find("problem: object " + Text(leaked[1]) + " (reached from no named root): names " +
               Text(leaked[2]) + ", which does not exist\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("problem: object " + Text(stray) +
                     " (reached from no named root): class id 99 is not in the store's class "
                     "table (ids 1 to "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("problem: object " + Text(secondOid_) + " in PSpace orders (named by " +
                     Text(firstOid_) + "): missing\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Count(out, "problem: "), 7u) << out;
  EXPECT_NE(out.find(": 7 problems\n"), std::string::npos) << out;

  // Without --all only what the roots reach is read.
  Result reachable = RunTool({"verify", path_});
  EXPECT_EQ(reachable.status, 1);
  EXPECT_EQ(Count(reachable.out, "problem: "), 1u) << reachable.out;
}

// An object the walk cannot read may name any unreached record, so none is called leaked.
TEST_F(StoreToolTest, VerifyAllClaimsNoLeakWhenAReachedObjectCouldNotBeRead) {
  std::vector<OID> lost;
  OID onlyOid;
  ChangeOrders([&](PersistStore*, PSpace* orders) { lost = PersistUnrootedChain(orders, 1); });
  {
    PersistStore* store = OpenStore(path_, OM_OPEN_EXISTING);
    PSpace* empty = store->OpenPSpace("empty", OM_OPEN_EXISTING);
    {
      InPSpace in(empty);
      onlyOid = OID::FromValue(empty->GetRoot("only").As<Node>()->GetOid());
    }
    empty->Close();
    store->Close();
  }
  EditElements({}, {{onlyOid, std::string(1, '\x63')}});
  Result verify = RunTool({"verify", path_, "--all"});
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find("problem: object " + Text(onlyOid) +
                            " in PSpace empty (a named root): class id 99 is not in"),
            std::string::npos)
      << verify.out;
  EXPECT_EQ(verify.out.find("(leaked)"), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find("note: the 1 elements reached by neither are not reported as leaked"),
            std::string::npos)
      << verify.out;
  EXPECT_EQ(Count(verify.out, "problem: "), 1u) << verify.out;
}

TEST_F(StoreToolTest, BadCommandLinesAndUnusableFilesGiveClearErrors) {
  Result none = RunTool({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("usage: zo-store"), std::string::npos);
  EXPECT_EQ(RunTool({"frobnicate", path_}).status, 2);
  EXPECT_EQ(RunTool({"info"}).status, 2);
  EXPECT_EQ(RunTool({"info", path_, "--verbose"}).status, 2);
  EXPECT_EQ(RunTool({"info", path_, "--all"}).status, 2);
  for (const char* command : {"info", "ls", "dump", "verify", "stats"}) {
    Result help = RunTool({command, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(std::string("usage: zo-store ") + command), std::string::npos);
  }

  Result missing = RunTool({"info", dir_.File("absent.lss")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;

  {
    PersistStore* writer = OpenStore(path_, OM_OPEN_EXISTING);
    Result locked = RunTool({"ls", path_});
    EXPECT_EQ(locked.status, 2);
    EXPECT_NE(locked.err.find("cannot open"), std::string::npos) << locked.err;
    writer->Close();
  }

  const std::string junk = dir_.File("junk.lss");
  std::FILE* f = std::fopen(junk.c_str(), "wb");
  for (int i = 0; i < 20000; ++i) std::fputc(i * 7 % 251, f);
  std::fclose(f);
  Result damaged = RunTool({"verify", junk});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("damaged or not a store file"), std::string::npos) << damaged.err;
}

TEST_F(StoreToolTest, TheProgramRunsAndExitsWithTheStatus) {
  EXPECT_EQ(WEXITSTATUS(std::system((std::string(ZO_STORE_BINARY) + " --help >/dev/null").c_str())),
            0);
  const std::string verify = std::string(ZO_STORE_BINARY) + " verify " + path_ + " >/dev/null";
  EXPECT_EQ(WEXITSTATUS(std::system(verify.c_str())), 0);
  // The program knows no test class: it reads no Node, so it calls nothing leaked.
  Result all = RunProgram("verify --all " + path_);
  EXPECT_EQ(all.status, 0) << all.out;
  EXPECT_NE(all.out.find("objects of class test::Node were not read"), std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("are not reported as leaked"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("and all 11 elements: 0 problems"), std::string::npos) << all.out;
  const std::string bad = std::string(ZO_STORE_BINARY) + " info 2>/dev/null";
  EXPECT_EQ(WEXITSTATUS(std::system(bad.c_str())), 2);
}

// The program knows the library's own classes: it reads a tree and follows it to its nodes.
TEST_F(StoreToolTest, TheProgramReadsTheLibrarysTrees) {
  const std::string path = dir_.File("tree.lss");
  std::int64_t objects = 0;
  {
    PersistStore* store = OpenStore(path, OM_CREATE_NEW);
    PSpace* ps = store->OpenPSpace("trees", OM_CREATE_NEW);
    {
      InPSpace in(ps);
      BPlusTree::RegisterClasses();
      const auto int64 = ReflectionByteCodeValue::Builtin(EReflectionTag::kInt64);
      const ReflectionByteCode k64 = int64.AsReflectionByteCode();
      BPlusTree* tree = BPlusTree::New(ps->GetCSpace(), BTreeTypeInfo::ForTypes(k64, nullptr));
      ps->AddRoot("index", tree->AsIPersistable());
      for (std::int64_t k = 0; k < 1000; ++k) tree->Insert(&k);
      objects = 1 + tree->GetNumNodes();
    }
    store->Close();
  }
  ASSERT_GT(objects, 10);
  Result verify = RunProgram("verify " + path);
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(verify.out,
            "verified " + std::to_string(objects) + " objects in 1 PSpaces: 0 problems\n");
}

}  // namespace
}  // namespace norv
