#pragma once
// The in-memory index of the store: Seid value -> where the element's newest version lies.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index_entry.h"
#include "seid_hash_table.h"
#include "zoUtils/export.h"

namespace norv {

// Ids are handed out one after the other, so a store's keys form dense runs. The index keeps
// them in pages of kPageSize adjacent keys (a bitmap of the keys present and their entries),
// found through a directory by key / kPageSize: inserting a run of new ids writes memory in
// order and never rehashes, and a lookup reads the directory (small, so cached) and one entry.
// Keys too scattered for pages (a file may hold any ids) go to a hash table instead: a page is
// made only while the pages average at least kPageSize / 4 keys (after the first few), so
// memory stays within a few times the entries' own size however the keys lie.
//
// Invariant: a key is in its page if the page existed when the key was inserted, else in the
// hash table; never in both. A page is freed when its last key is erased. Iteration visits the
// pages in the order they were made, then the hash table. Iterators are invalidated by every
// insertion and erasure.
//
// Not thread-safe: the store guards it with its index lock. Const calls may run concurrently.
class NORV_API SeidIndex {
 public:
  static constexpr int kPageBits = 10;
  static constexpr std::size_t kPageSize = std::size_t{1} << kPageBits;

  // What an iterator points at: the key and its entry.
  template <bool Const>
  struct Ref {
    std::uint64_t first;
    std::conditional_t<Const, const IndexEntry, IndexEntry>& second;
  };

  template <bool Const>
  class Iter {
   public:
    using Owner = std::conditional_t<Const, const SeidIndex, SeidIndex>;
    using HashIter =
        std::conditional_t<Const, SeidHashTable::const_iterator, SeidHashTable::iterator>;
    struct Arrow {
      Ref<Const> ref;
      const Ref<Const>* operator->() const { return &ref; }
    };

    Ref<Const> operator*() const {
      if (page_ == owner_->pages_.size()) return {hash_->first, hash_->second};
      auto& p = *owner_->pages_[page_];
      return {(p.number << kPageBits) | slot_, p.entries[slot_]};
    }
    Arrow operator->() const { return {**this}; }
    Iter& operator++() {
      if (page_ == owner_->pages_.size()) {
        ++hash_;
      } else {
        ++slot_;
        Settle();
      }
      return *this;
    }
    bool operator==(const Iter& o) const {
      return page_ == o.page_ && slot_ == o.slot_ && hash_ == o.hash_;
    }
    bool operator!=(const Iter& o) const { return !(*this == o); }

   private:
    friend class SeidIndex;
    Iter(Owner* owner, std::size_t page, std::size_t slot, HashIter hash)
        : owner_(owner), page_(page), slot_(slot), hash_(hash) {}
    // Moves to the first key at or after (page_, slot_), going on to the hash table.
    void Settle() {
      const std::size_t numPages = owner_->pages_.size();
      for (; page_ < numPages; ++page_, slot_ = 0) {
        slot_ = owner_->pages_[page_]->NextUsed(slot_);
        if (slot_ < kPageSize) return;
      }
      slot_ = 0;
      hash_ = owner_->hash_.begin();
    }

    Owner* owner_;
    std::size_t page_;  // position in owner_->pages_; pages_.size(): in the hash table
    std::size_t slot_;  // within the page; 0 in the hash table
    HashIter hash_;     // the hash table's end() while in a page
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  SeidIndex() = default;
  SeidIndex(SeidIndex&& other) noexcept { *this = std::move(other); }
  SeidIndex& operator=(SeidIndex&& other) noexcept;  // leaves `other` empty
  ~SeidIndex();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() { return First(this); }
  iterator end() { return {this, pages_.size(), 0, hash_.end()}; }
  const_iterator begin() const { return First(this); }
  const_iterator end() const { return {this, pages_.size(), 0, hash_.end()}; }

  iterator find(std::uint64_t key) { return Find(this, key); }
  const_iterator find(std::uint64_t key) const { return Find(this, key); }
  std::size_t count(std::uint64_t key) const { return find(key) == end() ? 0 : 1; }
  // Throws std::out_of_range when `key` is absent.
  const IndexEntry& at(std::uint64_t key) const;

  // Inserts (key, e) unless `key` is present; returns where it is and whether it was inserted.
  // Requires: key != 0. Throws std::bad_alloc.
  std::pair<iterator, bool> try_emplace(std::uint64_t key, const IndexEntry& e);
  std::pair<iterator, bool> emplace(std::uint64_t key, const IndexEntry& e) {
    return try_emplace(key, e);
  }
  IndexEntry& operator[](std::uint64_t key) { return try_emplace(key, IndexEntry{}).first->second; }
  void erase(iterator it);
  std::size_t erase(std::uint64_t key);

  // Starts fetching the entry of `key` into the cache: a caller about to insert or look up
  // many scattered keys prefetches a key a few operations ahead, so that misses overlap.
  void Prefetch(std::uint64_t key);

  // Calls f(key, entry) for every key, in iteration order; faster than iterating.
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& page : pages_) {
      const std::uint64_t base = page->number << kPageBits;
      for (std::size_t w = 0; w < kPageSize / 64; ++w) {
        for (std::uint64_t bits = page->used[w]; bits != 0; bits &= bits - 1) {
          const std::size_t slot = (w << 6) | static_cast<std::size_t>(__builtin_ctzll(bits));
          f(base | slot, page->entries[slot]);
        }
      }
    }
    for (const auto& [key, e] : hash_) f(key, e);
  }

  // Makes room in the directory for `n` keys.
  void reserve(std::size_t n);
  void clear();

  // Bytes of memory the index holds (pages, directory and hash table), roughly.
  std::size_t MemoryBytes() const;

 private:
  struct Page {
    // The first used slot at or after `from`, or kPageSize.
    std::size_t NextUsed(std::size_t from) const;
    bool Used(std::size_t slot) const { return (used[slot >> 6] >> (slot & 63)) & 1; }

    std::uint64_t number = 0;  // key >> kPageBits
    std::size_t pos = 0;       // position in pages_
    std::size_t count = 0;     // keys present
    std::uint64_t used[kPageSize / 64] = {};
    IndexEntry entries[kPageSize];  // meaningful where `used`; left unset otherwise
  };

  template <class Self>
  using IterOf = std::conditional_t<std::is_const_v<Self>, const_iterator, iterator>;
  template <class Self>
  static IterOf<Self> First(Self* self) {
    IterOf<Self> it(self, 0, 0, self->hash_.end());
    it.Settle();
    return it;
  }
  template <class Self>
  static IterOf<Self> Find(Self* self, std::uint64_t key) {
    using I = IterOf<Self>;
    if (key == 0) return self->end();
    const std::size_t slot = key & (kPageSize - 1);
    if (const Page* p = self->FindPage(key >> kPageBits); p != nullptr && p->Used(slot))
      return I(self, p->pos, slot, self->hash_.end());
    if (self->hash_.empty()) return self->end();
    return I(self, self->pages_.size(), 0, self->hash_.find(key));
  }
  const Page* FindPage(std::uint64_t number) const {
    auto it = directory_.find(number);
    return it == directory_.end() ? nullptr : it->second;
  }
  // FindPage through a one-page cache: runs of adjacent keys skip the directory.
  Page* CachedPage(std::uint64_t number);
  bool MayAddPage() const;
  Page* AddPage(std::uint64_t number);
  void RemovePage(Page* p);

  std::vector<std::unique_ptr<Page>> pages_;
  std::unordered_map<std::uint64_t, Page*> directory_;  // page number -> page
  SeidHashTable hash_;                                  // the keys not in pages
  std::size_t size_ = 0;
  Page* lastPage_ = nullptr;  // the cache of CachedPage; only non-const calls touch it
};

}  // namespace norv
