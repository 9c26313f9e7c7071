#pragma once
// TypeOps: the operations on values of one type, as plain function pointers, so that
// containers whose element types are chosen at run time (the B+ tree) can construct, compare,
// search, serialise and visit them.
//
// Arrays are given as (first element, stride in bytes, count): element i lies at
// first + i * stride, so an array of keys interleaved with payloads is walked in place.
// Requires for every array operation: stride >= size, and the elements lie in live memory.
//
// Searches, over an array sorted ascending by Less:
//   LowerBound        first index whose element is not less than the key, or n
//   UpperBound        first index whose element is greater than the key, or n
//   ReverseLowerBound last index whose element is less than or equal to the key, or -1
//   FindLast          last index whose element equals the key (by Equal), or -1
// Equal and Less: Less must be a strict weak order consistent with Equal.
//
// A null pointer means the type has no such operation (an int holds no references, so its
// VisitPrefsInArray is null). Construction leaves a value that Destruct accepts; Destruct of a
// trivially destructible type does nothing. TypeOps objects are immutable; any thread.

#include <cstddef>
#include <cstdint>

#include "zoObject/reflection_byte_code.h"
#include "zoUtils/export.h"
#include "zoUtils/xostream.h"

namespace norv {

class Archive;
class InputArchive;
class IObjectVisitor;
class IPrefVisitor;

struct TypeOps {
  std::size_t size = 0;
  std::size_t alignment = 1;

  void (*ConstructVariable)(void* v) = nullptr;
  void (*CopyConstructVariable)(void* v, const void* from) = nullptr;
  void (*AssignVariable)(void* v, const void* from) = nullptr;
  void (*DestructVariable)(void* v) = nullptr;
  // Moves the value at `from` into the raw memory at `to`, leaving `from` raw memory. Never
  // throws, so a container can move values where a failure could not be undone; null for a
  // type whose move may throw.
  void (*RelocateVariable)(void* to, void* from) = nullptr;
  void (*ConstructArray)(void* first, std::size_t stride, std::size_t n) = nullptr;
  // Element i of `to` is copy-constructed from element i of `from` (both with their strides).
  void (*CopyConstructArray)(void* to, std::size_t toStride, const void* from,
                             std::size_t fromStride, std::size_t n) = nullptr;
  void (*AssignArray)(void* to, std::size_t toStride, const void* from, std::size_t fromStride,
                      std::size_t n) = nullptr;
  void (*DestructArray)(void* first, std::size_t stride, std::size_t n) = nullptr;

  bool (*Equal)(const void* a, const void* b) = nullptr;
  bool (*Less)(const void* a, const void* b) = nullptr;
  std::int64_t (*LowerBound)(const void* first, std::size_t stride, std::size_t n,
                             const void* key) = nullptr;
  std::int64_t (*UpperBound)(const void* first, std::size_t stride, std::size_t n,
                             const void* key) = nullptr;
  std::int64_t (*ReverseLowerBound)(const void* first, std::size_t stride, std::size_t n,
                                    const void* key) = nullptr;
  std::int64_t (*FindLast)(const void* first, std::size_t stride, std::size_t n,
                           const void* key) = nullptr;

  void (*SerialiseVariable)(Archive& ar, const void* v) = nullptr;
  // Reads into a constructed value. Throws on damaged input (never reads past the end); the
  // value is then valid but unspecified.
  void (*DeserialiseVariable)(InputArchive& ar, void* v) = nullptr;
  void (*SerialiseArray)(Archive& ar, const void* first, std::size_t stride,
                         std::size_t n) = nullptr;
  // Reads n values into n constructed elements; on failure as DeserialiseVariable.
  void (*DeserialiseArray)(InputArchive& ar, void* first, std::size_t stride,
                           std::size_t n) = nullptr;

  void (*VisitObjectsInVariable)(IObjectVisitor& visitor, const void* v) = nullptr;
  void (*VisitObjectsInArray)(IObjectVisitor& visitor, const void* first, std::size_t stride,
                              std::size_t n) = nullptr;
  void (*VisitPrefsInVariable)(IPrefVisitor& visitor, const void* v) = nullptr;
  void (*VisitPrefsInArray)(IPrefVisitor& visitor, const void* first, std::size_t stride,
                            std::size_t n) = nullptr;

  void (*PrintVariable)(xostream& os, const void* v) = nullptr;
};

// The operations of a described type, or null when there are none:
// - the built-ins (integers, double, bool, string, OID) always;
// - the persistent reference (kPrefBase, and kPref of any name) once SetReferenceTypeOps
//   installed them;
// - a description registered with RegisterReflectedTypeOps;
// - kNamed: a registered typedef of that name (resolved, at most kMaxReflectionNesting deep),
//   else the TypeOps of the registered class of that name;
// - kEnum of a registered enumeration: the signed integer operations of its size.
// A malformed description gives null. Any thread.
NORV_API const TypeOps* FindTypeOps(ReflectionByteCode bc);

// The built-in operations (never null). xstring is the string type; OID is a 64-bit word
// printed as "high:low" in hex.
NORV_API const TypeOps& BuiltinTypeOps(EReflectionTag tag);  // Requires: a built-in tag
                                                             // other than kPrefBase

// Hooks for the persistent reference type, which the persistence library defines: its
// TypeOps, and the functions that print, serialise and deserialise one reference. All are null
// until installed; installing null removes them. Any thread.
using PrefPrintFn = void (*)(xostream& os, const void* pref);
using PrefSerialiseFn = void (*)(Archive& ar, const void* pref);
using PrefDeserialiseFn = void (*)(InputArchive& ar, void* pref);
NORV_API void SetReferenceTypeOps(const TypeOps* ops);
NORV_API const TypeOps* GetReferenceTypeOps();
NORV_API void SetPrefHooks(PrefPrintFn print, PrefSerialiseFn serialise,
                           PrefDeserialiseFn deserialise);
NORV_API PrefPrintFn GetPrefPrintHook();
NORV_API PrefSerialiseFn GetPrefSerialiseHook();
NORV_API PrefDeserialiseFn GetPrefDeserialiseHook();
// Through the hooks; throw NorvSystemException when the hook is not installed.
NORV_API void PrintPrefVariable(xostream& os, const void* pref);
NORV_API void SerialisePrefVariable(Archive& ar, const void* pref);
NORV_API void DeserialisePrefVariable(InputArchive& ar, void* pref);

}  // namespace norv
