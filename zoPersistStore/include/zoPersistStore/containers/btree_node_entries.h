#pragma once
// The entry buffer that both node kinds of a B+ tree share.
//
// A node holds at most kCapacity entries in a buffer sized once, at creation or first read, and
// zero-filled; it never grows or shrinks. Entries [0, count) are live (constructed), the rest
// are raw bytes. A leaf entry is a key followed by its payload (none for a set); an internal
// entry is a key (separator) followed by a child reference (prefbase, moved as plain bytes).
// Offsets and sizes come from the node's CalculatedBTreeTypeInfo.
//
// Thread-safety: under the lock of the node's space, with its PSpace current (the type
// operations are looked up in that PSpace's store on first use).

#include <cstdint>

#include "zoPersistStore/containers/btree_type_info.h"
#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/residency/prefbase.h"

namespace norv {

class NORV_API BTreeNodeEntries {
 public:
  static constexpr std::int64_t kCapacity = 100;
  // Every node but the root holds at least this many entries between operations.
  static constexpr std::int64_t kMinFill = 50;

  BTreeNodeEntries(const BTreeNodeEntries&) = delete;
  BTreeNodeEntries& operator=(const BTreeNodeEntries&) = delete;

  const CalculatedBTreeTypeInfo& Calc() const { return typeInfo.GetCalculatedBTreeTypeInfo(); }
  bool IsInternal() const { return internal_; }
  std::int64_t EntrySize() const {
    const CalculatedBTreeTypeInfo& c = Calc();
    return internal_ ? c.keyAndCrefSize : c.keyAndPayloadSize;
  }
  // Requires: 0 <= i <= kCapacity (i == kCapacity: one past the end).
  std::uint8_t* GetEntry(std::int64_t i) { return entries_.data() + i * EntrySize(); }
  const std::uint8_t* GetEntry(std::int64_t i) const { return entries_.data() + i * EntrySize(); }
  const void* Key(std::int64_t i) const { return GetEntry(i); }
  void* Key(std::int64_t i) { return GetEntry(i); }

  // Moves n live entries of `from` (this node or another of the same types) starting at
  // `fromIndex` to the dead slots of this node starting at `toIndex`; overlapping ranges of one
  // node are handled. The source slots are dead afterwards. Counts are left to the caller.
  // The moves never throw when the element types relocate (TypeOps::RelocateVariable, or as
  // bytes); a type without relocation moves by copying, and a copy that throws leaves the
  // entries half moved.
  void RelocateEntries(std::int64_t toIndex, BTreeNodeEntries& from, std::int64_t fromIndex,
                       std::int64_t n);
  // Destroys n live entries starting at `first`.
  void DestroyEntries(std::int64_t first, std::int64_t n);
  // Moves the value of key `from` into the dead key slot `to` (same types); `from` is dead
  // afterwards.
  void RelocateKey(void* to, void* from) const;
  // Moves the entry at `from`, laid out as this node's entries but held outside any node, into
  // the dead slot i; `from` is dead afterwards.
  void RelocateEntryIn(std::int64_t i, std::uint8_t* from) { RelocateOne(GetEntry(i), from); }

  // Live entries; kept equal to the constructed entries of the buffer.
  std::int64_t count = 0;
  BTreeTypeInfo typeInfo;

 protected:
  explicit BTreeNodeEntries(bool internal) : internal_(internal) {}
  ~BTreeNodeEntries();

  // Sizes the buffer for kCapacity zeroed entries, once.
  void InitEntrysBuffer();
  // A node record is: head (schema, key type, payload type), the node kind's links, then the
  // entries (count, keys, then payloads or children, each section in entry order).
  void SerialiseHead(Archive& ar) const;
  // Reads the head and adopts the stored types; returns the record's schema.
  int DeserialiseHead(InputArchive& ar);
  void SerialiseEntries(Archive& ar) const;
  // Reads a stored node's entries in place: brings the live entries to the stored count
  // (constructing or destroying), then reads keys, then payloads or children. Throws
  // BTreeCorruptException, naming `self`, for a count out of range or keys not strictly
  // ascending, and what the archive or the types' readers throw; the node stays destructible
  // on every path.
  void DeserialiseEntries(InputArchive& ar, int schema, OID self);
  void VisitEntryPrefs(IPrefVisitor& v) const;
  void VisitEntryObjects(IObjectVisitor& v) const;

 private:
  // Records the stored type ids: a node holding entries of other types destroys them first.
  void AdoptStoredTypes(const BTreeTypeInfo& stored);
  void RelocateOne(std::uint8_t* to, std::uint8_t* from) const;
  prefbase& ChildAt(std::uint8_t* entry) const {
    return *reinterpret_cast<prefbase*>(entry + Calc().crefOffset);
  }

  VectorOfByte entries_;
  const bool internal_;
};

}  // namespace norv
