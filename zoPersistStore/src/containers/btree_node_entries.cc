/*
 * A node keeps its entries in a byte buffer sized for kCapacity entries of EntrySize bytes each:
 * the key sits at offset 0, followed by a child reference at crefOffset in internal nodes or a
 * payload at payloadOffset in leaves. Entries are moved and destroyed through the type's ops, or
 * as raw bytes when the type info allows it. A stored node is its head (schema and key and payload
 * types) followed by the count and the entries; reading one first adopts the stored types, then
 * constructs or destroys slots to match the count, reads the values and checks that the keys
 * ascend.
 */
#include "zoPersistStore/containers/btree_nodes.h"

#include <cstring>
#include <new>

#include "containers/btree_internal.h"
#include "identity/oid_serialisation.h"

namespace norv {

namespace {
// Schema 1 stored the entry count as 8 fixed bytes; schema 2 as a variable-length value.
constexpr int kNodeSchema = 2;

[[noreturn]] void ThrowCorrupt(OID self, const char* what) {
  StringStream text;
  text << "B+ tree node " << self << ": " << what;
  ThrowDamagedRecord(BTreeCorruptException(text.str()), {self, "object", {}, 0, -1});
}

}  // namespace

// Only slots [0, count) hold live values, so a node emptied by a merge (count 0) destroys nothing
// here.
BTreeNodeEntries::~BTreeNodeEntries() {
  if (count > 0) DestroyEntries(0, count);
}

void BTreeNodeEntries::InitEntrysBuffer() {
  const std::size_t bytes = static_cast<std::size_t>(kCapacity * EntrySize());
  // The buffer is rebuilt only when its size differs, so entries already held in a buffer of the
  // right size survive a repeated deserialisation.
  if (entries_.size() != bytes) entries_.assign(bytes, 0);
}

namespace btree_detail {

void RelocateValue(const TypeOps& ops, bool asBytes, std::int64_t size, void* to, void* from) {
  if (asBytes) {
    std::memcpy(to, from, static_cast<std::size_t>(size));
  } else if (ops.RelocateVariable != nullptr) {
    ops.RelocateVariable(to, from);
  } else {
    ops.CopyConstructVariable(to, from);
    ops.DestructVariable(from);
  }
}

}  // namespace btree_detail

using btree_detail::RelocateValue;

void BTreeNodeEntries::RelocateKey(void* to, void* from) const {
  const CalculatedBTreeTypeInfo& c = Calc();
  RelocateValue(*c.keyOps, c.keyMovesAsBytes, c.keySize, to, from);
}

void BTreeNodeEntries::RelocateOne(std::uint8_t* to, std::uint8_t* from) const {
  const CalculatedBTreeTypeInfo& c = Calc();
  RelocateKey(to, from);
  if (internal_) {
    // The child reference is moved bitwise, with no constructor or destructor call.
    std::memcpy(to + c.crefOffset, from + c.crefOffset, sizeof(prefbase));
  } else if (c.payloadOps != nullptr) {
    RelocateValue(*c.payloadOps, c.payloadMovesAsBytes, c.payloadSize, to + c.payloadOffset,
                  from + c.payloadOffset);
  }
}

void BTreeNodeEntries::RelocateEntries(std::int64_t toIndex, BTreeNodeEntries& from,
                                       std::int64_t fromIndex, std::int64_t n) {
  // Moving a range onto itself is a no-op.
  if (n <= 0 || (&from == this && toIndex == fromIndex)) return;
  const CalculatedBTreeTypeInfo& c = Calc();
  const std::int64_t size = EntrySize();
  std::uint8_t* to = GetEntry(toIndex);
  std::uint8_t* src = from.GetEntry(fromIndex);
  // Whole entries can be memmoved only when every part moves as bytes; a leaf with payloads that
  // do not still needs a per-entry relocation.
  const bool bytes =
      c.keyMovesAsBytes && (internal_ || c.payloadOps == nullptr || c.payloadMovesAsBytes);
  if (bytes) {
    std::memmove(to, src, static_cast<std::size_t>(n * size));
    return;
  }
  // With overlap inside one node the walk runs away from the destination: moving 3 entries from
  // index 1 to 2 goes from last to first, and moving them from 2 to 1 goes from first to last, so
  // no entry is overwritten before it has moved.
  if (to > src) {
    for (std::int64_t i = n - 1; i >= 0; --i) RelocateOne(to + i * size, src + i * size);
  } else {
    for (std::int64_t i = 0; i < n; ++i) RelocateOne(to + i * size, src + i * size);
  }
}

void BTreeNodeEntries::DestroyEntries(std::int64_t first, std::int64_t n) {
  if (n <= 0) return;
  const CalculatedBTreeTypeInfo& c = Calc();
  const auto stride = static_cast<std::size_t>(EntrySize());
  std::uint8_t* e = GetEntry(first);
  // Parts that move as bytes have no destructor to run; the child references of internal entries
  // are not touched here.
  if (!c.keyMovesAsBytes) c.keyOps->DestructArray(e, stride, static_cast<std::size_t>(n));
  if (!internal_ && c.payloadOps != nullptr && !c.payloadMovesAsBytes) {
    c.payloadOps->DestructArray(e + c.payloadOffset, stride, static_cast<std::size_t>(n));
  }
}

void BTreeNodeEntries::SerialiseHead(Archive& ar) const {
  SerialiseSchema(ar, kNodeSchema);
  typeInfo.Serialise(ar);
}

int BTreeNodeEntries::DeserialiseHead(InputArchive& ar) {
  int schema = 0;
  DeserialiseSchema(ar, kNodeSchema, schema);
  BTreeTypeInfo stored;
  stored.Deserialise(ar);
  AdoptStoredTypes(stored);
  return schema;
}

void BTreeNodeEntries::SerialiseEntries(Archive& ar) const {
  SerialiseVariableLengthUint(ar, static_cast<std::uint32_t>(count));
  if (count == 0) return;
  const CalculatedBTreeTypeInfo& c = Calc();
  const auto stride = static_cast<std::size_t>(EntrySize());
  const auto n = static_cast<std::size_t>(count);
  const std::uint8_t* first = GetEntry(0);
  if (c.keyOps->SerialiseArray == nullptr ||
      (!internal_ && c.payloadOps != nullptr && c.payloadOps->SerialiseArray == nullptr)) {
    throw NorvSystemException("B+ tree: an element type of the tree cannot be stored");
  }
  c.keyOps->SerialiseArray(ar, first, stride, n);
  if (internal_) {
    for (std::size_t i = 0; i < n; ++i) {
      reinterpret_cast<const prefbase*>(first + i * stride + c.crefOffset)->Serialise(ar);
    }
  } else if (c.payloadOps != nullptr) {
    c.payloadOps->SerialiseArray(ar, first + c.payloadOffset, stride, n);
  }
}

void BTreeNodeEntries::AdoptStoredTypes(const BTreeTypeInfo& stored) {
  // Entries of the old types are destroyed while typeInfo still describes them, because Calc would
  // report the new types once they are assigned below.
  if (!typeInfo.SameTypes(stored) && count > 0) {
    DestroyEntries(0, count);
    count = 0;
  }
  typeInfo.keyType = stored.keyType;
  typeInfo.payloadType = stored.payloadType;
  // The calculated sizes and ops are cleared so that Calc works them out again from the adopted
  // types.
  typeInfo.ClearCalculated();
  // A buffer sized for other types is sized again.
  if (!entries_.empty() && entries_.size() != static_cast<std::size_t>(kCapacity * EntrySize())) {
    // The emptied buffer is then filled again by InitEntrysBuffer before any entry is read.
    entries_.clear();
  }
}

void BTreeNodeEntries::DeserialiseEntries(InputArchive& ar, int schema, OID self) {
  std::int64_t n = 0;
  if (schema < 2) {
    n = static_cast<std::int64_t>(ar.ReadFixed64());
  } else {
    DeserialiseVariableLengthUint(ar, n);
  }
  // The range is checked before any slot is built, so a damaged count cannot write past the
  // buffer.
  if (n < 0 || n > kCapacity) ThrowCorrupt(self, "entry count out of range (0..100)");
  const CalculatedBTreeTypeInfo& c = Calc();
  if (c.keyOps->DeserialiseArray == nullptr || c.keyOps->ConstructArray == nullptr ||
      (!internal_ && c.payloadOps != nullptr &&
       (c.payloadOps->DeserialiseArray == nullptr || c.payloadOps->ConstructArray == nullptr))) {
    throw NorvSystemException("B+ tree: an element type of the tree cannot be read");
  }
  InitEntrysBuffer();
  const auto stride = static_cast<std::size_t>(EntrySize());
  // The slots are first brought to n live default values (destroying any surplus, or constructing
  // the missing ones), so that DeserialiseArray always writes into constructed objects.
  if (n < count) {
    DestroyEntries(n, count - n);
    count = n;
  } else if (n > count) {
    std::uint8_t* e = GetEntry(count);
    const auto more = static_cast<std::size_t>(n - count);
    c.keyOps->ConstructArray(e, stride, more);
    if (internal_) {
      for (std::size_t i = 0; i < more; ++i) new (e + i * stride + c.crefOffset) prefbase();
    } else if (c.payloadOps != nullptr) {
      try {
        c.payloadOps->ConstructArray(e + c.payloadOffset, stride, more);
      } catch (...) {
        // When payload construction fails, the keys just built are destroyed again and count is
        // left unchanged, so the node still describes only live slots.
        c.keyOps->DestructArray(e, stride, more);
        throw;
      }
    }
    count = n;
  }
  if (n == 0) return;
  std::uint8_t* first = GetEntry(0);
  const auto un = static_cast<std::size_t>(n);
  c.keyOps->DeserialiseArray(ar, first, stride, un);
  if (internal_) {
    for (std::size_t i = 0; i < un; ++i) {
      reinterpret_cast<prefbase*>(first + i * stride + c.crefOffset)->Deserialise(ar);
    }
  } else if (c.payloadOps != nullptr) {
    c.payloadOps->DeserialiseArray(ar, first + c.payloadOffset, stride, un);
  }
  // Equal or descending neighbours mark the record as damaged; for example keys 5, 5 or 7, 3
  // throw.
  for (std::int64_t i = 1; i < n; ++i) {
    if (!c.keyOps->Less(Key(i - 1), Key(i))) ThrowCorrupt(self, "keys are not strictly ascending");
  }
}

void BTreeNodeEntries::VisitEntryPrefs(IPrefVisitor& v) const {
  if (count == 0) return;
  const CalculatedBTreeTypeInfo& c = Calc();
  const auto stride = static_cast<std::size_t>(EntrySize());
  const auto n = static_cast<std::size_t>(count);
  const std::uint8_t* first = GetEntry(0);
  // Key and payload types without references leave these visitor hooks null and are skipped.
  if (c.keyOps->VisitPrefsInArray != nullptr) c.keyOps->VisitPrefsInArray(v, first, stride, n);
  if (internal_) {
    for (std::size_t i = 0; i < n; ++i) {
      v.VisitPref(*reinterpret_cast<const prefbase*>(first + i * stride + c.crefOffset));
    }
  } else if (c.payloadOps != nullptr && c.payloadOps->VisitPrefsInArray != nullptr) {
    c.payloadOps->VisitPrefsInArray(v, first + c.payloadOffset, stride, n);
  }
}

void BTreeNodeEntries::VisitEntryObjects(IObjectVisitor& v) const {
  if (count == 0) return;
  const CalculatedBTreeTypeInfo& c = Calc();
  const auto stride = static_cast<std::size_t>(EntrySize());
  const auto n = static_cast<std::size_t>(count);
  const std::uint8_t* first = GetEntry(0);
  if (c.keyOps->VisitObjectsInArray != nullptr) c.keyOps->VisitObjectsInArray(v, first, stride, n);
  if (internal_) {
    for (std::size_t i = 0; i < n; ++i) {
      reinterpret_cast<const prefbase*>(first + i * stride + c.crefOffset)->VisitObjects(v);
    }
  } else if (c.payloadOps != nullptr && c.payloadOps->VisitObjectsInArray != nullptr) {
    c.payloadOps->VisitObjectsInArray(v, first + c.payloadOffset, stride, n);
  }
}

}  // namespace norv
