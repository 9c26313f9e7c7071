/*
 * Describes this library to the reflection registry under the target "Norv/zoPersistStore". This
 * covers its enums, plain structs and service classes built with ReflectedClassBuilder,
 * interfaces, free functions, typedefs, type operations and the persistent reference's hooks.
 * Register_Project_zoPersistStore runs RegisterAll at most once while gRegistered stays set,
 * holding gMu throughout. RegisterAll registers the zoObject project before adding anything to
 * this target. Unregister_Project_zoPersistStore removes the target, unregisters zoObject and
 * clears the flag, so a later register call runs RegisterAll again.
 */
#include "zoPersistStore/registration/register_project_zopersiststore.h"

#include "lock_ranks.h"
#include "zoUtils/mutex.h"

#include <mutex>

#include "registration/reflected_class_builder.h"
#include "residency/prefbase_type_ops.h"
#include "store/type_ops_map.h"
#include "writer/persist_operation_callbacks.h"
#include "zoObject/reflection_registry.h"
#include "zoObject/register_project_zoobject.h"
#include "zoObject/type_ops_for.h"
#include "zoPersistStore/containers/btree.h"
#include "zoPersistStore/containers/btree_nodes.h"
#include "zoPersistStore/identity/goid.h"
#include "zoPersistStore/identity/oid_space_map.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/residency/async_bind.h"
#include "zoPersistStore/residency/pref_visitor.h"
#include "zoPersistStore/residency/prefbase.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/persist_store_settings.h"
#include "zoPersistStore/store/persist_store_txn.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {
namespace {

// Serialises the register and unregister calls. Its rank places it in the library's lock ordering.
Mutex gMu{lock_ranks::kRegistration};
// Set only after RegisterAll returns, so a throwing RegisterAll leaves the next call to try again.
bool gRegistered = false;  // guarded by gMu

using Bc = ReflectionByteCodeValue;
// Built-in types such as the 32-bit integers, booleans and doubles used below are described by
// their tag alone.
Bc Builtin(EReflectionTag tag) { return Bc::Builtin(tag); }
// Pointers and other values without operations are described by name only: a reflection client
// sees their type, and printing shows the description instead of the value.
Bc Named(const char* name) { return Bc::Named(name); }

// A function-local static, so exactly one interface object exists, created on first use and kept
// at a fixed address for the registry.
const ReflectedInterface& AsyncBindRequestHandlerInterface() {
  static const ReflectedInterface iface("norv::IAsyncBindRequestHandler", nullptr);
  return iface;
}

// Prefixes "norv::" to the name, so every free function below is registered under the namespace it
// is declared in. The parameter names pair with fn's parameters in order.
template <class R, class... P>
void Function(XTarget& t, const char* name, xvector<xstring> parameterNames, R (*fn)(P...)) {
  RegisterReflectedGlobalFunction(t, xstring("norv::") + name, std::move(parameterNames), fn);
}

// Each enum is registered with its qualified name, every enumerator's name and value, and the size
// of the enum type.
void RegisterEnums(XTarget& t) {
  RegisterReflectedEnum(t, {"norv::EAsyncBindResult",
                            {{"Bound", Bound},
                             {"Pending", Pending},
                             {"DoesNotExist", DoesNotExist},
                             {"NotHandled", NotHandled}},
                            sizeof(EAsyncBindResult)});
  // All seven open modes, including the two that PSpaceMap::OpenPSpace treats as refusing an
  // absent name.
  RegisterReflectedEnum(t, {"norv::EOpenMode",
                            {{"OM_CREATE_NEW", OM_CREATE_NEW},
                             {"OM_CREATE_ALWAYS", OM_CREATE_ALWAYS},
                             {"OM_OPEN_EXISTING", OM_OPEN_EXISTING},
                             {"OM_OPEN_EXISTING_READ_ONLY", OM_OPEN_EXISTING_READ_ONLY},
                             {"OM_OPEN_EXISTING_SHARED_READ", OM_OPEN_EXISTING_SHARED_READ},
                             {"OM_OPEN_ALWAYS", OM_OPEN_ALWAYS},
                             {"OM_DELETE_EXISTING", OM_DELETE_EXISTING}},
                            sizeof(EOpenMode)});
}

// Both fields are character pointers, so they are described by name only and printing shows the
// description rather than the text.
ReflectedClassInfo ClassNameTranslationInfo() {
  return ReflectedClassBuilder<ClassNameTranslation>("norv::ClassNameTranslation")
      .Field("oldClassName", &ClassNameTranslation::oldClassName, Named("char*"))
      .Field("newClassName", &ClassNameTranslation::newClassName, Named("char*"))
      .Build();
}

// The translations array is described by name as a pointer. Its length is a separate 64-bit
// integer field.
ReflectedClassInfo ClassNameTranslationTableInfo() {
  return ReflectedClassBuilder<ClassNameTranslationTable>("norv::ClassNameTranslationTable")
      .Field("translations", &ClassNameTranslationTable::translations,
             Named("norv::ClassNameTranslation*"))
      .Field("numTranslations", &ClassNameTranslationTable::numTranslations,
             Builtin(EReflectionTag::kInt64))
      .Build();
}

// The reusable i32 and b descriptions are built once and shared by the fields that have those
// types.
ReflectedClassInfo LssSettingsInfo() {
  using S = LssSettings;
  const Bc i32 = Builtin(EReflectionTag::kInt32);
  const Bc b = Builtin(EReflectionTag::kBool);
  return ReflectedClassBuilder<S>("norv::LssSettings")
      .Field("flushTimeMilliSec", &S::flushTimeMilliSec, i32)
      .Field("cleanerUtilisationPercent", &S::cleanerUtilisationPercent,
             Builtin(EReflectionTag::kDouble))
      .Field("enableFileBuffering", &S::enableFileBuffering, b)
      .Field("enableWriteThrough", &S::enableWriteThrough, b)
      .Field("maxNumSegmentsInCache", &S::maxNumSegmentsInCache, i32)
      .Field("numSegmentsPerCheckPoint", &S::numSegmentsPerCheckPoint, i32)
      .Field("segmentSize", &S::segmentSize, i32)
      .Field("forceIncrementMSSN", &S::forceIncrementMSSN, b)
      .Field("validateSUTDuringCheckPoint", &S::validateSUTDuringCheckPoint, b)
      .Build();
}

// The result field is described by its enum's qualified name and po as an IPersistable interface
// pointer. EvictDgsNodes is exposed as a method taking no parameters.
ReflectedClassInfo MAsyncBindInfo() {
  return ReflectedClassBuilder<MAsyncBind>("norv::MAsyncBind")
      .Field("result", &MAsyncBind::result, Bc::Enum("norv::EAsyncBindResult"))
      .Field("po", &MAsyncBind::po, Bc::InterfacePtr("norv::IPersistable"))
      .Method("EvictDgsNodes", {}, &MAsyncBind::EvictDgsNodes)
      .Build();
}

// The PSpace pointer is described by name only, and the lock mode by its enum name.
ReflectedClassInfo PSpaceLockModeInfo() {
  return ReflectedClassBuilder<PSpaceLockMode>("norv::PSpaceLockMode")
      .Field("pspace", &PSpaceLockMode::pspace, Named("norv::PSpace*"))
      .Field("mode", &PSpaceLockMode::mode, Bc::Enum("norv::ECSpaceLockMode"))
      .Build();
}

// The nested LssSettings value is described by name only, so a client sees its type and printing
// shows the description in place of its fields.
ReflectedClassInfo PersistStoreSettingsInfo() {
  using S = PersistStoreSettings;
  return ReflectedClassBuilder<S>("norv::PersistStoreSettings")
      .Field("deltasDirPath", &S::deltasDirPath, Named("char*"))
      .Field("lssSettings", &S::lssSettings, Named("norv::LssSettings"))
      .Field("translationTable", &S::translationTable, Named("norv::ClassNameTranslationTable*"))
      .Field("startObjectDeletion", &S::startObjectDeletion, Builtin(EReflectionTag::kBool))
      .Build();
}

// Only methods are added, so no default IPrefVisitor is needed: the builder constructs a probe
// instance only for fields.
ReflectedClassInfo PrefVisitorInfo() {
  return ReflectedClassBuilder<IPrefVisitor>("norv::IPrefVisitor")
      .Method("VisitPref", {"ref"}, &IPrefVisitor::VisitPref)
      .Method("VisitParentPref", {"ref"}, &IPrefVisitor::VisitParentPref)
      .Build();
}

// No fields or methods, so only the name and size are registered.
ReflectedClassInfo PersistObjStateInfo() {
  return ReflectedClassBuilder<PersistObjState>("norv::PersistObjState").Build();
}

// OID has no fields. It takes the built-in OID type operations and exposes three read-only
// accessors.
ReflectedClassInfo OidInfo() {
  return ReflectedClassBuilder<OID>("norv::OID")
      .Ops(BuiltinTypeOps(EReflectionTag::kOid))
      .Method("GetHigh", {}, &OID::GetHigh)
      .Method("GetLow", {}, &OID::GetLow)
      .Method("IsNull", {}, &OID::IsNull)
      .Build();
}

// The two fields are described through the typedef names registered further down in RegisterAll,
// and the type gets its own operations from TypeOpsFor.
ReflectedClassInfo GoidInfo() {
  return ReflectedClassBuilder<Goid>("norv::Goid")
      .Field("oidSpaceGuid", &Goid::oidSpaceGuid, Named("norv::OidSpaceGuid"))
      .Field("oidLow", &Goid::oidLow, Named("norv::OidLow"))
      .Ops(TypeOpsFor<Goid>())
      .Build();
}

ReflectedClassInfo PSpaceInfo() {
  using P = PSpace;
  return ReflectedClassBuilder<P>("norv::PSpace")
      .Method("Close", {}, &P::Close)
      .Method("CreatedNew", {}, &P::CreatedNew)
      .Method("GetCSpace", {}, &P::GetCSpace)
      .Method("GetPersistStore", {}, &P::GetPersistStore)
      .Method("GetName", {}, &P::GetName)
      .Method("WriteDirtyObjectsToLss", {"flushToDisk"},
              static_cast<void (P::*)(bool)>(&P::WriteDirtyObjectsToLss))
      .Method("MarkPersistableAsDirtyWithoutTrace", {"po"}, &P::MarkPersistableAsDirtyWithoutTrace)
      .Method("BindObject", {"oid"}, &P::BindObject)
      .Method("BindObjectIfMemoryResident", {"oid"}, &P::BindObjectIfMemoryResident)
      .Method("TryBindObject", {"oid"}, &P::TryBindObject)
      .Method("MakeMemoryResident", {"oid"}, &P::MakeMemoryResident)
      .Method("AsyncBind2", {"oid"}, &P::AsyncBind2)
      .Method("AsyncBind", {"oid"}, &P::AsyncBind)
      .Method("GetAsyncBindRequestHandler", {}, &P::GetAsyncBindRequestHandler)
      .Method("SetAsyncBindRequestHandler", {"h"}, &P::SetAsyncBindRequestHandler)
      .Method("DeclareObjectDoesNotExist", {"oid"}, &P::DeclareObjectDoesNotExist)
      .Method("MakeObjectPersist", {"affiliateOidLow", "po"},
              static_cast<void (P::*)(std::uint32_t, ptr<IPersistable>)>(&P::MakeObjectPersist))
      .Method("AllocateOid", {"oidHigh", "useIncrementalOidAllocations"}, &P::AllocateOid)
      .Method("GetOidHighForOidAllocations", {}, &P::GetOidHighForOidAllocations)
      .Method("SetOidHighForOidAllocations", {"oidHigh", "useIncrementalOidAllocations"},
              &P::SetOidHighForOidAllocations)
      .Method("MakeObjectPersistWithGivenOID", {"po", "oid", "trace"},
              &P::MakeObjectPersistWithGivenOID)
      .Method("DeclareReachable", {"parent", "child", "trace"}, &P::DeclareReachable)
      .Method("MakeReachableObjectsPersist", {"po"}, &P::MakeReachableObjectsPersist)
      .Method("GetRoot", {"name"}, &P::GetRoot)
      .Method("AddRoot", {"name", "root"}, &P::AddRoot)
      .Method("RemoveRoot", {"name"}, &P::RemoveRoot)
      .Method("AsyncPermanentlyDeleteSubTree", {"obj"}, &P::AsyncPermanentlyDeleteSubTree)
      .Method("AsyncPermanentlyDeleteObject", {"obj"}, &P::AsyncPermanentlyDeleteObject)
      .Method("SyncPermanentlyDeleteSubTree", {"obj"}, &P::SyncPermanentlyDeleteSubTree)
      .Method("SyncPermanentlyDeleteObject", {"obj"}, &P::SyncPermanentlyDeleteObject)
      .Build();
}

// PersistStore is exposed by methods only. OpenTxn's two parameters are named "L" and "n" as they
// stand.
ReflectedClassInfo PersistStoreInfo() {
  using S = PersistStore;
  return ReflectedClassBuilder<S>("norv::PersistStore")
      .Method("Close", {}, &S::Close)
      .Method("CreatedNew", {}, &S::CreatedNew)
      .Method("GetLss", {}, &S::GetLss)
      .Method("StartObjectDeletion", {}, &S::StartObjectDeletion)
      .Method("WriteAllDirtyObjectsToLss", {"flushToDisk"}, &S::WriteAllDirtyObjectsToLss)
      .Method("OpenTxn", {"L", "n"}, &S::OpenTxn)
      .Method("GetDosPeriod", {}, &S::GetDosPeriod)
      .Method("SetDosPeriod", {"time"}, &S::SetDosPeriod)
      .Method("GetNumPSpaces", {}, &S::GetNumPSpaces)
      .Method("GetNumPersistableObjects", {}, &S::GetNumPersistableObjects)
      .Method("GetTypeOpsId", {"rbcv", "typeOps"}, &S::GetTypeOpsId)
      .Method("GetTypeOps", {"tid"}, &S::GetTypeOps)
      .Build();
}

// Opening, transferring and destroying PSpaces inside a transaction are exposed here.
ReflectedClassInfo PersistStoreTxnInfo() {
  using T = PersistStoreTxn;
  return ReflectedClassBuilder<T>("norv::PersistStoreTxn")
      .Method("Close", {}, &T::Close)
      .Method("GetPersistStore", {}, &T::GetPersistStore)
      .Method("OpenPSpace", {"name", "openMode", "cspace"}, &T::OpenPSpace)
      .Method("TransferPSpace", {"dst", "src"}, &T::TransferPSpace)
      .Method("DestroyPSpace", {"name"}, &T::DestroyPSpace)
      .Build();
}

// Both fields are pointers and are described by name only.
ReflectedClassInfo BcTypeOpsInfo() {
  return ReflectedClassBuilder<BcTypeOps>("norv::BcTypeOps")
      .Field("description", &BcTypeOps::description, Named("norv::ReflectionByteCodeValue*"))
      .Field("typeOps", &BcTypeOps::typeOps, Named("norv::TypeOps*"))
      .Build();
}

// The persistent reference's print, serialise and deserialise hooks and its TypeOps.
void PrintPrefHook(xostream& os, const void* r) { PrintPref(os, static_cast<const prefbase*>(r)); }
// Each hook casts the untyped pointer back to prefbase, so the registry may pass these hooks only
// prefbase objects.
void SerialisePrefHook(Archive& ar, const void* r) {
  SerialisePref(ar, static_cast<const prefbase*>(r));
}
void DeserialisePrefHook(InputArchive& ar, void* r) {
  DeserialisePref(ar, static_cast<prefbase*>(r));
}

// Register_Project_zoObject runs first, so zoObject's registrations are in place before anything
// is added to this target. The tree and node classes register themselves through their own
// Register functions.
void RegisterAll() {
  Register_Project_zoObject();
  XTarget& t = *Norv_zoPersistStore_GetXTarget();
  // Class moves each finished description into the registry for this target.
  auto Class = [&t](ReflectedClassInfo info) { RegisterReflectedClass(t, std::move(info)); };
  const Bc u32 = Builtin(EReflectionTag::kUint32);

  BPlusTree::Register(t);
  InternalNode::Register(t);
  LeafNode::Register(t);
  Class(ClassNameTranslationInfo());
  Class(ClassNameTranslationTableInfo());
  RegisterEnums(t);
  Function(t, "GetAssociatedLss", {"po"}, &GetAssociatedLss);
  Function(t, "GetAssociatedPersistStore", {"po"}, &GetAssociatedPersistStore);
  // The async bind handler interface is registered with invokers for both of its methods, using
  // the object from AsyncBindRequestHandlerInterface.
  RegisterReflectedInterface(
      t, AsyncBindRequestHandlerInterface(),
      {ReflectedMethod{"BeginAsyncBindRequest",
                       {"oid"},
                       MakeMethodInvoker(&IAsyncBindRequestHandler::BeginAsyncBindRequest)},
       ReflectedMethod{"EndAsyncBindRequest",
                       {"oid"},
                       MakeMethodInvoker(&IAsyncBindRequestHandler::EndAsyncBindRequest)}});
  Class(LssSettingsInfo());
  Class(MAsyncBindInfo());
  Function(t, "ObjectsBelongToDifferentPSpaces", {"po1", "po2"}, &ObjectsBelongToDifferentPSpaces);
  Function(t, "ObjectsBelongToDifferentPersistStores", {"po1", "po2"},
           &ObjectsBelongToDifferentPersistStores);
  Class(PSpaceLockModeInfo());
  Class(PersistStoreSettingsInfo());
  Function(t, "SetTlsForPSpace", {"pspace"}, &SetTlsForPSpace);
  Function(t, "SynchronousDeepCopyPersistableObject", {"po"},
           &SynchronousDeepCopyPersistableObject);
  Class(PrefVisitorInfo());
  Function(t, "GetOid", {"po"}, &GetOid);
  // IPersistable is the runtime's interface; registering it here adds this target to it.
  RegisterReflectedInterface(t, IPersistable::Reflected(),
                             {ReflectedMethod{"VisitPrefs", {"v"}, nullptr},
                              ReflectedMethod{"RepresentsSubTree", {}, nullptr},
                              ReflectedMethod{"Serialise", {"ar"}, nullptr},
                              ReflectedMethod{"Deserialise", {"ar"}, nullptr},
                              ReflectedMethod{"OnCreate", {"local"}, nullptr},
                              ReflectedMethod{"GetPersistObjState", {}, nullptr}});
  // PersistObjState is registered just after the IPersistable interface whose GetPersistObjState
  // method returns it.
  Class(PersistObjStateInfo());
  Class(OidInfo());
  // The OID and seid parts are all described as unsigned 32-bit integers.
  RegisterReflectedTypedef(t, "norv::OidHigh", u32);
  RegisterReflectedTypedef(t, "norv::OidLow", u32);
  RegisterReflectedTypedef(t, "norv::SeidHigh", u32);
  RegisterReflectedTypedef(t, "norv::SeidLow", u32);
  OidSpaceMap::Register(t);
  Class(GoidInfo());
  // Guid is registered with its type operations by name, then OidSpaceGuid is declared as a
  // typedef of it.
  RegisterReflectedTypeOps(t, Named("norv::Guid"), TypeOpsFor<Guid>());
  RegisterReflectedTypedef(t, "norv::OidSpaceGuid", Named("norv::Guid"));
  Class(PSpaceInfo());
  // These callbacks are registered without the target, unlike the registrations around them.
  RegisterPersistOperationCallbacks();
  Class(PersistStoreInfo());
  Function(t, "AddPSpaceRoot", {"name", "root"}, &AddPSpaceRoot);
  Function(t, "AsyncBindObjectInMemoryGivenOid", {"oid"}, &AsyncBindObjectInMemoryGivenOid);
  Function(t, "AsyncPermanentlyDeleteObject", {"obj"}, &AsyncPermanentlyDeleteObject);
  Function(t, "AsyncPermanentlyDeleteSubTree", {"obj"}, &AsyncPermanentlyDeleteSubTree);
  Function(t, "BindObjectGivenOid", {"oid"}, &BindObjectGivenOid);
  Function(t, "BindObjectInMemoryGivenOid", {"oid"}, &BindObjectInMemoryGivenOid);
  // The cast picks the overload taking two const IPersistable pointers and a trace flag.
  Function(t, "DeclareReachable", {"parent", "child", "trace"},
           static_cast<void (*)(ptr<const IPersistable>, ptr<const IPersistable>, bool)>(
               &DeclareReachable));
  Function(t, "GetAssociatedPSpace", {"po"}, &GetAssociatedPSpace);
  Function(t, "GetPSpaceOfCSpace", {"cs"}, &GetPSpaceOfCSpace);
  Function(t, "GetPSpaceRoot", {"name"}, &GetPSpaceRoot);
  Function(t, "GetThreadPSpace", {}, &GetThreadPSpace);
  Function(t, "MarkPersistentAsDirtyWithoutTrace", {"po"}, &MarkPersistentAsDirtyWithoutTrace);
  // Casts like this one pick the single-pointer overload of each overloaded free function.
  Function(t, "OnGarbageCollectPersistable", {"po"},
           static_cast<void (*)(ptr<IPersistable>)>(&OnGarbageCollectPersistable));
  Function(t, "OpenPersistStore", {"lssPath", "openMode", "settings"}, &OpenPersistStore);
  Function(t, "RemovePSpaceRoot", {"name"}, &RemovePSpaceRoot);
  Function(t, "SetThreadPSpace", {"p"}, &SetThreadPSpace);
  Function(t, "SyncPermanentlyDeleteObject", {"obj"},
           static_cast<void (*)(ptr<IPersistable>)>(&SyncPermanentlyDeleteObject));
  Function(t, "SyncPermanentlyDeleteSubTree", {"obj"},
           static_cast<void (*)(ptr<IPersistable>)>(&SyncPermanentlyDeleteSubTree));
  Function(t, "TryBindObjectGivenOid", {"oid"}, &TryBindObjectGivenOid);
  Class(PersistStoreTxnInfo());
  Function(t, "ClosePSpaceTxn", {"txn"}, &ClosePSpaceTxn);
  // The cast picks the OpenPSpace overload that takes the store as its first parameter.
  Function(t, "OpenPSpace", {"ps", "name", "openMode", "cspace"},
           static_cast<PSpace* (*)(PersistStore*, const char*, EOpenMode, CSpace*)>(&OpenPSpace));
  Function(t, "OpenPSpaceTxn", {"mode"}, &OpenPSpaceTxn);
  Class(BcTypeOpsInfo());
  // Type operation ids are described as 64-bit integers.
  RegisterReflectedTypedef(t, "norv::TypeOpsId", Builtin(EReflectionTag::kInt64));
  // Printing, serialising and deserialising a persistent reference are routed through the three
  // hooks above.
  SetPrefHooks(&PrintPrefHook, &SerialisePrefHook, &DeserialisePrefHook);
  SetReferenceTypeOps(&PrefBaseTypeOps());
  Norv_zoPersistStore_GetXTarget();
}

}  // namespace
}  // namespace norv

using namespace norv;

// A function-local static, so the target is registered on the first call only. Every later call,
// including those from RegisterAll, returns the same pointer.
XTarget* Norv_zoPersistStore_GetXTarget() {
  static XTarget* const target = RegisterTarget({"Norv/zoPersistStore"});
  return target;
}

// gMu is held across RegisterAll, so a concurrent caller waits and then sees gRegistered set.
void Register_Project_zoPersistStore() {
  MutexLock lk(gMu);
  if (gRegistered) return;
  RegisterAll();
  gRegistered = true;
}

// Removes this target, then zoObject's registrations, in the reverse of the order RegisterAll sets
// them up. Clearing gRegistered lets the next Register_Project_zoPersistStore run RegisterAll
// again.
void Unregister_Project_zoPersistStore() {
  MutexLock lk(gMu);
  UnregisterTarget(Norv_zoPersistStore_GetXTarget());
  Unregister_Project_zoObject();
  gRegistered = false;
}
