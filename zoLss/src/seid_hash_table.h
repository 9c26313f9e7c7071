#pragma once
// A hash table from Seid value to IndexEntry: the part of the store's index that holds keys
// too scattered for dense pages.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "index_entry.h"
#include "record_buffer.h"
#include "zoUtils/export.h"

namespace norv {

// An open-addressing hash table with linear probing, at most 3/4 full, in one block of mapped
// memory (fresh from the OS, so zero without being cleared; huge pages once large): inserting
// allocates nothing (but for doubling), lookups touch one or two cache lines, and iteration
// walks memory in order. Key 0 (the null Seid, never stored) marks an
// empty slot; erasing shifts the entries that follow back, so no tombstones build up.
// Iterators are invalidated by every insertion and erasure.
//
// Not thread-safe: the store guards it with its index lock.
class NORV_API SeidHashTable {
 public:
  using value_type = std::pair<std::uint64_t, IndexEntry>;

  template <class V>
  class Iter {
   public:
    Iter(V* p, V* end) : p_(p), end_(end) { Skip(); }
    V& operator*() const { return *p_; }
    V* operator->() const { return p_; }
    Iter& operator++() {
      ++p_;
      Skip();
      return *this;
    }
    bool operator==(const Iter& o) const { return p_ == o.p_; }
    bool operator!=(const Iter& o) const { return p_ != o.p_; }

   private:
    friend class SeidHashTable;
    void Skip() {
      while (p_ != end_ && p_->first == 0) ++p_;
    }
    V* p_;
    V* end_;
  };
  using iterator = Iter<value_type>;
  using const_iterator = Iter<const value_type>;

  SeidHashTable() = default;
  SeidHashTable(SeidHashTable&& other) noexcept { *this = std::move(other); }
  SeidHashTable& operator=(SeidHashTable&& other) noexcept;  // leaves `other` empty

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return cap_; }  // slots
  iterator begin() { return {slots(), slots() + cap_}; }
  iterator end() { return {slots() + cap_, slots() + cap_}; }
  const_iterator begin() const { return {slots(), slots() + cap_}; }
  const_iterator end() const { return {slots() + cap_, slots() + cap_}; }

  iterator find(std::uint64_t key) {
    std::size_t i = FindSlot(key);
    return i == kNotFound ? end() : iterator(slots() + i, slots() + cap_);
  }
  const_iterator find(std::uint64_t key) const {
    std::size_t i = FindSlot(key);
    return i == kNotFound ? end() : const_iterator(slots() + i, slots() + cap_);
  }

  // Inserts (key, e) unless `key` is present; returns its slot and whether it was inserted.
  // Requires: key != 0. Throws std::bad_alloc.
  std::pair<iterator, bool> try_emplace(std::uint64_t key, const IndexEntry& e);
  void erase(iterator it);
  std::size_t erase(std::uint64_t key);

  // Starts fetching the slot where a lookup or insertion of `key` begins into the cache: a
  // caller about to insert many keys prefetches the slot of a key a few inserts ahead, so
  // that the cache misses of a large table overlap.
  void Prefetch(std::uint64_t key) const {
    if (cap_ != 0) __builtin_prefetch(slots() + Home(key), 1, 3);
  }

  void clear();

 private:
  static constexpr std::size_t kNotFound = ~std::size_t{0};

  value_type* slots() { return reinterpret_cast<value_type*>(mem_.data()); }
  const value_type* slots() const { return reinterpret_cast<const value_type*>(mem_.data()); }
  std::size_t Home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  std::size_t FindSlot(std::uint64_t key) const;
  void Rehash(std::size_t newCap);

  RecordBuffer mem_;     // cap_ slots; empty: no slots
  std::size_t cap_ = 0;  // a power of two, or 0
  int shift_ = 64;       // 64 - log2(cap_)
  std::size_t size_ = 0;
};

}  // namespace norv
