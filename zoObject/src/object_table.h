#pragma once
// The table of a space's registered objects.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "zoObject/iobject.h"
#include "zoUtils/xvector.h"

namespace norv {

// A sequence of object pointers kept in chunks of kChunkSize entries. Appending never moves or
// copies the entries already held (a growing vector of a million entries would copy them about
// once more in total and hold twice the memory while it does), and indexing stays a shift and
// a mask. Shrinking frees the chunks past the new end.
//
// Thread-safety: none; the owning space's lock covers every call.
class ObjectTable {
 public:
  static constexpr std::size_t kChunkBits = 12;
  static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;

  ObjectTable() = default;
  ObjectTable(const ObjectTable&) = delete;
  ObjectTable& operator=(const ObjectTable&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const ptr<IObject>& operator[](std::size_t i) const {
    return chunks_[i >> kChunkBits][i & (kChunkSize - 1)];
  }
  ptr<IObject>& operator[](std::size_t i) { return chunks_[i >> kChunkBits][i & (kChunkSize - 1)]; }

  // Appends `p`. May throw std::bad_alloc; the table is then unchanged.
  void push_back(const ptr<IObject>& p) {
    if ((size_ >> kChunkBits) == chunks_.size()) chunks_.emplace_back(new ptr<IObject>[kChunkSize]);
    (*this)[size_++] = p;
  }

  // Keeps the first `n` entries (n <= size()) and frees the chunks no longer used.
  void shrink(std::size_t n) {
    size_ = n;
    chunks_.resize((n + kChunkSize - 1) >> kChunkBits);
  }
  void clear() { shrink(0); }
  void swap(ObjectTable& other) noexcept {
    chunks_.swap(other.chunks_);
    std::swap(size_, other.size_);
  }

  // Calls f(const ptr<IObject>&) for each entry in order; `f` must not change the table.
  template <class F>
  void ForEach(F&& f) const {
    for (std::size_t c = 0, left = size_; left > 0; ++c) {
      const std::size_t n = left < kChunkSize ? left : kChunkSize;
      const ptr<IObject>* chunk = chunks_[c].get();
      for (std::size_t i = 0; i < n; ++i) f(chunk[i]);
      left -= n;
    }
  }

 private:
  xvector<std::unique_ptr<ptr<IObject>[]>> chunks_;
  std::size_t size_ = 0;
};

}  // namespace norv
