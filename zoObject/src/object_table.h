#pragma once
// The table of a space's registered objects.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "zoObject/iobject.h"
#include "zoUtils/export.h"
#include "zoUtils/xvector.h"

namespace norv {

// A sequence of registered objects kept in chunks of kChunkSize entries. Appending never moves
// or copies the entries already held (a growing vector of a million entries would copy them
// about once more in total and hold twice the memory while it does), and indexing stays a shift
// and a mask. Shrinking frees the chunks past the new end.
//
// An entry is 10 bytes for every registered object: its address, a plain pointer (so that a
// leak checker scanning a live space finds its objects), and in an array of its own beside
// the addresses the 16-bit index of its IObject table in a registry shared by every space.
// Invariants:
//   (1) a table index, once handed out, names the same table for the life of the process
//       (tables are static data of the classes; the registry never forgets one);
//   (2) index 0 is never handed out, so every entry of a registered object names a table;
//   (3) at most 65535 tables: Encode refuses a 65536th with NorvSystemException, before any
//       table changes.
//
// Thread-safety: none; the owning space's lock covers every call. The registry behind Encode
// and Decode is safe from any thread: Decode and the lookup of a known table take no lock; only
// entering a table new to the process takes the registry's mutex (a leaf, never held while
// calling out).
class NORV_API ObjectTable {
 public:
  static constexpr std::size_t kChunkBits = 12;
  static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;
  static constexpr std::size_t kMaxTables = std::size_t{1} << 16;

  // One registered object: its address and the registry index of its table. Entries hold in
  // every space (the index is the process's), so they move between tables unchanged.
  struct Entry {
    void* object;
    std::uint16_t table;
  };

  ObjectTable() = default;
  ObjectTable(const ObjectTable&) = delete;
  ObjectTable& operator=(const ObjectTable&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The entry of `p` (not null). Throws NorvSystemException when a 65536th table would be
  // entered; nothing changes then.
  Entry Encode(const ptr<IObject>& p) {
    if (p.table() != lastTable_) {
      lastIndex_ = static_cast<std::uint16_t>(TableIndex(p.table()));
      lastTable_ = p.table();
    }
    return Entry{p.object(), lastIndex_};
  }
  // The object of entry `e`.
  static ptr<IObject> Decode(const Entry& e) { return ptr<IObject>(e.object, TableOf(e.table)); }

  ptr<IObject> operator[](std::size_t i) const { return Decode(entry(i)); }
  Entry entry(std::size_t i) const {
    const Chunk& c = *chunks_[i >> kChunkBits];
    const std::size_t k = i & (kChunkSize - 1);
    return Entry{c.objects[k], c.tables[k]};
  }
  void set_entry(std::size_t i, const Entry& e) {
    Chunk& c = *chunks_[i >> kChunkBits];
    const std::size_t k = i & (kChunkSize - 1);
    c.objects[k] = e.object;
    c.tables[k] = e.table;
  }

  // Room for one more entry: after it, push_entry cannot fail. May throw std::bad_alloc; the
  // table is then unchanged.
  void reserve_one() {
    if ((size_ >> kChunkBits) == chunks_.size()) {
      std::unique_ptr<Chunk> chunk(new Chunk);
      chunks_.push_back(std::move(chunk));  // on std::bad_alloc the chunk goes with `chunk`
    }
  }
  // Appends entry `e` (from Encode or another table). May throw std::bad_alloc, unless
  // reserve_one ran since the last append; the table is then unchanged.
  void push_entry(const Entry& e) {
    reserve_one();
    set_entry(size_++, e);
  }
  // Appends `p`. Throws as Encode or std::bad_alloc; the table is then unchanged.
  void push_back(const ptr<IObject>& p) { push_entry(Encode(p)); }

  // Keeps the first `n` entries (n <= size()) and frees the chunks no longer used.
  void shrink(std::size_t n) {
    size_ = n;
    chunks_.resize((n + kChunkSize - 1) >> kChunkBits);
  }
  void clear() { shrink(0); }
  void swap(ObjectTable& other) noexcept {
    chunks_.swap(other.chunks_);
    std::swap(size_, other.size_);
    std::swap(lastTable_, other.lastTable_);
    std::swap(lastIndex_, other.lastIndex_);
  }

  // Calls f(ptr<IObject>) for each entry in order; `f` must not change the table.
  template <class F>
  void ForEach(F&& f) const {
    for (std::size_t c = 0, left = size_; left > 0; ++c) {
      const std::size_t n = left < kChunkSize ? left : kChunkSize;
      const Chunk& chunk = *chunks_[c];
      for (std::size_t i = 0; i < n; ++i) {
        f(ptr<IObject>(chunk.objects[i], TableOf(chunk.tables[i])));
      }
      left -= n;
    }
  }

  // The index of `table` (not null) in the registry, entered when new (throws as Encode).
  static std::uint64_t TableIndex(const IObject::Table* table);
  // The table of index `index`, handed out by TableIndex.
  static const IObject::Table* TableOf(std::uint64_t index) {
    return tables_[index].load(std::memory_order_acquire);
  }

 private:
  // The addresses first, the indexes after them: 40 KiB for 4096 objects.
  struct Chunk {
    void* objects[kChunkSize];
    std::uint16_t tables[kChunkSize];
  };

  // Index -> table, shared by every space. Entry 0 stays null (invariant (2)). An entry is
  // stored (release) before its index leaves TableIndex; a reader got the index from an entry
  // written after that, so its (acquire) load sees the table. 512 KiB of zeroed static memory,
  // of which only the pages of the indexes in use are ever touched.
  static std::atomic<const IObject::Table*> tables_[kMaxTables];

  xvector<std::unique_ptr<Chunk>> chunks_;
  std::size_t size_ = 0;
  // The table encoded last and its index: a space registers mostly one class at a time.
  const IObject::Table* lastTable_ = nullptr;
  std::uint16_t lastIndex_ = 0;
};

}  // namespace norv
