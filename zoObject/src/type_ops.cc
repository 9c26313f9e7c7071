/*
 * Finds the type ops for a reflection byte code and holds the persistent-reference hooks.
 * FindTypeOps first tries ops registered for the exact byte code, then decides by tag. References
 * get the ops set through SetReferenceTypeOps, named types follow typedefs or take a reflected
 * class's ops, enums take the signed integer ops of their size, and built-in tags map to
 * TypeOpsFor of their C++ type. The reference ops and the hooks are atomics any thread may set or
 * read; each Pref*Variable function throws while its hook is null.
 */
#include "zoObject/type_ops.h"

#include <atomic>

#include "zoObject/reflected_class.h"
#include "zoObject/reflection_registry.h"
#include "zoObject/type_ops_for.h"
#include "zoUtils/norv_system_exception.h"

namespace norv {
namespace {

// An OID-like word: the layout of a uint64, printed as "high:low" in hex.
struct OidWord {
  std::uint64_t v = 0;
  friend bool operator==(OidWord a, OidWord b) { return a.v == b.v; }
  friend bool operator<(OidWord a, OidWord b) { return a.v < b.v; }
};
// Stored as one fixed 64-bit field, which Deserialise reads back.
void Serialise(Archive& ar, const OidWord& o) { ar.WriteFixed64(o.v); }
void Deserialise(InputArchive& ar, OidWord& o) { o.v = ar.ReadFixed64(); }
// Splits the value into its upper and lower 32 bits: for v = 0x0000000500000003 it writes 5, a
// colon, then 3, each through WriteHex with width argument 4.
void Print(xostream& os, const OidWord& o) {
  WriteHex(os, o.v >> 32, 4);
  os << ':';
  WriteHex(os, o.v & 0xFFFFFFFFu, 4);
}
// Guarantees OidWord has the size and alignment of a uint64, as its comment claims.
static_assert(sizeof(OidWord) == 8 && alignof(OidWord) == alignof(std::uint64_t));

// Release on store and acquire on load, so a reader that sees the pointer also sees the table it
// points to.
std::atomic<const TypeOps*> gReferenceTypeOps{nullptr};
std::atomic<PrefPrintFn> gPrefPrint{nullptr};
std::atomic<PrefSerialiseFn> gPrefSerialise{nullptr};
std::atomic<PrefDeserialiseFn> gPrefDeserialise{nullptr};

// depth counts typedef hops. Past kMaxReflectionNesting the result is null, so a typedef chain
// that loops (A names B, B names A) stops instead of recursing without end.
const TypeOps* FindTypeOpsAt(ReflectionByteCode bc, int depth) {
  if (depth > kMaxReflectionNesting || !bc.IsWellFormed()) return nullptr;
  // Registered ops win over every case below, including enum and built-in tags.
  if (const TypeOps* ops = TryFindRegisteredTypeOps(bc)) return ops;
  switch (bc.Tag()) {
    case EReflectionTag::kPrefBase:
    case EReflectionTag::kPref:
      // Null until SetReferenceTypeOps installs ops.
      return gReferenceTypeOps.load(std::memory_order_acquire);
    case EReflectionTag::kNamed: {
      const xstring name = bc.Name();
      // A typedef is tried before a class of the same name.
      if (const ReflectionByteCodeValue* t = TryFindReflectedTypedef(name)) {
        return FindTypeOpsAt(t->AsReflectionByteCode(), depth + 1);
      }
      if (const ReflectedClass* c = TryFindReflectedClass(name)) return c->GetTypeOps();
      return nullptr;
    }
    case EReflectionTag::kEnum: {
      const ReflectedEnum* e = TryFindReflectedEnum(bc.Name());
      if (e == nullptr) return nullptr;
      // Chosen by byte size only: a 4-byte enum gets the int32 ops, and a size other than 1, 2, 4
      // or 8 gives null.
      switch (e->size) {
        case 1:
          return &BuiltinTypeOps(EReflectionTag::kInt8);
        case 2:
          return &BuiltinTypeOps(EReflectionTag::kInt16);
        case 4:
          return &BuiltinTypeOps(EReflectionTag::kInt32);
        case 8:
          return &BuiltinTypeOps(EReflectionTag::kInt64);
        default:
          return nullptr;
      }
    }
    case EReflectionTag::kVector:
    case EReflectionTag::kInterfacePtr:
      return nullptr;
    // BuiltinTypeOps throws for any tag outside the twelve built-ins, so an unexpected tag makes
    // FindTypeOps throw rather than return null.
    default:
      return &BuiltinTypeOps(bc.Tag());
  }
}

}  // namespace

const TypeOps& BuiltinTypeOps(EReflectionTag tag) {
  switch (tag) {
    case EReflectionTag::kInt8:
      return TypeOpsFor<std::int8_t>();
    case EReflectionTag::kInt16:
      return TypeOpsFor<std::int16_t>();
    case EReflectionTag::kInt32:
      return TypeOpsFor<std::int32_t>();
    case EReflectionTag::kInt64:
      return TypeOpsFor<std::int64_t>();
    case EReflectionTag::kUint8:
      return TypeOpsFor<std::uint8_t>();
    case EReflectionTag::kUint16:
      return TypeOpsFor<std::uint16_t>();
    case EReflectionTag::kUint32:
      return TypeOpsFor<std::uint32_t>();
    case EReflectionTag::kUint64:
      return TypeOpsFor<std::uint64_t>();
    case EReflectionTag::kDouble:
      return TypeOpsFor<double>();
    case EReflectionTag::kBool:
      return TypeOpsFor<bool>();
    case EReflectionTag::kString:
      return TypeOpsFor<xstring>();
    case EReflectionTag::kOid:
      return TypeOpsFor<OidWord>();
    default:
      throw NorvSystemException("BuiltinTypeOps: not a built-in type tag: " +
                                std::to_string(static_cast<int>(tag)));
  }
}

const TypeOps* FindTypeOps(ReflectionByteCode bc) { return FindTypeOpsAt(bc, 0); }

void SetReferenceTypeOps(const TypeOps* ops) {
  gReferenceTypeOps.store(ops, std::memory_order_release);
}
const TypeOps* GetReferenceTypeOps() { return gReferenceTypeOps.load(std::memory_order_acquire); }

// Each hook is stored on its own, so a reader running alongside may see some new hooks and some
// old ones.
void SetPrefHooks(PrefPrintFn print, PrefSerialiseFn serialise, PrefDeserialiseFn deserialise) {
  gPrefPrint.store(print);
  gPrefSerialise.store(serialise);
  gPrefDeserialise.store(deserialise);
}
PrefPrintFn GetPrefPrintHook() { return gPrefPrint.load(); }
PrefSerialiseFn GetPrefSerialiseHook() { return gPrefSerialise.load(); }
PrefDeserialiseFn GetPrefDeserialiseHook() { return gPrefDeserialise.load(); }

void PrintPrefVariable(xostream& os, const void* pref) {
  PrefPrintFn f = gPrefPrint.load();
  // Also reached after Unregister_Project_zoObject clears the hooks.
  if (f == nullptr) throw NorvSystemException("No persistent-reference print hook installed");
  f(os, pref);
}
void SerialisePrefVariable(Archive& ar, const void* pref) {
  PrefSerialiseFn f = gPrefSerialise.load();
  if (f == nullptr) throw NorvSystemException("No persistent-reference serialise hook installed");
  f(ar, pref);
}
void DeserialisePrefVariable(InputArchive& ar, void* pref) {
  PrefDeserialiseFn f = gPrefDeserialise.load();
  if (f == nullptr) {
    throw NorvSystemException("No persistent-reference deserialise hook installed");
  }
  f(ar, pref);
}

}  // namespace norv
