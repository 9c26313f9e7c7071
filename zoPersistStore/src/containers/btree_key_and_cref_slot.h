#pragma once
// Entries held outside the nodes while an insertion runs: the internal entry (separator key,
// child reference) carried up from a split node to its parent, and the new leaf entry, built
// before any node changes. Private to the B+ tree.

#include <cstdint>
#include <cstring>
#include <memory>

#include "zoPersistStore/containers/btree_nodes.h"

namespace norv::detail {

// Holds at most one entry in an inline buffer (heap for entries over 256 bytes), laid out as
// an internal entry of `info`. The destructor destroys a held entry. One thread.
class KeyAndCrefSlot {
 public:
  explicit KeyAndCrefSlot(const CalculatedBTreeTypeInfo& info) : info_(info) {
    if (info.keyAndCrefSize > static_cast<std::int64_t>(sizeof(inline_))) {
      heap_.reset(new std::max_align_t[static_cast<std::size_t>(info.keyAndCrefSize) /
                                           sizeof(std::max_align_t) +
                                       1]);
      buffer_ = reinterpret_cast<std::uint8_t*>(heap_.get());
    } else {
      buffer_ = inline_;
    }
  }
  ~KeyAndCrefSlot() {
    if (contents_ != nullptr) info_.keyOps->DestructVariable(contents_);
  }
  KeyAndCrefSlot(const KeyAndCrefSlot&) = delete;
  KeyAndCrefSlot& operator=(const KeyAndCrefSlot&) = delete;

  // The raw buffer, for the caller to build an entry into before fill().
  std::uint8_t* buffer() const { return buffer_; }
  // The slot holds the entry built in the buffer from now on.
  std::uint8_t* fill() {
    contents_ = buffer_;
    return contents_;
  }
  // Gives the entry up without destroying it.
  std::uint8_t* release() {
    std::uint8_t* c = contents_;
    contents_ = nullptr;
    return c;
  }
  std::uint8_t* contents() const { return contents_; }
  bool empty() const { return contents_ == nullptr; }
  prefbase& Cref() { return *reinterpret_cast<prefbase*>(buffer_ + info_.crefOffset); }

 private:
  const CalculatedBTreeTypeInfo& info_;
  alignas(std::max_align_t) std::uint8_t inline_[256];
  std::unique_ptr<std::max_align_t[]> heap_;
  std::uint8_t* buffer_ = nullptr;
  std::uint8_t* contents_ = nullptr;
};

// One leaf entry (key, then the payload at payloadOffset) laid out as in a leaf of `info`, in an
// inline buffer (heap for entries over 256 bytes). The destructor destroys a built entry that was
// not released. One thread.
class LeafEntrySlot {
 public:
  explicit LeafEntrySlot(const CalculatedBTreeTypeInfo& info) : info_(info) {
    if (info.keyAndPayloadSize > static_cast<std::int64_t>(sizeof(inline_))) {
      heap_.reset(new std::max_align_t[static_cast<std::size_t>(info.keyAndPayloadSize) /
                                           sizeof(std::max_align_t) +
                                       1]);
      buffer_ = reinterpret_cast<std::uint8_t*>(heap_.get());
    } else {
      buffer_ = inline_;
    }
  }
  ~LeafEntrySlot() {
    if (!built_) return;
    if (info_.payloadOps != nullptr)
      info_.payloadOps->DestructVariable(buffer_ + info_.payloadOffset);
    info_.keyOps->DestructVariable(buffer_);
  }
  LeafEntrySlot(const LeafEntrySlot&) = delete;
  LeafEntrySlot& operator=(const LeafEntrySlot&) = delete;

  // Copies `key`, and `payload` into the payload (a default payload when null; nothing for a
  // set). Throws what the copies throw; the slot then holds nothing. Requires: nothing built.
  void Build(const void* key, const void* payload) {
    info_.keyOps->CopyConstructVariable(buffer_, key);
    if (info_.payloadOps != nullptr) {
      try {
        if (payload != nullptr) {
          info_.payloadOps->CopyConstructVariable(buffer_ + info_.payloadOffset, payload);
        } else {
          info_.payloadOps->ConstructVariable(buffer_ + info_.payloadOffset);
        }
      } catch (...) {
        info_.keyOps->DestructVariable(buffer_);
        throw;
      }
    }
    built_ = true;
  }
  const void* key() const { return buffer_; }
  // Gives the built entry up, for the caller to move into a leaf.
  std::uint8_t* release() {
    built_ = false;
    return buffer_;
  }

 private:
  const CalculatedBTreeTypeInfo& info_;
  alignas(std::max_align_t) std::uint8_t inline_[256];
  std::unique_ptr<std::max_align_t[]> heap_;
  std::uint8_t* buffer_ = nullptr;
  bool built_ = false;
};

}  // namespace norv::detail
