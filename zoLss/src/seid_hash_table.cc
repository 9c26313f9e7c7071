/*
 * Implements lookup, insertion, erasure and growth over slots stored in RecordBuffer memory. Home
 * picks the starting slot, probes wrap around using the mask cap_ - 1, and a slot with key 0 ends
 * a probe. Insertion doubles the capacity before the table would pass 3/4 full, which keeps every
 * probe finite.
 */
#include "seid_hash_table.h"

#include <cstring>
#include <new>

namespace norv {

SeidHashTable& SeidHashTable::operator=(SeidHashTable&& other) noexcept {
  if (this != &other) {
    mem_ = std::move(other.mem_);
    cap_ = std::exchange(other.cap_, 0);
    // Leaves other in the default empty state: no slots, shift 64 and size 0.
    shift_ = std::exchange(other.shift_, 64);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::size_t SeidHashTable::FindSlot(std::uint64_t key) const {
  // Key 0 marks an empty slot, so it is never found.
  if (cap_ == 0 || key == 0) return kNotFound;
  const value_type* s = slots();
  for (std::size_t i = Home(key);; i = (i + 1) & (cap_ - 1)) {
    if (s[i].first == key) return i;
    if (s[i].first == 0) return kNotFound;
  }
}

std::pair<SeidHashTable::iterator, bool> SeidHashTable::try_emplace(std::uint64_t key,
                                                                    const IndexEntry& e) {
  // Example: at capacity 64, size 47 passes (48*4 = 192, not above 192) but size 48 gives 196 and
  // doubles to 128, so at most 48 of 64 slots are used. The check runs before probing, even when
  // the key turns out to be present.
  if ((size_ + 1) * 4 > cap_ * 3) Rehash(cap_ == 0 ? 64 : 2 * cap_);
  value_type* s = slots();
  for (std::size_t i = Home(key);; i = (i + 1) & (cap_ - 1)) {
    if (s[i].first == key) return {iterator(s + i, s + cap_), false};
    if (s[i].first == 0) {
      s[i] = value_type(key, e);
      ++size_;
      return {iterator(s + i, s + cap_), true};
    }
  }
}

void SeidHashTable::erase(iterator it) {
  value_type* s = slots();
  const std::size_t mask = cap_ - 1;
  std::size_t hole = static_cast<std::size_t>(it.p_ - s);
  // Every entry of the cluster after the hole whose home is not cyclically in (hole, j]
  // would be unreachable past the hole: it moves into it, and its slot becomes the hole.
  for (std::size_t j = (hole + 1) & mask; s[j].first != 0; j = (j + 1) & mask) {
    std::size_t home = Home(s[j].first);
    // Example with cap 8: hole 3, an entry at 4 with home 4 stays, and an entry at 5 with home 3
    // moves into slot 3. On wraparound (hole 7, j 0), an entry stays only if its home is above 7
    // or at most 0.
    bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!stays) {
      s[hole] = s[j];
      hole = j;
    }
  }
  s[hole].first = 0;
  --size_;
}

std::size_t SeidHashTable::erase(std::uint64_t key) {
  iterator it = find(key);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

void SeidHashTable::clear() {
  // Zeroes every slot and keeps the capacity.
  if (cap_ != 0) std::memset(mem_.data(), 0, cap_ * sizeof(value_type));
  size_ = 0;
}

void SeidHashTable::Rehash(std::size_t newCap) {
  RecordBuffer mem;
  mem.Extend(newCap * sizeof(value_type));  // a fresh mapping: every slot reads as empty
  RecordBuffer old = std::move(mem_);
  const std::size_t oldCap = cap_;
  mem_ = std::move(mem);
  cap_ = newCap;
  shift_ = 64;
  // Example: newCap 64 takes six halvings, so shift_ is 58 and Home keeps the top 6 bits of the
  // product, a slot in [0, 64).
  for (std::size_t c = newCap; c > 1; c >>= 1) --shift_;
  value_type* s = slots();
  const auto* from = reinterpret_cast<const value_type*>(old.data());
  for (std::size_t k = 0; k < oldCap; ++k) {
    if (from[k].first == 0) continue;
    std::size_t i = Home(from[k].first);
    while (s[i].first != 0) i = (i + 1) & (newCap - 1);
    s[i] = from[k];
  }
}

}  // namespace norv
