/*
 * Keeps SeidIndex keys in pages of kPageSize adjacent keys, each a bitmap plus entries, reached
 * through a directory by page number and a one-page cache for runs of nearby keys. Keys that may
 * not get a page go to the hash table. Insertion checks the page, then the hash table, and only
 * then makes a page, so a key lives in one place. Erasing a page's last key frees the page and
 * moves the last page into its position.
 */
#include "seid_index.h"

#include <stdexcept>

namespace norv {

namespace {
// Pages that may always be made, whatever the keys; beyond them, pages must average a
// quarter full.
constexpr std::size_t kFreePages = 8;
}  // namespace

// The clears and exchanges leave `other` empty and usable, since a moved-from container's state is
// otherwise unspecified.
SeidIndex& SeidIndex::operator=(SeidIndex&& other) noexcept {
  if (this != &other) {
    pages_ = std::move(other.pages_);
    directory_ = std::move(other.directory_);
    hash_ = std::move(other.hash_);
    size_ = std::exchange(other.size_, 0);
    lastPage_ = std::exchange(other.lastPage_, nullptr);
    other.pages_.clear();
    other.directory_.clear();
  }
  return *this;
}

SeidIndex::~SeidIndex() = default;

// Masks off the bits below `from` in its first word only. For example, from 70 starts at word 1
// with bits 0-5 cleared, so slot 70 itself still counts.
std::size_t SeidIndex::Page::NextUsed(std::size_t from) const {
  for (std::size_t w = from >> 6; w < kPageSize / 64; ++w) {
    std::uint64_t bits = used[w];
    if (w == from >> 6) bits &= ~std::uint64_t{0} << (from & 63);
    if (bits != 0) return (w << 6) | static_cast<std::size_t>(__builtin_ctzll(bits));
  }
  return kPageSize;
}

const IndexEntry& SeidIndex::at(std::uint64_t key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("SeidIndex::at: no such element");
  return it->second;
}

std::pair<SeidIndex::iterator, bool> SeidIndex::try_emplace(std::uint64_t key,
                                                            const IndexEntry& e) {
  // For example, key 3075 is page 3, slot 3 (3 * 1024 + 3).
  const std::uint64_t number = key >> kPageBits;
  const std::size_t slot = key & (kPageSize - 1);
  Page* p = CachedPage(number);
  if (p != nullptr && p->Used(slot)) return {iterator(this, p->pos, slot, hash_.end()), false};
  if (!hash_.empty()) {
    auto h = hash_.find(key);
    // pages_.size() as the page position is the iterator's mark for a hash-table position.
    if (h != hash_.end()) return {iterator(this, pages_.size(), 0, h), false};
  }
  // A page is made only when the key's page does not exist and MayAddPage allows it; otherwise the
  // key goes to the hash table and stays there.
  if (p == nullptr && MayAddPage()) p = AddPage(number);
  if (p == nullptr) {
    auto h = hash_.try_emplace(key, e).first;
    ++size_;
    return {iterator(this, pages_.size(), 0, h), true};
  }
  p->entries[slot] = e;
  p->used[slot >> 6] |= std::uint64_t{1} << (slot & 63);
  ++p->count;
  ++size_;
  return {iterator(this, p->pos, slot, hash_.end()), true};
}

void SeidIndex::erase(iterator it) {
  --size_;
  // pages_.size() marks a hash-table position, as in Find and try_emplace.
  if (it.page_ == pages_.size()) {
    hash_.erase(it.hash_);
    return;
  }
  Page* p = pages_[it.page_].get();
  p->used[it.slot_ >> 6] &= ~(std::uint64_t{1} << (it.slot_ & 63));
  // Freeing the page moves the last page into its position, which is one reason iterators do not
  // survive erasure.
  if (--p->count == 0) RemovePage(p);
}

std::size_t SeidIndex::erase(std::uint64_t key) {
  iterator it = find(key);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

void SeidIndex::Prefetch(std::uint64_t key) {
  const Page* p = CachedPage(key >> kPageBits);
  if (p == nullptr) {
    hash_.Prefetch(key);
    return;
  }
  const std::size_t slot = key & (kPageSize - 1);
  // Prefetches for writing, with high locality, both the bitmap word and the entry that this
  // slot's lookup or insertion touches.
  __builtin_prefetch(&p->used[slot >> 6], 1, 3);
  __builtin_prefetch(&p->entries[slot], 1, 3);
}

void SeidIndex::reserve(std::size_t n) { directory_.reserve(n / kPageSize + 1); }

void SeidIndex::clear() {
  pages_.clear();
  directory_.clear();
  hash_.clear();
  size_ = 0;
  lastPage_ = nullptr;
}

std::size_t SeidIndex::MemoryBytes() const {
  // Adds four pointers per page as an estimate of its directory node; the hash table is counted by
  // capacity, not size.
  return pages_.size() * (sizeof(Page) + sizeof(void*) * 4) +
         hash_.capacity() * sizeof(SeidHashTable::value_type);
}

SeidIndex::Page* SeidIndex::CachedPage(std::uint64_t number) {
  if (lastPage_ != nullptr && lastPage_->number == number) return lastPage_;
  auto it = directory_.find(number);
  if (it == directory_.end()) return nullptr;
  return lastPage_ = it->second;
}

// For example, with 1000 keys the limit is 8 + 1000 / 256 = 11, so at most 11 pages exist.
bool SeidIndex::MayAddPage() const { return pages_.size() < kFreePages + size_ / (kPageSize / 4); }

SeidIndex::Page* SeidIndex::AddPage(std::uint64_t number) {
  std::unique_ptr<Page> page(new Page);  // default-initialised: the entries stay unset
  Page* p = page.get();
  p->number = number;
  p->pos = pages_.size();
  // The directory entry goes in first; if push_back throws, it is removed so that no entry names a
  // page that does not exist.
  directory_.emplace(number, p);
  try {
    pages_.push_back(std::move(page));
  } catch (...) {
    directory_.erase(number);
    throw;
  }
  lastPage_ = p;
  return p;
}

void SeidIndex::RemovePage(Page* p) {
  // The cache is cleared because the page is about to be destroyed.
  if (lastPage_ == p) lastPage_ = nullptr;
  directory_.erase(p->number);
  const std::size_t pos = p->pos;
  if (pos + 1 != pages_.size()) {
    // Fills the gap with the last page and updates its pos, so pages_ stays dense and each pos
    // matches its index; directory pointers stay valid because only the unique_ptr moves.
    pages_[pos] = std::move(pages_.back());
    pages_[pos]->pos = pos;
  }
  pages_.pop_back();
}

}  // namespace norv
