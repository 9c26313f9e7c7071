#pragma once
// An in-memory IFile whose disk can fail writes and syncs, land only a prefix of a write, and
// act out a power loss: any prefix or subset of the writes since the last sync may be kept,
// the last one torn or garbled.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "file.h"
#include "zoLss/lss_exceptions.h"

namespace norv {

// The disk behind one or more FaultFiles (one at a time). Thread-safe. It keeps the image
// that survives a power loss for certain (`durable`, as of the last sync) and every write and
// truncation since, so a crash image can keep any prefix or any subset of them.
struct FaultDisk {
  struct Op {
    std::uint64_t offset;  // write offset, or the new size of a truncation
    std::string bytes;
    bool truncate = false;
  };
  std::mutex mu;
  std::string current;  // what reads see
  std::string durable;  // what survives a power loss for certain
  std::vector<Op> pending;
  // Fault plan: the Nth write from now (1-based) fails with writeErrno after landing
  // `landBytes` of its bytes; the Nth sync fails with syncErrno. 0: never. Set directly only
  // while no other thread can reach the disk; otherwise through PlanWriteFailure and
  // PlanSyncFailure (a store's background threads may be writing).
  int failWriteIn = 0;
  int writeErrno = EIO;
  std::size_t landBytes = 0;
  int failSyncIn = 0;
  int syncErrno = EIO;
  int numWrites = 0;
  std::size_t largestRead = 0;  // the largest length one ReadAt asked for
  // NextDataRange reports the all-zero blocks (kFileBlockSize) as holes, as a file system may
  // report never-written space; otherwise the whole range may hold data.
  bool reportHoles = false;
  int numSyncs = 0;
  // When numWrites reaches this, `snapshot` becomes the image of a power loss during that
  // write: everything before it kept, half of it landed.
  int snapshotAtWrite = 0;
  std::string snapshot;
  // When numSyncs reaches this, `snapshot` becomes the image of a power loss during that
  // sync: a random subset (seeded by `subsetSeed`) of the writes since the previous one kept.
  int snapshotAtSync = 0;
  unsigned subsetSeed = 1;
  // Set before the store is opened; called without `mu` on the calling thread: before every
  // write with its offset and size, at the start of every sync, and before every read.
  std::function<void(std::uint64_t, std::size_t)> onWrite;
  std::function<void()> onSync;
  std::function<void(std::uint64_t, std::size_t)> onRead;

  // The file after a power loss that kept the first `keep` unsynced bytes, in write order, and
  // garbled the last `garble` of them.
  std::string CrashImage(std::size_t keep, std::size_t garble, unsigned seed = 1) {
    std::lock_guard<std::mutex> g(mu);
    return ImageLocked(keep, garble, seed);
  }
  // The file after a power loss that kept a random subset of the unsynced writes.
  std::string CrashImageSubset(unsigned seed) {
    std::lock_guard<std::mutex> g(mu);
    return SubsetLocked(seed);
  }
  std::string SubsetLocked(unsigned seed) {
    std::mt19937 rng(seed);
    std::string img = durable;
    for (const Op& op : pending) {
      if (!op.truncate && rng() % 2 == 0) continue;
      Apply(img, op, op.bytes.size());
    }
    return img;
  }
  std::size_t UnsyncedBytes() {
    std::lock_guard<std::mutex> g(mu);
    std::size_t n = 0;
    for (const Op& op : pending) n += op.bytes.size();
    return n;
  }

  static void Apply(std::string& img, const Op& op, std::size_t land) {
    if (op.truncate) {
      img.resize(op.offset);
      return;
    }
    if (img.size() < op.offset + land) img.resize(op.offset + land, '\0');
    std::memcpy(&img[op.offset], op.bytes.data(), land);
  }
  void PlanWriteFailure(int in, std::size_t land, int err = EIO) {
    std::lock_guard<std::mutex> g(mu);
    failWriteIn = in;
    landBytes = land;
    writeErrno = err;
  }
  void PlanSyncFailure(int in, int err = EIO) {
    std::lock_guard<std::mutex> g(mu);
    failSyncIn = in;
    syncErrno = err;
  }

  std::string ImageLocked(std::size_t keep, std::size_t garble, unsigned seed) {
    std::string img = durable;
    std::mt19937 rng(seed);
    for (const Op& op : pending) {
      std::size_t land = std::min(keep, op.bytes.size());
      Apply(img, op, land);
      keep -= land;
      if (keep == 0 && !op.truncate) {
        for (std::size_t i = op.offset + land - std::min(garble, land); i < op.offset + land; ++i) {
          img[i] = static_cast<char>(rng());
        }
        break;
      }
    }
    return img;
  }
};

class FaultFile final : public IFile {
 public:
  explicit FaultFile(std::shared_ptr<FaultDisk> disk) : disk_(std::move(disk)) {}

  std::size_t ReadAt(std::uint64_t offset, void* data, std::size_t size) override {
    if (disk_->onRead) disk_->onRead(offset, size);
    std::lock_guard<std::mutex> g(disk_->mu);
    disk_->largestRead = std::max(disk_->largestRead, size);
    const std::string& c = disk_->current;
    if (offset >= c.size()) return 0;
    std::size_t n = std::min<std::size_t>(size, c.size() - offset);
    if (n != 0) std::memcpy(data, c.data() + offset, n);  // `data` may be null for an empty read
    return n;
  }
  void WriteAt(std::uint64_t offset, const void* data, std::size_t size) override {
    if (disk_->onWrite) disk_->onWrite(offset, size);
    std::lock_guard<std::mutex> g(disk_->mu);
    ++disk_->numWrites;
    std::size_t land = size;
    bool fail = disk_->failWriteIn > 0 && --disk_->failWriteIn == 0;
    if (fail) land = std::min(size, disk_->landBytes);
    FaultDisk::Op op{offset, std::string(static_cast<const char*>(data), size)};
    if (disk_->numWrites == disk_->snapshotAtWrite) {
      disk_->pending.push_back(op);
      disk_->snapshot = disk_->ImageLocked(UnsyncedLocked() - size / 2, 0, 1);
      disk_->pending.pop_back();
    }
    op.bytes.resize(land);
    FaultDisk::Apply(disk_->current, op, land);
    disk_->pending.push_back(std::move(op));
    if (fail) throw FileException("injected write failure", disk_->writeErrno);
  }
  void Sync() override {
    if (disk_->onSync) disk_->onSync();
    std::lock_guard<std::mutex> g(disk_->mu);
    ++disk_->numSyncs;
    if (disk_->numSyncs == disk_->snapshotAtSync) {
      disk_->snapshot = disk_->SubsetLocked(disk_->subsetSeed);
    }
    if (disk_->failSyncIn > 0 && --disk_->failSyncIn == 0) {
      throw FileException("injected sync failure", disk_->syncErrno);
    }
    disk_->durable = disk_->current;
    disk_->pending.clear();
  }
  void Truncate(std::uint64_t size) override {
    std::lock_guard<std::mutex> g(disk_->mu);
    disk_->current.resize(size);
    disk_->pending.push_back(FaultDisk::Op{size, {}, true});
  }
  std::uint64_t Size() override {
    std::lock_guard<std::mutex> g(disk_->mu);
    return disk_->current.size();
  }
  const xstring& Path() const override { return path_; }
  std::pair<std::uint64_t, std::uint64_t> NextDataRange(std::uint64_t offset,
                                                        std::uint64_t limit) override {
    std::lock_guard<std::mutex> g(disk_->mu);
    if (!disk_->reportHoles || offset >= limit) return {std::min(offset, limit), limit};
    const std::string& c = disk_->current;
    auto zeroBlock = [&c](std::uint64_t at) {
      const std::uint64_t b = at / kFileBlockSize * kFileBlockSize;
      if (b >= c.size()) return true;
      const std::uint64_t e = std::min<std::uint64_t>(b + kFileBlockSize, c.size());
      return std::all_of(c.begin() + static_cast<std::ptrdiff_t>(b),
                         c.begin() + static_cast<std::ptrdiff_t>(e), [](char x) { return x == 0; });
    };
    auto nextBlock = [](std::uint64_t at) { return (at / kFileBlockSize + 1) * kFileBlockSize; };
    std::uint64_t begin = offset;
    while (begin < limit && zeroBlock(begin)) begin = nextBlock(begin);
    if (begin >= limit) return {limit, limit};
    std::uint64_t end = begin;
    while (end < limit && !zeroBlock(end)) end = nextBlock(end);
    return {begin, std::min(end, limit)};
  }

 private:
  std::size_t UnsyncedLocked() const {
    std::size_t n = 0;
    for (const FaultDisk::Op& op : disk_->pending) n += op.bytes.size();
    return n;
  }

  std::shared_ptr<FaultDisk> disk_;
  xstring path_ = "fault-disk";
};

}  // namespace norv
