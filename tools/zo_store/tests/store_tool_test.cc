// zo-store on real store files: listings and dumps of a store written by the library, verify on
// sound and damaged stores, and the errors for bad command lines and unusable files.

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

TEST_F(StoreToolTest, BadCommandLinesAndUnusableFilesGiveClearErrors) {
  Result none = RunTool({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("usage: zo-store"), std::string::npos);
  EXPECT_EQ(RunTool({"frobnicate", path_}).status, 2);
  EXPECT_EQ(RunTool({"info"}).status, 2);
  EXPECT_EQ(RunTool({"info", path_, "--verbose"}).status, 2);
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
