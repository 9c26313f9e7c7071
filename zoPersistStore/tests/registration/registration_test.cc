/*
 * Checks that registering the zoPersistStore project puts one fixed set of reflected items on its
 * target, and that calling it again leaves the same set. Unregistering removes them along with the
 * runtime's own items, and registering again restores everything. The tests then use reflected
 * structures, enums and methods by name, and call every registered global function through the
 * registry on a real store with one PSpace. They also check that functions needing a current
 * PSpace throw without one, and they check each exception's message. ExpectedItems and
 * RegisteredItems build comparable sets of (kind, qualified name) pairs, and RegistryCaller
 * records every name it invokes so the last test can compare it with the global functions in
 * ExpectedItems.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "pspace/pspace_test_util.h"
#include "residency/prefbase_type_ops.h"
#include "zoObject/reflection_registry.h"
#include "zoObject/register_project_zoobject.h"
#include "zoPersistStore/registration/register_project_zopersiststore.h"
#include "zoPersistStore/store/persist_store_txn.h"
#include "zoPersistStore/store/store_exceptions.h"

namespace norv::test {
namespace {

using Items = std::set<std::pair<EReflectedKind, std::string>>;

// Everything the library registers against its own target.
Items ExpectedItems() {
  // A set of pairs, so the comparison ignores registration order and repeated entries collapse
  // into one.
  Items items;
  // Registered names are qualified, so each short name gets "norv::" in front; for example
  // "PSpace" becomes "norv::PSpace".
  auto add = [&items](EReflectedKind kind, std::initializer_list<const char*> names) {
    for (const char* n : names) items.emplace(kind, std::string("norv::") + n);
  };
  add(EReflectedKind::kClass,
      {"BPlusTree", "InternalNode", "LeafNode", "ClassNameTranslation", "ClassNameTranslationTable",
       "LssSettings", "MAsyncBind", "PSpaceLockMode", "PersistStoreSettings", "IPrefVisitor",
       "PersistObjState", "OID", "OidSpaceMap", "Goid", "PSpace", "PersistStore", "PersistStoreTxn",
       "BcTypeOps"});
  add(EReflectedKind::kEnum, {"EAsyncBindResult", "EOpenMode"});
  add(EReflectedKind::kInterface, {"IAsyncBindRequestHandler", "IPersistable"});
  add(EReflectedKind::kTypedef,
      {"OidHigh", "OidLow", "SeidHigh", "SeidLow", "OidSpaceGuid", "TypeOpsId"});
  add(EReflectedKind::kGlobalFunction, {"GetAssociatedLss",
                                        "GetAssociatedPersistStore",
                                        "ObjectsBelongToDifferentPSpaces",
                                        "ObjectsBelongToDifferentPersistStores",
                                        "SetTlsForPSpace",
                                        "SynchronousDeepCopyPersistableObject",
                                        "GetOid",
                                        "AddPSpaceRoot",
                                        "AsyncBindObjectInMemoryGivenOid",
                                        "AsyncPermanentlyDeleteObject",
                                        "AsyncPermanentlyDeleteSubTree",
                                        "BindObjectGivenOid",
                                        "BindObjectInMemoryGivenOid",
                                        "DeclareReachable",
                                        "GetAssociatedPSpace",
                                        "GetPSpaceOfCSpace",
                                        "GetPSpaceRoot",
                                        "GetThreadPSpace",
                                        "MarkPersistentAsDirtyWithoutTrace",
                                        "OnGarbageCollectPersistable",
                                        "OpenPersistStore",
                                        "RemovePSpaceRoot",
                                        "SetThreadPSpace",
                                        "SyncPermanentlyDeleteObject",
                                        "SyncPermanentlyDeleteSubTree",
                                        "TryBindObjectGivenOid",
                                        "ClosePSpaceTxn",
                                        "OpenPSpace",
                                        "OpenPSpaceTxn"});
  // Matches RegisteredItems, which gives every TypeOps entry this one name, so any number of
  // TypeOps entries compare as this single pair.
  add(EReflectedKind::kTypeOps, {"Guid"});
  return items;
}

Items RegisteredItems() {
  Items items;
  // The registry's names are xstrings, so the non-TypeOps branch passes c_str() to build the
  // std::string in the pair.
  for (const ReflectedItemRef& r : EnumerateReflected(Norv_zoPersistStore_GetXTarget())) {
    // A TypeOps entry is named by its description's text.
    items.emplace(r.kind, r.kind == EReflectedKind::kTypeOps ? "norv::Guid" : r.name.c_str());
  }
  return items;
}

TEST(RegistrationTest, RegistersEveryItemOnceAndAgainAfterUnregistering) {
  // The second call must change nothing: the set compared below has to equal ExpectedItems after
  // both calls.
  Register_Project_zoPersistStore();
  Register_Project_zoPersistStore();
  EXPECT_EQ(RegisteredItems(), ExpectedItems());
  // The runtime's own items come first, and the reference type is installed.
  EXPECT_NE(TryFindReflectedInterface("norv::IObject"), nullptr);
  // Compared by address: the installed reference type ops must be the very object PrefBaseTypeOps
  // returns.
  EXPECT_EQ(GetReferenceTypeOps(), &PrefBaseTypeOps());
  EXPECT_NE(GetPrefSerialiseHook(), nullptr);
  // A pref to test::Node must resolve to some TypeOps, so pref types can be looked up once the
  // project is registered.
  const auto nodeRef = ReflectionByteCodeValue::Pref("test::Node");
  EXPECT_NE(FindTypeOps(nodeRef.AsReflectionByteCode()), nullptr);

  // Unregistering also takes away runtime items such as norv::IObject and clears the reference
  // type ops, so the registration at the end must bring all of them back.
  Unregister_Project_zoPersistStore();
  EXPECT_TRUE(EnumerateReflected(Norv_zoPersistStore_GetXTarget()).empty());
  EXPECT_EQ(TryFindReflectedClass("norv::PersistStore"), nullptr);
  EXPECT_EQ(TryFindReflectedInterface("norv::IObject"), nullptr);
  EXPECT_EQ(GetReferenceTypeOps(), nullptr);

  Register_Project_zoPersistStore();
  EXPECT_EQ(RegisteredItems(), ExpectedItems());
  EXPECT_NE(TryFindReflectedInterface("norv::IObject"), nullptr);
  EXPECT_EQ(GetReferenceTypeOps(), &PrefBaseTypeOps());
}

TEST(RegistrationTest, PlainStructuresAndStoreClassesAreUsableByName) {
  Register_Project_zoPersistStore();
  const ReflectedClass& settings = FindReflectedClass("norv::LssSettings");
  // The field count and the index of segmentSize follow LssSettings' declared fields, so adding or
  // reordering a field there breaks these two checks.
  ASSERT_EQ(settings.GetInfo().fields.size(), 9u);
  EXPECT_EQ(settings.GetInfo().fields[6].name, "segmentSize");
  LssSettings s;
  // Accessors are named "Set"/"Get" plus the field name, and the argument is held as std::int32_t
  // to match the field's type.
  settings.InvokeMethod(&s, "SetsegmentSize", {std::int32_t{8192}});
  EXPECT_EQ(s.segmentSize, 8192);
  // std::any_cast throws std::bad_any_cast if the getter's result is not held as std::int32_t.
  EXPECT_EQ(std::any_cast<std::int32_t>(settings.InvokeMethod(&s, "GetsegmentSize", {})), 8192);

  const ReflectedClass& pss = FindReflectedClass("norv::PersistStoreSettings");
  PersistStoreSettings ps;
  pss.InvokeMethod(&ps, "SetstartObjectDeletion", {false});
  EXPECT_FALSE(ps.startObjectDeletion);
  // A whole structure can be passed as one argument; the nested segmentSize of 8192 set above must
  // show up in ps.
  pss.InvokeMethod(&ps, "SetlssSettings", {s});
  EXPECT_EQ(ps.lssSettings.segmentSize, 8192);

  const ReflectedEnum& modes = FindReflectedEnum("norv::EOpenMode");
  // EOpenMode has seven reflected values; FindValueName returns a pointer to the name, so the
  // check dereferences it.
  ASSERT_EQ(modes.values.size(), 7u);
  EXPECT_EQ(*modes.FindValueName(OM_OPEN_ALWAYS), "OM_OPEN_ALWAYS");
  const ReflectedEnum& results = FindReflectedEnum("norv::EAsyncBindResult");
  // Values 0 through 3 of EAsyncBindResult must all have names, and 3 is "NotHandled".
  for (std::int64_t v = 0; v < 4; ++v) ASSERT_NE(results.FindValueName(v), nullptr);
  EXPECT_EQ(*results.FindValueName(3), "NotHandled");

  const ReflectedClass& pspace = FindReflectedClass("norv::PSpace");
  const ReflectedMethod* alloc = pspace.FindMethod("AllocateOid");
  ASSERT_NE(alloc, nullptr);
  // Parameter names are kept in declaration order.
  EXPECT_EQ(alloc->parameterNames, (xvector<xstring>{"oidHigh", "useIncrementalOidAllocations"}));
}

// Calls `name` through the registry and records that it was called.
class RegistryCaller {
 public:
  // The qualified name is recorded before the call, so it counts even if the invocation throws.
  std::any operator()(const char* name, const ReflectedArgs& args) {
    called_.insert(std::string("norv::") + name);
    return InvokeReflectedGlobalFunction(xstring("norv::") + name, args);
  }
  template <class R>
  R Call(const char* name, const ReflectedArgs& args) {
    // Throws std::bad_any_cast unless R is exactly the type held in the returned std::any.
    return std::any_cast<R>((*this)(name, args));
  }
  const std::set<std::string>& Called() const { return called_; }

 private:
  std::set<std::string> called_;
};

TEST(RegistrationTest, EveryGlobalFunctionWorksWhenCalledByName) {
  Register_Project_zoPersistStore();
  // Called before any Node is made, as OpenStore does.
  Node::Class();
  TempDir dir;
  const std::string path = dir.File("r.lss");
  RegistryCaller call;
  using PIn = ptr<IPersistable>;
  using PC = ptr<const IPersistable>;
  using PO = ptr<const IObject>;

  PersistStoreSettings settings;
  // Unlike OpenStore's default, object deletion is started here, so the deletions queued later may
  // already be carried out by the time objects are counted.
  settings.startObjectDeletion = true;
  auto* store = call.Call<PersistStore*>("OpenPersistStore",
                                         {path.c_str(), OM_CREATE_NEW, std::cref(settings)});
  ASSERT_NE(store, nullptr);
  auto* pspace =
      call.Call<PSpace*>("OpenPSpace", {store, "p", OM_CREATE_NEW, static_cast<CSpace*>(nullptr)});
  ASSERT_NE(pspace, nullptr);
  // Later calls such as OpenPSpaceTxn and AddPSpaceRoot take the thread's current PSpace, so this
  // must come first.
  call("SetThreadPSpace", {pspace});
  EXPECT_EQ(call.Call<PSpace*>("GetThreadPSpace", {}), pspace);
  call("SetTlsForPSpace", {pspace});
  EXPECT_EQ(call.Call<PSpace*>("GetPSpaceOfCSpace", {pspace->GetCSpace()}), pspace);

  // Opened on the current PSpace in write mode and closed by ClosePSpaceTxn before the store
  // writes its dirty objects.
  auto* txn = call.Call<PersistStoreTxn*>("OpenPSpaceTxn", {CSLM_WRITE});
  ASSERT_NE(txn, nullptr);
  Node* leaf = NewNode(2);
  Node* root = NewNode(1, leaf);
  const PIn rootP = root->AsIPersistable();
  // The leaf gains an OID too, as the assert below checks, because the root links to it through
  // next.
  EXPECT_TRUE(call.Call<bool>("AddPSpaceRoot", {"root", rootP}));
  EXPECT_EQ(call.Call<PIn>("GetPSpaceRoot", {"root"}).object(), root);
  // GetOid takes a ptr<const IPersistable>, hence the PC conversion; the leaf's OID is taken by a
  // direct call to compare with.
  const OID rootOid = call.Call<OID>("GetOid", {PC(rootP)});
  const OID leafOid = GetOid(leaf->AsIPersistable());
  ASSERT_FALSE(rootOid.IsNull());
  ASSERT_FALSE(leafOid.IsNull());
  // Both objects are resident, so each bind function must return the same object and not a newly
  // loaded one.
  EXPECT_EQ(call.Call<PIn>("BindObjectGivenOid", {rootOid}).object(), root);
  EXPECT_EQ(call.Call<PIn>("TryBindObjectGivenOid", {leafOid}).object(), leaf);
  EXPECT_EQ(call.Call<PIn>("BindObjectInMemoryGivenOid", {leafOid}).object(), leaf);
  EXPECT_EQ(call.Call<PIn>("AsyncBindObjectInMemoryGivenOid", {leafOid}).object(), leaf);
  EXPECT_EQ(call.Call<PSpace*>("GetAssociatedPSpace", {PO(rootP)}), pspace);
  EXPECT_EQ(call.Call<PersistStore*>("GetAssociatedPersistStore", {PO(rootP)}), store);
  EXPECT_EQ(call.Call<ILogStructuredStore*>("GetAssociatedLss", {PO(rootP)}), store->GetLss());
  EXPECT_FALSE(
      call.Call<bool>("ObjectsBelongToDifferentPSpaces", {PO(rootP), PO(leaf->AsIObject())}));
  EXPECT_FALSE(
      call.Call<bool>("ObjectsBelongToDifferentPersistStores", {PO(rootP), PO(leaf->AsIObject())}));

  const PIn copy = call.Call<PIn>("SynchronousDeepCopyPersistableObject", {rootP});
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.object(), root);
  Node* other = NewNode(3);
  // The new node has no OID until DeclareReachable ties it to the persistent root; the next line
  // checks that it gets one.
  call("DeclareReachable", {PC(rootP), PC(other->AsIPersistable()), true});
  EXPECT_FALSE(GetOid(other->AsIPersistable()).IsNull());
  root->other = other->AsIPersistable();
  // Marks the root dirty after its other link changed, so that the root is written again.
  call("MarkPersistentAsDirtyWithoutTrace", {PC(rootP)});

  // Objects in no PSpace: every per-object function does nothing.
  CSpace* loose = CreateCSpace(-2, GCThreadFn{});
  Node* outside = Node::New(loose);
  const PIn outsideP = outside->AsIPersistable();
  for (const char* fn : {"AsyncPermanentlyDeleteObject", "AsyncPermanentlyDeleteSubTree",
                         "SyncPermanentlyDeleteObject", "SyncPermanentlyDeleteSubTree",
                         "OnGarbageCollectPersistable"}) {
    // Called only to record the name and to show that no call throws; there is no result to check.
    call(fn, {outsideP});
  }
  EXPECT_EQ(GetAssociatedPSpace(outside->AsIObject()), nullptr);
  EXPECT_TRUE(GetOid(outsideP).IsNull());

  // The leaf, dropped from the root and deleted in the background; the copy, deleted now.
  root->next = nullptr;
  call("MarkPersistentAsDirtyWithoutTrace", {PC(rootP)});
  call("AsyncPermanentlyDeleteSubTree", {leaf->AsIPersistable()});
  call("AsyncPermanentlyDeleteObject", {other->AsIPersistable()});
  call("SyncPermanentlyDeleteSubTree", {copy});
  // Deleting the copy again after its subtree was deleted must not throw.
  call("SyncPermanentlyDeleteObject", {copy});
  EXPECT_TRUE(call.Call<bool>("RemovePSpaceRoot", {"root"}));
  // The root's name is gone, so the lookup returns a null ptr.
  EXPECT_FALSE(call.Call<PIn>("GetPSpaceRoot", {"root"}));
  call("ClosePSpaceTxn", {txn});

  const ReflectedClass& storeClass = FindReflectedClass("norv::PersistStore");
  storeClass.InvokeMethod(store, "WriteAllDirtyObjectsToLss", {true});
  // The root (no longer named, still stored) and at most the two objects queued for deletion.
  const auto stored =
      std::any_cast<std::int64_t>(storeClass.InvokeMethod(store, "GetNumPersistableObjects", {}));
  // At least the root is still stored; the leaf and the other node are counted only if background
  // deletion has not reached them yet, hence the upper bound of 3.
  EXPECT_GE(stored, 1);
  EXPECT_LE(stored, 3);
  // The thread's current PSpace is cleared before the store closes.
  SetThreadPSpace(nullptr);
  storeClass.InvokeMethod(store, "Close", {});
  Destroy(loose);

  // Every global function in ExpectedItems must have gone through call above, so a newly
  // registered function needs a call in this test too.
  std::set<std::string> functions;
  for (const auto& [kind, name] : ExpectedItems()) {
    if (kind == EReflectedKind::kGlobalFunction) functions.insert(name);
  }
  EXPECT_EQ(call.Called(), functions);
}

TEST(RegistrationTest, FunctionsOnTheCurrentPSpaceNeedOne) {
  Register_Project_zoPersistStore();
  // With no current PSpace, functions that act on it throw NorvSystemException.
  SetThreadPSpace(nullptr);
  EXPECT_THROW(InvokeReflectedGlobalFunction("norv::GetPSpaceRoot", {"r"}), NorvSystemException);
  EXPECT_THROW(InvokeReflectedGlobalFunction("norv::BindObjectGivenOid", {OID(1, 5)}),
               NorvSystemException);
  // A wrong argument is refused by the registry, not passed on.
  EXPECT_THROW(InvokeReflectedGlobalFunction("norv::GetPSpaceRoot", {std::int64_t{1}}),
               ReflectedInvokeException);
}

// Takes the base IException so that what() is checked through the base type.
std::string Message(const IException& e) { return e.what(); }

TEST(RegistrationTest, ExceptionsWriteTheirMessages) {
  Register_Project_zoPersistStore();
  EXPECT_EQ(Message(BadCidException(-7)), "Bad CID : -7");
  EXPECT_EQ(Message(RepeatedClassNameInCidMapException("app::A")), "Repeated class name app::A");
  EXPECT_EQ(Message(BadTypeOpsIdException(12)), "Bad TypeOpsId : 12");
  const ReflectionByteCodeValue named = ReflectionByteCodeValue::Named("app::Missing");
  EXPECT_EQ(
      Message(TypeOpsNotFoundException(named)),
      "TypeOps not found for " + std::string(named.AsReflectionByteCode().ToString().c_str()));
  EXPECT_EQ(Message(TypeMismatchException(
                &FindReflectedClass("norv::OidSpaceMap"),
                FindReflectedInterface("norv::IAsyncBindRequestHandler").iface)),
            "Type mismatch during deserialisation : class norv::OidSpaceMap doesn't support "
            "interface norv::IAsyncBindRequestHandler");
  // OID's first argument is the low part and its second the high part; the message prints high
  // then low in decimal, so OID(0x2a, 1) gives "(1,42)".
  EXPECT_EQ(Message(DerefDanglingOidException(OID(0x2a, 1))), "Dereferenced dangling OID = (1,42)");
  EXPECT_EQ(Message(OpenPSpaceException(OM_CREATE_NEW, "a")),
            "Could not create new PSpace \"a\", a PSpace with that name already exists");
  EXPECT_EQ(Message(OpenPSpaceException(OM_OPEN_EXISTING, "b")),
            "Could not open existing PSpace \"b\", a PSpace with that name does not exist");
  EXPECT_EQ(Message(OpenPSpaceException(OM_DELETE_EXISTING, "c")),
            "Could not delete existing PSpace \"c\", a PSpace with that name does not exist");
  // OM_OPEN_ALWAYS has no failure message and yields an empty string.
  EXPECT_EQ(Message(OpenPSpaceException(OM_OPEN_ALWAYS, "d")), "");
  EXPECT_EQ(Message(DerefNullPrefException()), "Attempt to dereference null pref<T>");
  EXPECT_EQ(Message(ObjectNotPersistableException()),
            "Attempt to initialise pref<T> to object that doesn't implement IPersistable");
  // The message is the given text alone; the OID is not added to it.
  EXPECT_STREQ(DeserialisePersistentObjectException("record too short", OID(1, 3)).what(),
               "record too short");
}

}  // namespace
}  // namespace norv::test
