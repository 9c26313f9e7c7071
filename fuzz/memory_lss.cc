/*
 * Implements the in-memory store: a transaction buffers its writes and deletions as a list of
 * operations and applies them to the map, in order, only at Close, so Abort leaves the map
 * untouched. Reads copy an element's bytes into an element object that deletes itself on Close.
 * All access to the map and the allocation counters goes through the one mutex.
 */
#include "memory_lss.h"

#include <utility>
#include <vector>

#include "zoUtils/exception_base.h"

namespace norv {

namespace {

// Holds its own copy of the bytes, so GetBuffer stays valid after later Put or Erase calls. The
// destructor is private, so the object can only end through Close.
class MemoryElement final : public IContiguousSerialElement {
 public:
  explicit MemoryElement(std::string bytes) : bytes_(std::move(bytes)) {}
  void Close() override { delete this; }
  std::pair<const void*, ssize_t> GetBuffer() const override {
    return {bytes_.data(), static_cast<ssize_t>(bytes_.size())};
  }

 private:
  ~MemoryElement() override = default;
  std::string bytes_;
};

// Writes and deletions collected in order and applied at Close.
class MemoryTxn final : public ILssTransaction {
 public:
  explicit MemoryTxn(MemoryLss& lss) : lss_(lss) {}

  class Stream final : public ICloseableOutputStream {
   public:
    Stream(MemoryTxn& txn, Seid seid) : txn_(txn), seid_(seid) {}
    void WriteStream(const void* data, ssize_t size) override {
      bytes_.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    void FlushStream() override {}
    void Close() override {
      // The write reaches the transaction's list only when the stream closes. Operations are
      // therefore ordered by stream close, not by stream open, and nothing reaches the map before
      // the transaction's own Close.
      txn_.ops_.push_back(Op{seid_, std::move(bytes_), false});
      delete this;
    }

   private:
    MemoryTxn& txn_;
    Seid seid_;
    std::string bytes_;
  };

  void Close() override {
    // Applied in list order: a write then a deletion of the same Seid leaves it absent, and of two
    // writes to one Seid the later one wins.
    for (Op& op : ops_) {
      if (op.erase) {
        lss_.Erase(op.seid);
      } else {
        lss_.Put(op.seid, std::move(op.bytes));
      }
    }
    delete this;
  }
  void RequestFlushToDisk() override {}
  ICloseableOutputStream* WriteSerialElement(Seid seid) override {
    // The null Seid is refused at the write, before any stream exists, so no operation is queued
    // for it.
    if (seid.GetValue() == 0) throw ExceptionBase("MemoryLss: write of the null Seid");
    return new Stream(*this, seid);
  }
  // A deletion carries empty bytes; only `erase` tells it apart from a write of an empty element.
  void DeleteSerialElement(Seid seid) override { ops_.push_back(Op{seid, {}, true}); }
  void Abort() override { delete this; }

 private:
  struct Op {
    Seid seid;
    std::string bytes;
    bool erase;
  };
  ~MemoryTxn() override = default;

  MemoryLss& lss_;
  std::vector<Op> ops_;
};

}  // namespace

void MemoryLss::Put(Seid seid, std::string bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] creates the entry when absent, so Put both inserts and replaces.
  elements_[seid.GetValue()] = std::move(bytes);
}

void MemoryLss::Erase(Seid seid) {
  std::lock_guard<std::mutex> lock(mutex_);
  elements_.erase(seid.GetValue());
}

bool MemoryLss::Get(Seid seid, std::string& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = elements_.find(seid.GetValue());
  if (it == elements_.end()) return false;
  out = it->second;
  return true;
}

std::vector<std::string> MemoryLss::Elements() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [seid, bytes] : elements_) out.push_back(bytes);
  return out;
}

SeidHigh MemoryLss::AllocateSeidHigh() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Post-increment: nextHigh_ starts at 1, so the first call returns 1, the next 2.
  return nextHigh_++;
}

Seid MemoryLss::AllocateSeid(SeidHigh high) {
  // nextLow_[high] default-inserts 0 for a new high part, so that part's first Seid has low 0,
  // then 1, and so on.
  if (high == 0) throw ExceptionBase("MemoryLss: Seid of high part 0");
  std::lock_guard<std::mutex> lock(mutex_);
  return Seid(high, nextLow_[high]++);
}

IContiguousSerialElement* MemoryLss::OpenSerialElement(Seid seid) {
  std::string bytes;
  // Absent elements give nullptr rather than an empty element.
  if (!Get(seid, bytes)) return nullptr;
  return new MemoryElement(std::move(bytes));
}

ILssTransaction* MemoryLss::OpenTransaction() { return new MemoryTxn(*this); }

LssStats MemoryLss::GetStats() {
  std::lock_guard<std::mutex> lock(mutex_);
  LssStats s;
  s.numSerialElements = static_cast<std::int32_t>(elements_.size());
  for (const auto& [seid, bytes] : elements_)
    s.liveBytes += static_cast<std::int64_t>(bytes.size());
  return s;
}

std::vector<Seid> MemoryLss::ListSerialElements() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Seid> seids;
  seids.reserve(elements_.size());
  // The map is ordered by value, so the Seids come out ascending.
  for (const auto& [seid, bytes] : elements_) seids.push_back(Seid::FromValue(seid));
  return seids;
}

}  // namespace norv
