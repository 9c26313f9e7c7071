// zo-store on real store files: listings and dumps of a store written by the library, verify on
// sound and damaged stores (with --all: leaks, dangling references, unknown class ids, queued
// deletions), the objects of classes that declare their fields read by the program without
// those classes, and the errors for bad command lines and unusable files.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "pspace/pspace_test_util.h"
#include "store_tool.h"
#include "zoPersistStore/containers/btree.h"
#include "zoPersistStore/residency/cref.h"

namespace norv {
namespace {

using test::InPSpace;
using test::NewNode;
using test::Node;
using test::OpenStore;
using test::TempDir;

// Outcome of one tool run: the exit status and everything written to standard output and standard
// error. RunProgram fills only status and out, because it discards standard error.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// Calls RunStoreTool in this process with string streams, so a test can search the output as text.
// The tool then knows every class this test binary registers (Node, Other, and the declared
// classes below), unlike the separate program that RunProgram starts.
Result RunTool(std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunStoreTool(args, out, err);
  return {status, out.str(), err.str()};
}

// Runs the zo-store program, which knows none of the tests' classes.
Result RunProgram(const std::string& args) {
  Result r{};
  // The arguments go to the shell unchanged, so callers quote anything the shell would read, such
  // as the parentheses of "(high,low)". Standard error is thrown away and only standard output
  // comes back through the pipe.
  std::FILE* p = popen((std::string(ZO_STORE_BINARY) + " " + args + " 2>/dev/null").c_str(), "r");
  char buffer[4096];
  // Reads until fread returns 0. Exactly n bytes are appended each time because the buffer holds
  // no terminating zero.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.out.append(buffer, n);
  // pclose returns a wait status, and WEXITSTATUS takes the program's exit code from it; that code
  // is one of the StoreToolStatus values.
  r.status = WEXITSTATUS(pclose(p));
  return r;
}

// Creates a fresh store in a temporary directory for each test. The subclass below calls this
// SetUp first and then adds a second store.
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
      // The chain is built from its end: third (30) is made first and given an Other, then 20
      // points to it, then 10 points to 20.
      Node* third = NewNode(30);
      third->other = test::Other::New(nullptr)->AsIPersistable();
      Node* first = NewNode(10, NewNode(20, third));
      orders->AddRoot("first", first->AsIPersistable());
      // Making everything reachable from the root persistent stores the three Nodes and the Other.
      // With the root of "empty", these are the five objects that verify counts in the first test.
      orders->MakeReachableObjectsPersist(first->AsIPersistable());
      // The OIDs are taken while "orders" is still current. The second link is found through
      // first's bound next pointer.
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
  // Formats an OID the way the tool prints and accepts it; for example, high 1 and low 5 give
  // "(1,5)".
  static std::string Text(OID oid) {
    return "(" + std::to_string(oid.GetHigh()) + "," + std::to_string(oid.GetLow()) + ")";
  }
  // Opens the store for writing, runs `change` with "orders" current and locked, closes.
  template <class Change>
  void ChangeOrders(Change&& change) {
    // The InPSpace scope ends before orders->Close(), so the PSpace is no longer current when it
    // closes, and it closes before the store.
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
    // Each new node links to the previous one, so a length of 3 gives 102 -> 101 -> 100, with 102
    // as the head. No root names the head.
    for (int i = 0; i < length; ++i) first = NewNode(100 + i, first);
    ps->MakeObjectPersist(first->AsIPersistable(), true);
    std::vector<OID> oids;
    // Walks the next pointers from the head, so oids[0] is the head's OID and oids.back() is the
    // last link's.
    for (Node* n = first; n != nullptr; n = n->next.GetBoundPtr()) {
      oids.push_back(OID::FromValue(n->GetOid()));
    }
    return oids;
  }
  // Deletes or replaces elements behind the library's back.
  void EditElements(const std::vector<OID>& deleted,
                    const std::vector<std::pair<OID, std::string>>& written) {
    // Works on serial elements through a transaction on the store's Lss, below the PSpace layer,
    // so the library's object bookkeeping never sees these edits. Deletions are made before
    // writes, and all of them happen in one transaction that is closed before the store.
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
    // The search restarts one character past each hit, so overlapping matches count; for example,
    // "aa" occurs twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Holds every file the tests create, including the stores of the subclass fixture.
  TempDir dir_;
  std::string path_;
  OID firstOid_;
  OID secondOid_;
};

TEST_F(StoreToolTest, InfoLsStatsAndDumpDescribeTheStore) {
  // info reports the PSpace count, the class names in the store and a share of the file.
  Result info = RunTool({"info", path_});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("PSpaces          2"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("test::Node"), std::string::npos);
  EXPECT_NE(info.out.find("% of the file"), std::string::npos);

  Result ls = RunTool({"ls", path_});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("orders"), std::string::npos);
  EXPECT_NE(ls.out.find("empty"), std::string::npos);
  // ls with a PSpace name lists its roots as "name (high,low)", one per line. An unknown PSpace
  // name gives status 2.
  Result roots = RunTool({"ls", path_, "orders"});
  EXPECT_EQ(roots.out, "first " + Text(firstOid_) + "\n");
  EXPECT_EQ(RunTool({"ls", path_, "nope"}).status, 2);

  Result stats = RunTool({"stats", path_});
  EXPECT_NE(stats.out.find("pspaces 2\n"), std::string::npos) << stats.out;
  EXPECT_NE(stats.out.find("elements "), std::string::npos);

  // dump accepts the "(high,low)" form. Below, it also accepts the OID's plain decimal value, and
  // --raw shows only the bytes.
  Result dump = RunTool({"dump", path_, Text(secondOid_)});
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find("class test::Node"), std::string::npos) << dump.out;
  // A Node reflects no fields: its bytes follow, the value 20 (0x14) first after the class id.
  EXPECT_NE(dump.out.find("000000  01 14 00"), std::string::npos) << dump.out;
  Result raw = RunTool({"dump", path_, std::to_string(secondOid_.GetValue()), "--raw"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_NE(raw.out.find("000000  "), std::string::npos) << raw.out;
  // An OID with no record and text that is not an OID both give the usage status, 2.
  EXPECT_EQ(RunTool({"dump", path_, "(1,999999)"}).status, 2);
  EXPECT_EQ(RunTool({"dump", path_, "one,two"}).status, 2);

  Result verify = RunTool({"verify", path_});
  EXPECT_EQ(verify.status, 0) << verify.out;
  // The five objects are the three Nodes, the Other and the root of "empty".
  EXPECT_NE(verify.out.find("verified 5 objects in 2 PSpaces: 0 problems"), std::string::npos)
      << verify.out;
}

TEST_F(StoreToolTest, VerifyReportsADanglingReferenceAndADamagedRecordWithTheirOids) {
  {
    // Delete the second object of the chain behind the library's back, and damage the
    // "empty" PSpace's root object.
    PersistStore* store = OpenStore(path_, OM_OPEN_EXISTING);
    // The root's OID is read through the library before the raw edit. "empty" is closed before the
    // Lss transaction opens.
    PSpace* empty = store->OpenPSpace("empty", OM_OPEN_EXISTING);
    OID onlyOid;
    {
      InPSpace in(empty);
      onlyOid = OID::FromValue(empty->GetRoot("only").As<Node>()->GetOid());
    }
    empty->Close();
    ILssTransaction* txn = store->GetLss()->OpenTransaction();
    // Deleting the second link leaves first naming an element that does not exist, which verify
    // reports as missing.
    txn->DeleteSerialElement(secondOid_.AsSeid());
    ICloseableOutputStream* s = txn->WriteSerialElement(onlyOid.AsSeid());
    const char bad[] = {1, 2};  // class id 1, then too few bytes for a Node
    s->WriteStream(bad, sizeof bad);
    s->Close();
    txn->Close();
    store->Close();
  }
  Result verify = RunTool({"verify", path_});
  // Status 1 is kStoreToolDamaged. The report names the object that refers to the missing element.
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find("object " + Text(secondOid_) + " in PSpace orders (named by " +
                            Text(firstOid_) + "): missing"),
            std::string::npos)
      << verify.out;
  // A damaged root has no referrer, so it is described as a named root. The two problems are the
  // missing object and the unreadable root.
  EXPECT_NE(verify.out.find("in PSpace empty (a named root)"), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find(": 2 problems"), std::string::npos) << verify.out;
}

// Nodes merged away from a tree wait in the deletion queue as single objects, and a dropped
// chain as a sub-tree: pending deletion, not leaked. The tree's nodes are reached through it.
TEST_F(StoreToolTest, VerifyAllFindsNoProblemInASoundStoreWithATreeAndQueuedDeletions) {
  ChangeOrders([](PersistStore*, PSpace* orders) {
    // The tree's classes are registered before the tree is created. Its keys are 64-bit integers,
    // and its value type is given as nullptr.
    BPlusTree::RegisterClasses();
    const auto int64 = ReflectionByteCodeValue::Builtin(EReflectionTag::kInt64);
    const ReflectionByteCode k64 = int64.AsReflectionByteCode();
    BPlusTree* tree = BPlusTree::New(orders->GetCSpace(), BTreeTypeInfo::ForTypes(k64, nullptr));
    orders->AddRoot("index", tree->AsIPersistable());
    for (std::int64_t k = 0; k < 1000; ++k) tree->Insert(&k);
    const std::vector<OID> dropped = PersistUnrootedChain(orders, 3);
    // Writes the tree's nodes to the Lss before the 900 erasures. Per the comment above, the nodes
    // merged away then wait in the deletion queue.
    orders->WriteDirtyObjectsToLss(false);
    for (std::int64_t k = 0; k < 900; ++k) tree->erase(&k);
    // Queues the whole lost chain, starting from its head, as one sub-tree.
    orders->AsyncPermanentlyDeleteSubTree(orders->BindObject(dropped[0]));
    Node* single = NewNode(5, NewNode(6));
    // Node 6 gets its own root, so deleting only the single object (5) leaves 6 reached and not
    // leaked.
    orders->AddRoot("keeps the second", single->next.GetBoundPtr()->AsIPersistable());
    orders->MakeObjectPersist(single->AsIPersistable(), true);
    orders->AsyncPermanentlyDeleteObject(single->AsIPersistable());
  });
  Result verify = RunTool({"verify", path_, "--all"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(verify.out.find("problem:"), std::string::npos) << verify.out;
  // A sound store with queued deletions must leave no element outside both the rooted set and the
  // queue.
  EXPECT_NE(verify.out.find(" 0 reached by neither\n"), std::string::npos) << verify.out;
  // The three links of the chain, the single and at least one merged-away node.
  long queued = 0;
  const auto at = verify.out.find(" objects reached from named roots, ");
  ASSERT_NE(at, std::string::npos) << verify.out;
  // Reads the count that follows " objects reached from named roots, " in the summary. The comment
  // above says at least five queued objects are expected there.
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
    // Allocates an OID for which the library writes no record; EditElements below gives it a
    // record of its own.
    stray = store->AllocateOid(store->GetOidHighForOidAllocations());
    // third's OID is read through second now, because once second is deleted the chain can no
    // longer be followed to it.
    thirdOid = OID::FromValue(orders->BindObject(secondOid_).As<Node>()->next.Get()->GetOid());
  });
  // The last link of the lost chain goes, so the one before it names nothing; the second of
  // the rooted chain goes, so what lay below it is lost; a record of class id 99 appears.
  EditElements({leaked[2], secondOid_}, {{stray, std::string(1, '\x63')}});

  Result verify = RunTool({"verify", path_, "--all"});
  EXPECT_EQ(verify.status, 1);
  const std::string& out = verify.out;
  // thirdOid is leaked because second, its only referrer, is gone. leaked[0] and leaked[1] were
  // never reached from a root.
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
  // The seven problems are three leaked Nodes, the leaked Other, leaked[1] naming the deleted
  // leaked[2], the unknown class id of stray, and the missing second.
  EXPECT_EQ(Count(out, "problem: "), 7u) << out;
  EXPECT_NE(out.find(": 7 problems\n"), std::string::npos) << out;

  // Without --all only what the roots reach is read.
  Result reachable = RunTool({"verify", path_});
  EXPECT_EQ(reachable.status, 1);
  // Without --all, only the missing second, which first names, is found.
  EXPECT_EQ(Count(reachable.out, "problem: "), 1u) << reachable.out;
}

// An object the walk cannot read may name any unreached record, so none is called leaked.
TEST_F(StoreToolTest, VerifyAllClaimsNoLeakWhenAReachedObjectCouldNotBeRead) {
  std::vector<OID> lost;
  OID onlyOid;
  // A one-link chain that no root reaches; it is the "1 elements reached by neither" in the note
  // below.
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
  // Replaces the root of "empty" with a one-byte record of class id 99, so the walk cannot read
  // it.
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
  // Each malformed command line gives status 2: no arguments, an unknown command, a missing file,
  // an unknown option, or --all given to info.
  Result none = RunTool({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("usage: zo-store"), std::string::npos);
  EXPECT_EQ(RunTool({"frobnicate", path_}).status, 2);
  EXPECT_EQ(RunTool({"info"}).status, 2);
  EXPECT_EQ(RunTool({"info", path_, "--verbose"}).status, 2);
  EXPECT_EQ(RunTool({"info", path_, "--all"}).status, 2);
  for (const char* command : {"info", "ls", "dump", "verify", "stats"}) {
    // --help needs no file. It prints the command's usage to out and gives status 0.
    Result help = RunTool({command, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(std::string("usage: zo-store ") + command), std::string::npos);
  }

  Result missing = RunTool({"info", dir_.File("absent.lss")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;

  {
    // While this writer holds the store open, the tool refuses the file with status 2, as
    // RunStoreTool's contract says.
    PersistStore* writer = OpenStore(path_, OM_OPEN_EXISTING);
    Result locked = RunTool({"ls", path_});
    EXPECT_EQ(locked.status, 2);
    EXPECT_NE(locked.err.find("cannot open"), std::string::npos) << locked.err;
    writer->Close();
  }

  const std::string junk = dir_.File("junk.lss");
  std::FILE* f = std::fopen(junk.c_str(), "wb");
  // Writes 20000 bytes following i*7 % 251, which are not a store. verify then reports the file as
  // damaged with status 1, not as a usage error.
  for (int i = 0; i < 20000; ++i) std::fputc(i * 7 % 251, f);
  std::fclose(f);
  Result damaged = RunTool({"verify", junk});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("damaged or not a store file"), std::string::npos) << damaged.err;
}

TEST_F(StoreToolTest, TheProgramRunsAndExitsWithTheStatus) {
  // ZO_STORE_BINARY names the built program. system returns a wait status, from which the exit
  // code is taken.
  EXPECT_EQ(WEXITSTATUS(std::system((std::string(ZO_STORE_BINARY) + " --help >/dev/null").c_str())),
            0);
  const std::string verify = std::string(ZO_STORE_BINARY) + " verify " + path_ + " >/dev/null";
  EXPECT_EQ(WEXITSTATUS(std::system(verify.c_str())), 0);
  // The program knows no test class: it reads no Node, so it calls nothing leaked.
  Result all = RunProgram("verify --all " + path_);
  // The program does not know test::Node, so it cannot read the Nodes' references. It therefore
  // reports none of the unreached elements as leaked and still gives status 0.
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
      // The tree object plus its nodes; the program must verify exactly this many objects, so it
      // has followed the tree to every node.
      objects = 1 + tree->GetNumNodes();
    }
    store->Close();
  }
  // Makes sure the tree spans many nodes, so the exact count proves the references between nodes
  // were followed.
  ASSERT_GT(objects, 10);
  Result verify = RunProgram("verify " + path);
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(verify.out,
            "verified " + std::to_string(objects) + " objects in 1 PSpaces: 0 problems\n");
}


// ---- Classes that declare their fields: the program reads them by the schemas the store keeps

class Tag : public PersistableObject<Tag> {
  // A class with one declared field; the program reads it by the schema the store keeps for it.
  NORV_REFLECTED_CLASS(Tag, "tool_test::Tag")
  NORV_FIELDS(label)
  xstring label;
};

// A value type with declared fields, stored inside Order's lines and shown there as "{ item = ...,
// quantity = ..., tag = ... }".
struct Line {
  xstring item;
  std::int32_t quantity = 0;
  cref<Tag> tag;
  NORV_FIELDS(item, quantity, tag)
};

// Stored as one byte; dump shows the number, so kShipped appears as "status = 2".
enum class Status : std::uint8_t { kOpen = 1, kShipped = 2 };

// Eight declared fields, matching the "8 fields" that info reports for this class.
class Order : public PersistableObject<Order> {
  NORV_REFLECTED_CLASS(Order, "tool_test::Order")
  NORV_FIELDS(number, customer, total, express, status, next, tags, lines)
  std::int64_t number = 0;
  xstring customer;
  double total = 0;
  bool express = false;
  Status status = Status::kOpen;
  cref<Order> next;
  xvector<cref<Tag>> tags;
  xvector<Line> lines;
};

Tag* NewTag(const char* label) {
  // The new tag becomes persistent only when a persist call reaches it from an object that is made
  // persistent.
  Tag* t = Tag::New(nullptr);
  t->label = label;
  return t;
}

Order* NewOrder(std::int64_t number, Order* next = nullptr) {
  // next is set only if a next order is given; otherwise it is left null, which dump shows as
  // "next = null".
  Order* o = Order::New(nullptr);
  o->number = number;
  o->next = next;
  return o;
}

// A value type that stores its reference inside its own bytes: an opaque field.
struct Voucher {
  cref<Tag> tag;
};
void Serialise(Archive& ar, const Voucher& v) { ar << v.tag; }
void Deserialise(InputArchive& ar, Voucher& v) { ar >> v.tag; }
void VisitPrefs(IPrefVisitor& visitor, const Voucher& v) { visitor << v.tag; }
void VisitObjects(IObjectVisitor& visitor, const Voucher& v) { visitor << v.tag; }

class Gift : public PersistableObject<Gift> {
  NORV_REFLECTED_CLASS(Gift, "tool_test::Gift")
  NORV_FIELDS(voucher)
  Voucher voucher;
};

class DeclaredClassesToolTest : public StoreToolTest {
 protected:
  // A store whose PSpace "orders" has the root "first": order 1 (two tags and a line naming a
  // third tag) -> order 2.
  void SetUp() override {
    // Builds the base fixture's store and directory first, so dir_ and the "tool.lss" store exist
    // here too.
    StoreToolTest::SetUp();
    declared_ = dir_.File("declared.lss");
    PersistStore* store = OpenStore(declared_, OM_CREATE_NEW);
    PSpace* ps = store->OpenPSpace("orders", OM_CREATE_NEW);
    {
      InPSpace in(ps);
      Order* first = NewOrder(1, NewOrder(2));
      first->customer = "Ada";
      first->total = 12.5;
      first->express = true;
      first->status = Status::kShipped;
      first->tags = {NewTag("red"), NewTag("blue")};
      // The line names a third tag, "metal", so the store holds five objects: the two orders and
      // three tags.
      first->lines.push_back(Line{"bolt", 3, NewTag("metal")});
      ps->AddRoot("first", first->AsIPersistable());
      ps->MakeReachableObjectsPersist(first->AsIPersistable());
      // Takes the OID of whatever a reference is bound to; it works for both cref<Order> and
      // cref<Tag>.
      auto oid = [](const auto& ref) { return OID::FromValue(ref.GetBoundPtr()->GetOid()); };
      first_ = OID::FromValue(first->GetOid());
      second_ = oid(first->next);
      redTag_ = oid(first->tags[0]);
      blueTag_ = oid(first->tags[1]);
      metalTag_ = oid(first->lines[0].tag);
    }
    store->Close();
  }

  std::string declared_;
  OID first_;
  OID second_;
  OID redTag_;
  OID blueTag_;
  OID metalTag_;
};

TEST_F(DeclaredClassesToolTest, TheProgramReadsEveryObjectOfADeclaredClassAndShowsItsFields) {
  Result all = RunProgram("verify --all " + declared_);
  EXPECT_EQ(all.status, 0) << all.out;
  EXPECT_EQ(all.out.find("were not read"), std::string::npos) << all.out;
  EXPECT_EQ(all.out.find("not reported as leaked"), std::string::npos) << all.out;
  // Every object is of a declared class, so all are read and an unreached element could be called
  // leaked; here there are none.
  EXPECT_NE(all.out.find("verified 5 objects in 1 PSpaces and all"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find(" 5 objects reached from named roots, 0 queued for deletion, 0 reached"
                         " by neither\n"),
            std::string::npos)
      << all.out;

  // The OID is wrapped in single quotes so the shell passes its parentheses through.
  Result dump = RunProgram("dump " + declared_ + " '" + Text(first_) + "'");
  ASSERT_EQ(dump.status, 0) << dump.out;
  EXPECT_NE(dump.out.find("class tool_test::Order (id "), std::string::npos) << dump.out;
  for (const std::string& line :
       {std::string("tool_test::Order {\n  number = 1\n  customer = \"Ada\"\n  total = 12.5\n"
                    "  express = true\n  status = 2\n"),
        "  next = " + Text(second_) + "\n",
        "  tags = [" + Text(redTag_) + ", " + Text(blueTag_) + "]\n",
        "  lines = [{ item = \"bolt\", quantity = 3, tag = " + Text(metalTag_) + " }]\n}\n"}) {
    EXPECT_NE(dump.out.find(line), std::string::npos) << line << dump.out;
  }
  Result second = RunProgram("dump " + declared_ + " '" + Text(second_) + "'");
  // order 2 has no next, no tags and no lines, which are shown as null and empty lists.
  EXPECT_NE(second.out.find("  next = null\n  tags = []\n  lines = []\n"), std::string::npos)
      << second.out;

  Result info = RunProgram("info " + declared_);
  EXPECT_NE(info.out.find(" tool_test::Order (field schema stored: 8 fields)\n"),
            std::string::npos)
      << info.out;
}

TEST_F(DeclaredClassesToolTest, TheProgramFindsDanglingReferencesAndLeaksBelowDeclaredObjects) {
  // A lost chain of two orders, the second naming a tag; the blue tag and the lost chain's tag go
  // behind the library's back.
  OID lostFirst;
  OID lostSecond;
  OID lostTag;
  {
    PersistStore* store = OpenStore(declared_, OM_OPEN_EXISTING);
    PSpace* ps = store->OpenPSpace("orders", OM_OPEN_EXISTING);
    {
      InPSpace in(ps);
      // order 10 -> order 11, with 11 naming a "lost" tag. Made persistent with no root reaching
      // it.
      Order* lost = NewOrder(10, NewOrder(11));
      lost->next.GetBoundPtr()->tags = {NewTag("lost")};
      ps->MakeObjectPersist(lost->AsIPersistable(), true);
      lostFirst = OID::FromValue(lost->GetOid());
      lostSecond = OID::FromValue(lost->next.GetBoundPtr()->GetOid());
      lostTag = OID::FromValue(lost->next.GetBoundPtr()->tags[0].GetBoundPtr()->GetOid());
    }
    ps->Close();
    ILssTransaction* txn = store->GetLss()->OpenTransaction();
    // The blue tag is named by order 1, which a root reaches. The lost tag is named only by the
    // unreached order 11.
    txn->DeleteSerialElement(blueTag_.AsSeid());
    txn->DeleteSerialElement(lostTag.AsSeid());
    txn->Close();
    store->Close();
  }
  Result reachable = RunProgram("verify " + declared_);
  // Without --all, only the missing blue tag is found.
  EXPECT_EQ(reachable.status, 1);
  EXPECT_NE(reachable.out.find("problem: object " + Text(blueTag_) + " in PSpace orders (named by " +
                               Text(first_) + "): missing\n"),
            std::string::npos)
      << reachable.out;
  EXPECT_EQ(Count(reachable.out, "problem: "), 1u) << reachable.out;

  Result all = RunProgram("verify --all " + declared_);
  EXPECT_EQ(all.status, 1);
  for (OID oid : {lostFirst, lostSecond}) {
    EXPECT_NE(all.out.find("problem: object " + Text(oid) +
                           " of class tool_test::Order: reached from no named root nor queued for "
                           "deletion (leaked)\n"),
              std::string::npos)
        << Text(oid) << "\n"
        << all.out;
  }
  EXPECT_NE(all.out.find("problem: object " + Text(lostSecond) +
                         " (reached from no named root): names " + Text(lostTag) +
                         ", which does not exist\n"),
            std::string::npos)
      << all.out;
  // The four problems are two leaked orders, order 11 naming the deleted tag, and the missing blue
  // tag.
  EXPECT_EQ(Count(all.out, "problem: "), 4u) << all.out;
  EXPECT_EQ(all.out.find("were not read"), std::string::npos) << all.out;
}

// A record that does not read by its class's stored schema is damage, named with its OID.
TEST_F(DeclaredClassesToolTest, TheProgramReportsARecordThatItsSchemaDoesNotRead) {
  // Reads and rewrites the stored element directly, appending one byte after the second order's
  // fields.
  std::string record = test::ReadRaw(declared_, second_.AsSeid());
  record += "x";  // a byte after the fields
  test::WriteRaw(declared_, second_.AsSeid(), record);
  Result verify = RunProgram("verify " + declared_);
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find("problem: object " + Text(second_) + " in PSpace orders (named by " +
                            Text(first_) + "): the record of class tool_test::Order does not "
                            "read by its stored field schema: 1 bytes after the fields\n"),
            std::string::npos)
      << verify.out;
  Result dump = RunProgram("dump " + declared_ + " '" + Text(second_) + "'");
  // dump also gives the damaged status for a record its schema does not read.
  EXPECT_EQ(dump.status, 1);
}


// Only the class reads a reference inside an opaque field: what it names may be any unreached
// element, so none is called leaked.
TEST_F(DeclaredClassesToolTest, ReferencesInsideOpaqueFieldsAreNotedAndNoLeakIsClaimed) {
  const std::string path = dir_.File("gift.lss");
  {
    PersistStore* store = OpenStore(path, OM_CREATE_NEW);
    PSpace* ps = store->OpenPSpace("gifts", OM_CREATE_NEW);
    {
      InPSpace in(ps);
      // The voucher's tag is reached only through the opaque bytes, which the program does not
      // follow.
      Gift* gift = Gift::New(nullptr);
      gift->voucher.tag = NewTag("inside");
      ps->AddRoot("gift", gift->AsIPersistable());
      ps->MakeReachableObjectsPersist(gift->AsIPersistable());
      // A tag that nothing names, persisted without a root.
      ps->MakeObjectPersist(NewTag("lost")->AsIPersistable(), true);
    }
    store->Close();
  }
  Result all = RunProgram("verify --all " + path);
  // Status 0: because of the opaque reference, neither tag is called leaked; the two are only
  // counted as reached by neither.
  EXPECT_EQ(all.status, 0) << all.out;
  EXPECT_NE(all.out.find("note: 1 objects of class tool_test::Gift were read by the field schema"
                         " the store keeps, but hold references inside opaque values"),
            std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find(" 2 reached by neither\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("note: the 2 elements reached by neither are not reported as leaked"),
            std::string::npos)
      << all.out;
  Result dump = RunProgram("dump " + path + " 1,4");
  // The opaque field is shown only by its byte length.
  EXPECT_NE(dump.out.find("  voucher = <opaque, 2 bytes>\n"), std::string::npos) << dump.out;
}

}  // namespace
}  // namespace norv
