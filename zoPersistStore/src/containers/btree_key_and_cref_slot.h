#pragma once
// One internal entry (separator key, child reference) carried up from a split node to its
// parent. Private to the B+ tree.

#include <cstdint>
#include <cstring>
#include <memory>

#include "zoPersistStore/containers/btree_internal_node.h"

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

}  // namespace norv::detail
