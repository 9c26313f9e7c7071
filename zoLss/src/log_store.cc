// The log-structured store: segments of checksummed records, checkpoints and a double-buffered
// superblock, and a cleaner. File layout and recovery rules: doc/format.md; recovery itself:
// recovery.h.
//
// Life cycle of a store:
//
//   OpenLssOnFile --> [recovering] --ok--> [open, writable] --Close--> (checkpoint, freed)
//                          |                    |   `-- write/sync failure --> [failed]
//                          |  read-only mode    v                               (refuses
//                          `------------> [open, read-only] --Close--> (freed)   writes;
//                                                                                Close frees)
//  - failed: a write or sync whose effect on disk is unknown happened; every later commit and
//    allocation throws FileException until the file is reopened (recovery then decides).
//
// Invariants crash safety rests on (cited as "(n)" in the code and tests):
//  (1) A transaction is one record; recovery applies a record whole or not at all.
//  (2) A writable open clears the bytes after a torn end before anything is appended, so a
//      new record never follows garbage.
//  (3) A transaction's record is handed to the OS with one positioned write before Close
//      returns and before readers can see it.
//  (4) Ids are reserved by a durable record before they are handed out; recovery treats every
//      reserved id as used, so no id is ever handed out twice, across crashes too.
//  (5) After any failed write or sync the store latches and writes nothing more.
//  (6) A segment is overwritten only while no durable checkpoint, nor the log after it, needs
//      it: released runs stay pending until the next superblock is durable.
//  (7) A superblock is written only after the checkpoint it names and the log that checkpoint
//      covers are synced (the checkpoint goes to free segments, so one sync serves both).
//      Periodic checkpoints are written by the committing thread and synced and named by the
//      flusher thread while commits go on; the runs released meanwhile stay pending until the
//      next checkpoint (6). At most one checkpoint is unnamed at a time.
//
// Invariants reads rest on (cited as "(RDn)"):
//  (RD1) A run is reused, and its cache entries dropped, only under indexMu_ held exclusively
//       (AllocateRun, which counts it in runsAllocated_). A reader looks its entry up under
//       indexMu_ held shared and takes a reference to the bytes in memory (the current run's
//       image, the cache) before it releases it, so the entry names those bytes.
//  (RD2) Bytes a reader holds a reference to never change: a cache block or a private copy is
//       never written after it is made, the image of the current run only past the end of the
//       committed log, and a new run gets a new image. The checksum and everything after it
//       run without the lock.
//  (RD3) A reader whose bytes are not in memory reads the file without the lock, then checks
//       under it that runsAllocated_ has not moved since its lookup. The bytes an entry names
//       change only after their run was reused, and the writer counts a reuse under the
//       exclusive lock before it writes anything there, so a file read that saw such a write is
//       followed by a check that sees the count. Runs freed at the end of the file are cut off
//       without the index lock: a read that came back short, or whose bytes fail their
//       checksum, proves nothing either. In all those cases the reader looks up and reads again
//       wholly under the lock (which stays correct by RD1). Only a checked read fills the cache,
//       so no cached copy is older than its run's last reuse.
//  (RD4) Readers cannot hold a commit off. A commit publishes its index entries in recent_
//       (recent_entries.h) without taking indexMu_, so it does not wait for the reads under
//       way; readers look there first, then in index_. The entries move into index_ under
//       indexMu_ held exclusively once recent_ is full, before a transaction larger than its
//       room, and before whatever reads the whole index (checkpoint, cleaner, statistics,
//       listing): a wait for the reads under way once per batch, not per commit. indexMu_ lets
//       a waiting writer go first (W1 in writer_first_mutex.h), and a reader holds it only
//       for a lookup and references to memory (RD1, RD3), so such a wait is for those of the
//       reads under way when it asked, never for file reads (except the rare reads redone under
//       the lock) nor for reads that keep coming. Inside that hold a reader takes only the
//       segment cache's lock, and only shared.
//  (RD5) Only the holder of commitMu_ changes index_ and recent_, so it reads them without
//       indexMu_. Accounting (live bytes per run, liveBytes_) is done when an entry is
//       published, against the newest entry of its key in recent_ or index_.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "checkpoint.h"
#include "cleaner.h"
#include "crc32c.h"
#include "errors.h"
#include "log_format.h"
#include "log_store.h"
#include "recent_entries.h"
#include "recovery.h"
#include "segment_cache.h"
#include "segment_table.h"
#include "superblock.h"
#include "transaction.h"
#include "writer_first_mutex.h"
#include "zoUtils/mutex.h"
#include "zoUtils/thread_annotations.h"
#include "zoUtils/thread_name.h"
#include "zoUtils/tracer.h"

namespace norv {

CorruptLSSException::~CorruptLSSException() = default;
FileException::~FileException() = default;
IContiguousSerialElement::~IContiguousSerialElement() = default;
ILssTransaction::~ILssTransaction() = default;
ILogStructuredStore::~ILogStructuredStore() = default;

bool ILogStructuredStore::ReadSerialElement(Seid seid, SerialElementBytes& out) {
  out = SerialElementBytes{};
  IContiguousSerialElement* element = OpenSerialElement(seid);
  if (element == nullptr) return false;
  const auto [data, size] = element->GetBuffer();
  out.owner = std::shared_ptr<const void>(element, [](const void* e) {
    const_cast<IContiguousSerialElement*>(static_cast<const IContiguousSerialElement*>(e))->Close();
  });
  out.data = data;
  out.size = static_cast<std::size_t>(size);
  return true;
}

void ILogStructuredStore::AllocateSeids(SeidHigh high, Seid* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = AllocateSeid(high);
}

xostream& operator<<(xostream& os, Seid seid) {
  os << '(' << seid.GetHigh() << ',' << seid.GetLow() << ')';
  return os;
}

namespace {

using namespace lss_format;

class LogStore;

// Buffers of committed transactions, kept for reuse by new ones of any store of the process: a
// stream of commits, also across a store closed and another opened, reuses memory instead of
// faulting in fresh pages for every record (record buffers are mappings, returned to the system
// when freed). A leaf mutex, held only to move a record in or out. Never destroyed, so stores
// may outlive static destruction.
class SparePool {
 public:
  static constexpr std::size_t kMaxSpares = 2;
  static constexpr std::size_t kMaxSpareBytes = 4u << 20;

  static SparePool& Get() {
    static SparePool* pool = new SparePool;
    return *pool;
  }
  // Room for every spare up front: Return, called from a transaction's destructor, never
  // allocates.
  SparePool() { spares_.reserve(kMaxSpares); }
  TxnRecord Take() NORV_EXCLUDES(mu_) {
    MutexLock g(mu_);
    if (spares_.empty()) return TxnRecord{};
    TxnRecord r = std::move(spares_.back());
    spares_.pop_back();
    return r;
  }
  // Keeps the buffers of an ordinary transaction; those of a very large one are freed.
  void Return(TxnRecord&& rec) NORV_EXCLUDES(mu_) {
    if (rec.bytes.capacity() > kMaxSpareBytes || rec.ops.capacity() > kMaxSpareBytes) return;
    MutexLock g(mu_);
    if (spares_.size() < kMaxSpares) spares_.push_back(std::move(rec));
  }

 private:
  Mutex mu_;
  std::vector<TxnRecord> spares_ NORV_GUARDED_BY(mu_);
};

// An element's bytes: a range of a cached segment, or a private copy. Holding `owner` keeps
// the bytes alive until Close, even after the cache dropped the segment.
class Element final : public IContiguousSerialElement {
 public:
  Element(SegmentCache::Block owner, const char* p, std::size_t n)
      : owner_(std::move(owner)), p_(p), n_(n) {}
  void Close() override { delete this; }
  std::pair<const void*, ssize_t> GetBuffer() const override {
    return {p_, static_cast<ssize_t>(n_)};
  }

 private:
  ~Element() override = default;
  SegmentCache::Block owner_;
  const char* p_;
  std::size_t n_;
};

// Log bytes written between two periodic checkpoints, at least, per checkpoint byte.
constexpr std::uint64_t kCheckpointGrowth = 4;

struct LowRange {
  std::uint64_t next = 0;                  // next low to hand out
  std::uint64_t limit = 0;                 // lows below this are reserved on disk (4)
  std::uint64_t chunk = kLowReserveChunk;  // lows the next reservation adds
};

class LogStore final : public ILogStructuredStore, public TransactionSink {
 public:
  LogStore(std::unique_ptr<IFile> file, bool readOnly, const LssSettings& settings,
           std::uint32_t segmentSize)
      : file_(std::move(file)),
        readOnly_(readOnly),
        settings_(settings),
        segSize_(segmentSize),
        cache_(file_.get(), kSegmentsOffset, segmentSize, settings.maxNumSegmentsInCache),
        cleaner_(file_.get(),
                 std::min(95.0, std::max(0.0, settings.cleanerUtilisationPercent)) / 100.0),
        table_(segmentSize) {}

  // Creates a new store in an empty file: the first log segment, an empty checkpoint, its
  // superblocks and, last, the file header, synced in that order (7), so that a file without
  // a header is an unfinished creation (IsUnfinishedCreation).
  void Create() NORV_EXCLUDES(commitMu_) {
    MutexLock g(commitMu_);
    cur_ = AllocateRun(1, SegState::kLog);
    curMssn_ = nextMssn_++;
    curOff_ = kSegmentHeaderSize;
    WriteSegmentHeader(cur_, 1, curMssn_, 0);
    SetTail(NewTail(1));
    SyncLocked();  // a file with anything after it must carry it (IsUnfinishedCreation)
    Checkpoint(false);
    try {
      WriteFileHeader(file_.get(), segSize_);
    } catch (...) {
      failed_ = true;
      throw;
    }
    SyncLocked();
    StartFlusher();
  }

  // Recovers an existing store (recovery.h). Runs before any other thread exists.
  void Recover() NORV_EXCLUDES(commitMu_) {
    MutexLock g(commitMu_);
    RecoveredLog r = Recovery(file_.get(), segSize_).Run();
    {
      BasicWriterLock<WriterFirstSharedMutex> ig(indexMu_);
      index_ = std::move(r.index);
      liveBytes_ = r.liveBytes;
      readCur_ = r.segment;
      readCurSpan_ = r.table[r.segment].span;
    }
    cur_ = r.segment;
    table_ = std::move(r.table);
    nextHigh_ = r.nextHigh;
    {
      MutexLock idg(idMu_);
      for (const auto& [high, limit] : r.lowLimits) lows_[high] = LowRange{limit, limit};
    }
    cpHead_ = r.cpHead;
    lastCheckpointBytes_ = r.superblock.cpLength;
    sbSeq_ = r.sbSeq;
    curOff_ = r.offset;
    curMssn_ = r.mssn;
    nextSeq_ = r.nextSeq;
    durableSeq_ = r.nextSeq - 1;
    nextMssn_ = r.nextMssn;
    if (auto tail = NewTail(curSpan())) {
      file_->ReadAt(SegStart(cur_), tail->data(), curOff_);
      SetTail(std::move(tail));
    }
    // Runs the replay emptied are released like those a commit empties (6).
    for (std::uint32_t i = 0; i < table_.size(); ++i) {
      if (i != cur_ && table_[i].state == SegState::kLog && table_[i].live == 0) table_.Release(i);
    }
    if (readOnly_) return;
    if (!r.otherSlotAgrees) {
      // A file written before superblocks came in pairs, or a pair torn or damaged: the
      // other slot is made to name this checkpoint too before anything reuses a run (6).
      Superblock copy = r.superblock;
      copy.seq = sbSeq_ + 1;
      try {
        WriteSuperblock(file_.get(), copy);
      } catch (...) {
        failed_ = true;
        throw;
      }
      sbSeq_ = copy.seq;
    }
    if (r.needHeader) WriteSegmentHeader(cur_, 1, curMssn_, r.prevMssn);
    if (r.dirtyTail) {  // (2)
      std::uint64_t runEnd = std::uint64_t{curSpan()} * segSize_;
      std::string zeros(static_cast<std::size_t>(runEnd - curOff_), '\0');
      file_->WriteAt(SegStart(cur_) + curOff_, zeros.data(), zeros.size());
    }
    if (r.needHeader || r.dirtyTail || !r.otherSlotAgrees) SyncLocked();
    // Nothing replayed: the durable checkpoint describes the whole store, and Close needs to
    // write another only if this session appends a record.
    if (r.replayedRecords == 0 && !r.needHeader && !r.dirtyTail) unchangedFromSeq_ = nextSeq_;
    if (settings_.forceIncrementMSSN) Roll(0);
    StartFlusher();
  }

  void Close() override {
    StopFlusher();
    std::exception_ptr err;
    {
      MutexLock g(commitMu_);
      err = bgError_;
      // A session that appended nothing to a store that opened without replay leaves the file
      // as it found it: its checkpoint would repeat the durable one (and cost three syncs).
      const bool unchanged = nextSeq_ == unchangedFromSeq_ && !cpUnnamed_;
      if (!readOnly_ && !failed_ && !unchanged) {
        try {
          Checkpoint(false);  // after the one the flusher may have left unnamed
        } catch (...) {
          err = std::current_exception();
        }
      }
    }
    delete this;
    if (err) std::rethrow_exception(err);
  }

  // Frees a store whose open failed, writing nothing more.
  void Discard() {
    StopFlusher();
    delete this;
  }

  SeidHigh AllocateSeidHigh() override {
    MutexLock g(commitMu_);
    CheckWritable();
    if (nextHigh_ > 0xFFFFFFFFull) ThrowMisuse(file_->Path(), "all Seid high parts are used");
    SeidHigh h = static_cast<SeidHigh>(nextHigh_);
    std::string rec(kRecordHeaderSize, '\0');
    rec.push_back(static_cast<char>(kOpHighReserve));
    Put32(rec, static_cast<std::uint32_t>(h + 1ull));  // wraps to 0 only at the last one
    Append(rec);
    SyncLocked();  // (4)
    nextHigh_ = h + 1ull;
    return h;
  }

  // Lows below a range's limit are handed out under idMu_ alone, from the range of the high
  // part asked for last when it is the same; only a reservation (its chunk doubling from
  // kLowReserveChunk ids) takes the commit lock to append its record (4).
  Seid AllocateSeid(SeidHigh high) override {
    if (high == 0) ThrowMisuse(file_->Path(), "AllocateSeid with high part 0");
    {
      MutexLock g(idMu_);
      if (failed_ || readOnly_) CheckWritableUnlocked();
      LowRange& r = RangeOf(high);
      if (r.next < r.limit) return Seid(high, static_cast<SeidLow>(r.next++));
    }
    MutexLock g(commitMu_);  // reservations are made one at a time
    CheckWritable();
    std::uint64_t limit;
    std::uint64_t chunk;
    {
      MutexLock idg(idMu_);
      LowRange& r = RangeOf(high);
      if (r.next < r.limit) return Seid(high, static_cast<SeidLow>(r.next++));
      limit = r.limit;
      chunk = r.chunk;
    }
    if (limit > 0xFFFFFFFFull) {
      StringStream s;
      s << "all Seid low parts of high part " << high << " are used";
      ThrowMisuse(file_->Path(), s.str().c_str());
    }
    const std::uint64_t newLimit = std::min<std::uint64_t>(limit + chunk, 1ull << 32);
    std::string rec(kRecordHeaderSize, '\0');
    rec.push_back(static_cast<char>(kOpLowReserve));
    Put32(rec, high);
    Put64(rec, newLimit);
    Append(rec);  // without idMu_: it may write a checkpoint, which reads the ranges
    MutexLock idg(idMu_);
    LowRange& r = RangeOf(high);
    r.limit = newLimit;
    r.chunk = std::min(2 * chunk, kMaxLowReserveChunk);
    return Seid(high, static_cast<SeidLow>(r.next++));
  }

  // The next low of the same high part: ids handed out one after the other are adjacent.
  void AllocateAffiliateSeid(Seid& seid) override { seid = AllocateSeid(seid.GetHigh()); }

  // What the range of the high part holds is taken under one idMu_; the rest one by one, through
  // AllocateSeid's reservations.
  void AllocateSeids(SeidHigh high, Seid* out, std::size_t count) override {
    if (high == 0) ThrowMisuse(file_->Path(), "AllocateSeids with high part 0");
    std::size_t taken = 0;
    {
      MutexLock g(idMu_);
      if (failed_ || readOnly_) CheckWritableUnlocked();
      LowRange& r = RangeOf(high);
      for (; taken < count && r.next < r.limit; ++taken) {
        out[taken] = Seid(high, static_cast<SeidLow>(r.next++));
      }
    }
    for (; taken < count; ++taken) out[taken] = AllocateSeid(high);
  }

  // Memory is read under the index lock, the file without it where it can be (RD1 to RD4).
  IContiguousSerialElement* OpenSerialElement(Seid seid) override {
    SegmentCache::Block owner;
    const char* p = nullptr;
    std::size_t size = 0;
    if (!Locate(seid, owner, p, size)) return nullptr;
    return new Element(std::move(owner), p, size);
  }

  bool ReadSerialElement(Seid seid, SerialElementBytes& out) override {
    SegmentCache::Block owner;
    const char* p = nullptr;
    std::size_t size = 0;
    if (!Locate(seid, owner, p, size)) {
      out = SerialElementBytes{};
      return false;
    }
    out.owner = std::move(owner);
    out.data = p;
    out.size = size;
    return true;
  }

  // The checked bytes of `seid`'s newest version: `p` (`size` bytes), kept alive by `ownerOut`;
  // false when there is no such element.
  bool Locate(Seid seid, SegmentCache::Block& ownerOut, const char*& pOut, std::size_t& sizeOut) {
    for (bool locked = false;; locked = true) {
      IndexEntry e;
      SegmentCache::Block owner;
      const char* p = nullptr;
      std::uint32_t seg;
      std::uint32_t inSeg;
      bool fillCache = false;  // a miss within one segment: the segment is read for the cache
      std::uint64_t runsAllocated;
      {
        BasicReaderLock<WriterFirstSharedMutex> g(indexMu_);
        switch (recent_.Find(seid.GetValue(), &e)) {  // the newest entries first (RE2)
          case RecentEntries::Found::kErased:
            return false;
          case RecentEntries::Found::kEntry:
            break;
          case RecentEntries::Found::kAbsent: {
            auto it = index_.find(seid.GetValue());
            if (it == index_.end()) return false;
            e = it->second;
            break;
          }
        }
        seg = e.segment + e.offset / segSize_;
        inSeg = e.offset % segSize_;
        const bool inCurrentRun = seg >= readCur_ && seg < readCur_ + readCurSpan_;
        if (inCurrentRun && tailR_ && std::uint64_t{e.offset} + e.size <= tailR_->size) {
          // e.segment == readCur_: entries name the head of their run.
          owner = SegmentCache::Block(tailR_, tailR_->data());
          p = owner.get() + e.offset;
        } else if (cache_.Enabled() && !inCurrentRun) {
          owner = cache_.Find(seg);
          if (owner) {
            p = owner.get() + inSeg;
            // An element crossing into the next segments of its run is read in place when
            // their copies are adjacent (one run image); otherwise from the file.
            for (std::uint64_t end = std::uint64_t{inSeg} + e.size, k = 1; p && k * segSize_ < end;
                 ++k) {
              if (cache_.Find(seg + k).get() != owner.get() + k * segSize_) p = nullptr;
            }
          } else {
            fillCache = std::uint64_t{inSeg} + e.size <= segSize_;
          }
        }
        if (p == nullptr && locked) p = ReadFromFile(e, seg, inSeg, fillCache, owner, true);
        runsAllocated = runsAllocated_;
      }
      if (p == nullptr) {
        // Checked after the read (RD3): a file cut off or a run reused meanwhile, or bytes that
        // fail their checksum, send the read back under the lock.
        p = ReadFromFile(e, seg, inSeg, fillCache, owner, false);
        if (p == nullptr || Crc32c(p, e.size) != e.crc) continue;
        {
          BasicReaderLock<WriterFirstSharedMutex> g(indexMu_);
          if (runsAllocated_ != runsAllocated) continue;
          if (fillCache) cache_.Insert(seg, owner);
        }
        ownerOut = std::move(owner);
        pOut = p;
        sizeOut = e.size;
        return true;
      }
      if (Crc32c(p, e.size) != e.crc) {  // without the lock (RD2)
        StringStream s;
        s << "element " << seid << " of " << e.size << " bytes fails its checksum";
        ThrowCorrupt(file_->Path(), SegStart(e.segment) + e.offset, s.str());
      }
      ownerOut = std::move(owner);
      pOut = p;
      sizeOut = e.size;
      return true;
    }
  }

  ILssTransaction* OpenTransaction() override {
    if (readOnly_) ThrowMisuse(file_->Path(), "the store is open read-only: no transactions");
    return new Transaction(this);
  }

  LssStats GetStats() override {
    LssStats st;
    MutexLock g(commitMu_);
    MergeRecent();
    {
      BasicReaderLock<WriterFirstSharedMutex> ig(indexMu_);
      st.numSerialElements = static_cast<std::int32_t>(index_.size());
    }
    st.liveBytes = liveBytes_;
    st.fileSize = static_cast<std::int64_t>(file_->Size());
    st.numCommits = static_cast<std::int64_t>(nextSeq_ - 1);
    return st;
  }

  // Copied under the commit mutex, sorted after it, so commits wait only for the copy.
  std::vector<Seid> ListSerialElements() override {
    std::vector<Seid> seids;
    {
      MutexLock cg(commitMu_);
      MergeRecent();
      BasicReaderLock<WriterFirstSharedMutex> g(indexMu_);
      seids.reserve(index_.size());
      index_.ForEach(
          [&](std::uint64_t key, const IndexEntry&) { seids.push_back(Seid::FromValue(key)); });
    }
    std::sort(seids.begin(), seids.end());
    return seids;
  }

  void FlushToDisk() override {
    if (readOnly_) return;
    MutexLock g(commitMu_);
    CheckWritable();
    SyncLocked();
  }

  bool IsReadOnly() const override { return readOnly_; }

  // See CheckpointsHandedToFlusherForTest.
  std::uint64_t CheckpointsHandedToFlusher(bool awaitNamed) NORV_EXCLUDES(commitMu_) {
    MutexLock lk(commitMu_);
    while (awaitNamed && cpUnnamed_ && !failed_) cpNamed_.Wait(lk);
    return cpHandedOver_;
  }

  // Commits the record of one transaction (1, 3). Its operations are applied to the index in
  // their order, so a later one on the same element replaces an earlier one, as replay does.
  void CommitRecord(TxnRecord& rec, bool flush) override NORV_EXCLUDES(commitMu_) {
    {
      MutexLock g(commitMu_);
      CheckWritable();
    }
    if (rec.NumOps() == 0 && !flush) return;
    if (rec.elementTooLarge) ThrowMisuse(file_->Path(), "element too large");
    const std::size_t payload = rec.bytes.size() - kRecordHeaderSize;
    if (payload > kMaxPayloadSize ||
        AlignRecord(rec.bytes.size()) + kSegmentHeaderSize + kLinkRecordSize > kMaxSegmentSize) {
      ThrowMisuse(file_->Path(), "transaction too large");
    }
    // One pass over the whole payload, outside the commit mutex.
    const std::uint32_t payloadCrc = Crc32c(rec.bytes.data() + kRecordHeaderSize, payload);
    const std::size_t pad = AlignRecord(rec.bytes.size()) - rec.bytes.size();
    std::memset(rec.bytes.Extend(pad), 0, pad);
    MutexLock g(commitMu_);
    CheckWritable();
    const std::size_t len = rec.bytes.size();
    if (rec.NumOps() != 0) {
      MakeRoom(len);
      const std::uint32_t seg = cur_;
      const std::uint32_t off = curOff_;
      WriteRecordHere(PlaceForWrite(rec.bytes, SegStart(seg) + off), len,
                      static_cast<std::uint32_t>(payload), payloadCrc);
      const std::size_t numOps = rec.NumOps();
      auto entryOf = [&](const TxnOp& op) {
        return IndexEntry{seg, static_cast<std::uint32_t>(off + op.at), op.size, op.crc};
      };
      if (numOps <= recent_.Room()) {
        // Published beside the index: no wait for the reads under way (RE1-RE4).
        for (std::size_t i = 0; i < numOps; ++i) {
          const TxnOp& op = rec.Op(i);
          if (op.IsDelete()) {
            PublishErased(op.seid);
          } else {
            Publish(op.seid, entryOf(op));
          }
        }
      } else {
        BasicWriterLock<WriterFirstSharedMutex> ig(indexMu_);
        MergeRecentLocked();
        constexpr std::size_t kAhead = 8;  // fetched ahead: the misses of a large table overlap
        for (std::size_t i = 0; i < std::min(kAhead, numOps); ++i) index_.Prefetch(rec.Op(i).seid);
        for (std::size_t i = 0; i < numOps; ++i) {
          if (i + kAhead < numOps) index_.Prefetch(rec.Op(i + kAhead).seid);
          const TxnOp& op = rec.Op(i);
          if (op.IsDelete()) {
            auto it = index_.find(op.seid);
            if (it != index_.end()) {
              Unlive(it->second);
              index_.erase(it);
            }
            continue;
          }
          SetEntry(op.seid, entryOf(op));
        }
      }
    }
    AfterAppend(rec.NumOps() == 0 ? 0 : len);
    if (flush || !EnsureFlusher()) {
      SyncLocked();
    } else {
      dirty_.store(true, std::memory_order_release);
    }
  }

  TxnRecord TakeRecord() override { return SparePool::Get().Take(); }

  void ReturnRecord(TxnRecord&& rec) override { SparePool::Get().Return(std::move(rec)); }

 private:
  ~LogStore() override = default;

  std::uint64_t SegStart(std::uint32_t seg) const {
    return kSegmentsOffset + std::uint64_t{seg} * segSize_;
  }
  std::uint32_t curSpan() const NORV_REQUIRES(commitMu_) { return table_[cur_].span; }

  void CheckWritable() NORV_REQUIRES(commitMu_) { CheckWritableUnlocked(); }
  void CheckWritableUnlocked() {
    if (readOnly_) ThrowMisuse(file_->Path(), "the store is open read-only: writes are refused");
    if (failed_) {
      StringStream s;
      s << "zoLss: '" << file_->Path()
        << "' refuses writes after a failed write or sync; reopen the store";
      throw FileException(s.str(), EIO);
    }
  }

  // Every file write of the store; latches on failure (5).
  void Write(std::uint64_t at, const void* p, std::size_t n) NORV_REQUIRES(commitMu_) {
    try {
      file_->WriteAt(at, p, n);
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

  void SyncLocked() NORV_REQUIRES(commitMu_) {
    try {
      file_->Sync();
    } catch (...) {
      failed_ = true;  // (5)
      throw;
    }
    durableSeq_ = nextSeq_ - 1;
    dirty_.store(false, std::memory_order_release);
  }

  void WriteSegmentHeader(std::uint32_t seg, std::uint32_t span, std::uint64_t mssn,
                          std::uint64_t prev) NORV_REQUIRES(commitMu_) {
    unsigned char h[kSegmentHeaderSize];
    EncodeSegmentHeader(SegmentHeader{span, mssn, prev}, h);
    Write(SegStart(seg), h, sizeof h);
  }

  // Makes the file at least `end` bytes long before a run up to there is written: appends
  // within the file's size change no file size, so they do not wait for the journal commit of
  // a concurrent sync. The new bytes read as zero, which recovery takes for an unwritten run.
  // Not for the first run of a new store (IsUnfinishedCreation looks at the file's size).
  void ExtendFileTo(std::uint64_t end) NORV_REQUIRES(commitMu_) {
    try {
      if (file_->Size() < end) file_->Truncate(end);
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

  // The bytes of entry `e` (in segment `seg` at `inSeg`) read from the file, `owner` made
  // their owner: with `fillCache` the whole segment (cached at once when `underLock`),
  // otherwise a private copy of the element. Null when the file ends before them, which
  // under the lock is corruption (thrown).
  const char* ReadFromFile(const IndexEntry& e, std::uint32_t seg, std::uint32_t inSeg,
                           bool fillCache, SegmentCache::Block& owner, bool underLock) {
    if (fillCache) {
      owner = cache_.Read(seg);
      if (underLock) cache_.Insert(seg, owner);
      return owner.get() + inSeg;
    }
    char* const copy = NewElementCopy(e.size, owner);
    if (file_->ReadAt(SegStart(e.segment) + e.offset, copy, e.size) != e.size) {
      if (!underLock) return nullptr;
      ThrowCorrupt(file_->Path(), SegStart(e.segment) + e.offset,
                   "element extends past the end of the file");
    }
    return copy;
  }

  // Room for a copy of an element of `size` bytes, kept alive by `owner`. Elements read one by
  // one are mostly small objects: up to 256 bytes, the bytes share one allocation with the
  // owner's count.
  static char* NewElementCopy(std::size_t size, SegmentCache::Block& owner) {
    if (size <= 64) return NewSmallCopy<64>(owner);
    if (size <= 256) return NewSmallCopy<256>(owner);
    auto copy = std::make_shared<std::vector<char>>(size);
    owner = SegmentCache::Block(copy, copy->data());
    return copy->data();
  }
  template <std::size_t N>
  static char* NewSmallCopy(SegmentCache::Block& owner) {
    auto copy = std::make_shared<std::array<char, N>>();
    owner = SegmentCache::Block(copy, copy->data());
    return copy->data();
  }

  // Takes a free run for `state`, dropping any cached copy of its old bytes while no reader
  // can hold an index entry into it (6).
  std::uint32_t AllocateRun(std::uint32_t span, SegState state) NORV_REQUIRES(commitMu_) {
    BasicWriterLock<WriterFirstSharedMutex> ig(indexMu_);
    ++runsAllocated_;  // before any byte of the run changes (RD3)
    std::uint32_t head = table_.Allocate(span, state);
    for (std::uint32_t i = 0; i < span; ++i) cache_.Invalidate(head + i);
    return head;
  }

  // Fills in the header of the record at `rec` (kRecordHeaderSize bytes of room, then
  // `payload` bytes whose CRC-32C is `payloadCrc`, then zeros up to `len`, the aligned size)
  // and writes it at the end of the log without moving to another run.
  void WriteRecordHere(char* rec, std::size_t len, std::uint32_t payload, std::uint32_t payloadCrc)
      NORV_REQUIRES(commitMu_) {
    RecordHeader h;
    h.length = payload;
    h.seq = nextSeq_;
    h.durableSeq = durableSeq_;
    h.payloadCrc = payloadCrc;
    EncodeRecordHeader(h, reinterpret_cast<unsigned char*>(rec));
    Write(SegStart(cur_) + curOff_, rec, len);
    if (tailW_) std::memcpy(tailW_->data() + curOff_, rec, len);
    curOff_ += static_cast<std::uint32_t>(len);
    ++nextSeq_;
  }
  void WriteRecordHere(std::string& rec) NORV_REQUIRES(commitMu_) {
    auto payload = static_cast<std::uint32_t>(rec.size() - kRecordHeaderSize);
    std::uint32_t crc = Crc32c(rec.data() + kRecordHeaderSize, payload);
    rec.resize(AlignRecord(rec.size()), '\0');
    WriteRecordHere(rec.data(), rec.size(), payload, crc);
  }

  // Where the record in `b` is to be written from when it goes to `fileOffset`. A large one
  // bound for an unbuffered file is moved up within its buffer (whose memory starts a
  // block) to lie as it will in the file's blocks, so that the file writes it in place; a
  // move within memory already touched costs less than the file's copy into fresh memory.
  char* PlaceForWrite(RecordBuffer& b, std::uint64_t fileOffset) {
    constexpr std::size_t kInPlaceMin = 64 << 10;
    const std::size_t len = b.size();
    const std::size_t lead = fileOffset % kFileBlockSize;
    if (!file_->IsDirect() || len < kInPlaceMin || lead == 0) return b.data();
    try {
      b.Extend(lead);
    } catch (const std::bad_alloc&) {
      return b.data();  // written through the file's own aligned copy instead
    }
    std::memmove(b.data() + lead, b.data(), len);
    return b.data() + lead;
  }

  // Appends one record (1, 3), laid out as for WriteRecordHere; returns the run and the
  // offset in it where the record starts.
  std::pair<std::uint32_t, std::uint32_t> Append(char* rec, std::size_t len, std::uint32_t payload,
                                                 std::uint32_t payloadCrc)
      NORV_REQUIRES(commitMu_) {
    MakeRoom(len);
    std::pair<std::uint32_t, std::uint32_t> at{cur_, curOff_};
    WriteRecordHere(rec, len, payload, payloadCrc);
    return at;
  }
  // The same for a record built in `rec` (header room, then the payload).
  std::pair<std::uint32_t, std::uint32_t> Append(std::string& rec) NORV_REQUIRES(commitMu_) {
    auto payload = static_cast<std::uint32_t>(rec.size() - kRecordHeaderSize);
    std::uint32_t crc = Crc32c(rec.data() + kRecordHeaderSize, payload);
    rec.resize(AlignRecord(rec.size()), '\0');
    return Append(rec.data(), rec.size(), payload, crc);
  }

  // Moves the log to a new run when the current one has no room for a record of `len` bytes.
  void MakeRoom(std::size_t len) NORV_REQUIRES(commitMu_) {
    if (curOff_ + len + kLinkRecordSize > std::uint64_t{curSpan()} * segSize_) Roll(len);
  }

  // Moves the log to a new run with room for a record of `len` bytes: a next-segment record
  // in the current run, then the new run's header.
  void Roll(std::size_t len) NORV_REQUIRES(commitMu_) {
    std::uint64_t need = kSegmentHeaderSize + len + kLinkRecordSize;
    auto span = static_cast<std::uint32_t>((need + segSize_ - 1) / segSize_);
    // Pending runs are freed by a checkpoint (6): one is written rather than grow the file
    // (for this run or the next checkpoint's) once they hold more bytes than the checkpoint
    // would write (and at least 64 KiB), or when they are many.
    auto wantCheckpoint = [&]() NORV_REQUIRES(commitMu_) {
      const std::uint64_t pendingBytes = std::uint64_t{table_.NumPending()} * segSize_;
      std::uint64_t blobEstimate;
      {
        BasicReaderLock<WriterFirstSharedMutex> ig(indexMu_);
        blobEstimate = index_.size() * 24 + table_.size() * 2;
      }
      return (pendingBytes >= std::max<std::uint64_t>(64 << 10, blobEstimate) &&
              !table_.HasFreeRun(span, 1)) ||
             table_.NumPending() >= std::max<std::uint32_t>(4, table_.size() / 8);
    };
    // Written and named here, so that the runs it frees serve this roll already (naming the
    // checkpoint the flusher is syncing may free enough).
    if (wantCheckpoint()) {
      FinishCheckpoint();
      if (wantCheckpoint()) Checkpoint(false);
    }
    std::uint32_t next = AllocateRun(span, SegState::kLog);
    ExtendFileTo(SegStart(next + span));
    std::string link(kRecordHeaderSize, '\0');
    link.push_back(static_cast<char>(kOpNextSegment));
    Put32(link, next);
    Put64(link, nextMssn_);
    WriteRecordHere(link);
    WriteSegmentHeader(next, span, nextMssn_, curMssn_);
    std::uint32_t old = cur_;
    std::shared_ptr<const RunImage> sealed = tailW_;
    std::uint32_t oldSpan = curSpan();
    cur_ = next;
    SetTail(NewTail(span));
    // The image of the run left behind is complete: it serves reads from the cache now.
    if (sealed) cache_.Put(old, oldSpan, sealed);
    curMssn_ = nextMssn_++;
    curOff_ = kSegmentHeaderSize;
    ++segmentsSinceCheckpoint_;
    if (table_[old].state == SegState::kLog && table_[old].live == 0) table_.Release(old);
  }

  // An image for a new current run of `span` segments, or null when reads of that run
  // go to the file: the cache is off, or the run is longer than the cache.
  std::shared_ptr<RunImage> NewTail(std::uint32_t span) const {
    if (!cache_.Enabled() || span > static_cast<std::uint32_t>(settings_.maxNumSegmentsInCache)) {
      return nullptr;
    }
    return std::make_shared<RunImage>(std::size_t{span} * segSize_);
  }

  // Makes `tail` the image of run cur_ for the writer and the readers.
  void SetTail(std::shared_ptr<RunImage> tail) NORV_REQUIRES(commitMu_) {
    BasicWriterLock<WriterFirstSharedMutex> ig(indexMu_);
    readCur_ = cur_;
    readCurSpan_ = curSpan();
    tailW_ = tail;
    tailR_ = std::move(tail);
  }

  // The newest entry of `seid` as the writer sees it: in recent_ or else in the index.
  bool CurrentEntry(std::uint64_t seid, IndexEntry* out) const NORV_REQUIRES(commitMu_) {
    switch (recent_.FindForWriter(seid, out)) {
      case RecentEntries::Found::kEntry:
        return true;
      case RecentEntries::Found::kErased:
        return false;
      case RecentEntries::Found::kAbsent:
        break;
    }
    const Index& index = IndexForWriter();
    auto it = index.find(seid);
    if (it == index.end()) return false;
    *out = it->second;
    return true;
  }

  // The index as the writer reads it without indexMu_ (RD5): only the holder of commitMu_
  // changes it (with indexMu_ also held exclusively), so under commitMu_ it stands still.
  const Index& IndexForWriter() const NORV_REQUIRES(commitMu_) NORV_NO_THREAD_SAFETY_ANALYSIS {
    return index_;
  }

  // Publishes the newest entry of `seid` in recent_, which has room for it.
  void Publish(std::uint64_t seid, const IndexEntry& e) NORV_REQUIRES(commitMu_) {
    IndexEntry old;
    const bool had = CurrentEntry(seid, &old);
    recent_.Put(seid, e);
    Live(e);
    if (had) Unlive(old);
  }
  void PublishErased(std::uint64_t seid) NORV_REQUIRES(commitMu_) {
    IndexEntry old;
    if (!CurrentEntry(seid, &old)) return;
    recent_.PutErased(seid);
    Unlive(old);
  }

  // Moves the entries of recent_ into the index. The only wait of a commit for the reads under
  // way, once per RecentEntries::kCapacity keys.
  void MergeRecent() NORV_REQUIRES(commitMu_) {
    if (recent_.empty()) return;
    BasicWriterLock<WriterFirstSharedMutex> ig(indexMu_);
    MergeRecentLocked();
  }
  void MergeRecentLocked() NORV_REQUIRES(commitMu_, indexMu_) { recent_.MoveInto(index_); }

  // Counts the bytes of a published entry live in its run, and takes those of one it replaced
  // or erased out again (which releases a log run left with nothing live).
  void Live(const IndexEntry& e) NORV_REQUIRES(commitMu_) {
    table_.AddLive(e.segment, static_cast<std::int64_t>(kWriteOpHeader + e.size));
    liveBytes_ += e.size;
  }
  void Unlive(const IndexEntry& e) NORV_REQUIRES(commitMu_) {
    table_.AddLive(e.segment, -static_cast<std::int64_t>(kWriteOpHeader + e.size));
    liveBytes_ -= e.size;
    if (e.segment != cur_ && table_[e.segment].live == 0) table_.Release(e.segment);
  }

  LowRange& RangeOf(SeidHigh high) NORV_REQUIRES(idMu_) {
    if (high != lastHigh_) {
      lastRange_ = &lows_[high];
      lastHigh_ = high;
    }
    return *lastRange_;
  }

  // Sets the entry of `seid` in the index itself. Requires: recent_ is empty (RE2).
  void SetEntry(std::uint64_t seid, const IndexEntry& e) NORV_REQUIRES(commitMu_, indexMu_) {
    auto [it, fresh] = index_.try_emplace(seid, e);
    Live(e);
    if (!fresh) {
      const IndexEntry old = it->second;
      it->second = e;
      Unlive(old);
    }
  }

  // After a commit of `committed` bytes: cleaning, and a checkpoint every
  // numSegmentsPerCheckPoint segments. The cleaner may copy up to four times the bytes
  // committed plus a segment, so it keeps pace with any rate of overwrites (at the target
  // utilisation a run freed costs at most a few times its free bytes in copies).
  void AfterAppend(std::size_t committed) NORV_REQUIRES(commitMu_) {
    const std::uint64_t budget = 4 * std::uint64_t{committed} + segSize_;
    bool clean = cleaner_.NeedsCleaning(table_, cur_) || cleaning_;
    for (std::uint64_t copied = 0; clean && copied < budget && cleaner_.GoesOn(table_, cur_);) {
      std::uint32_t victim = cleaner_.PickVictim(table_, cur_);
      if (victim == SegmentTable::kNone) break;
      std::uint64_t live = table_[victim].live;
      if (!CleanRun(victim)) break;
      copied += live + kRecordHeaderSize;
    }
    cleaning_ = clean && cleaner_.GoesOn(table_, cur_);
    // The interval grows with the checkpoint, so that checkpoints write at most a
    // 1/kCheckpointGrowth share of the bytes the log does, however large the index; the log
    // that a crash leaves to replay stays bounded by that many times the checkpoint.
    const std::uint64_t interval = std::max<std::uint64_t>(
        std::uint64_t(std::max(1, settings_.numSegmentsPerCheckPoint)) * segSize_,
        kCheckpointGrowth * lastCheckpointBytes_);
    // While the previous one is still being synced, the next commit checks again.
    if (segmentsSinceCheckpoint_ * segSize_ >= interval && !cpUnnamed_) Checkpoint(bgCheckpoints_);
  }

  // Copies the live elements of run `victim` to the head of the log, then releases it (6).
  // False when its records do not account for all its live bytes (it is then left alone).
  bool CleanRun(std::uint32_t victim) NORV_REQUIRES(commitMu_) {
    std::vector<std::pair<std::uint64_t, IndexEntry>> live;
    MergeRecent();  // the cleaner reads the index alone, and SetEntry below writes it (RE2)
    {
      BasicReaderLock<WriterFirstSharedMutex> ig(indexMu_);
      live = cleaner_.LiveElements(table_, index_, victim);
    }
    std::uint64_t found = 0;
    for (const auto& [seid, e] : live) found += kWriteOpHeader + e.size;
    if (found != table_[victim].live) return false;
    // Each record fills the room left in the current run, or a fresh segment when the next
    // element does not fit there, so the copies pack their runs densely.
    const std::uint64_t freshRoom = segSize_ - kSegmentHeaderSize - kLinkRecordSize;
    for (std::size_t i = 0; i < live.size();) {
      std::uint64_t room = std::uint64_t{curSpan()} * segSize_ - curOff_ - kLinkRecordSize;
      if (AlignRecord(kRecordHeaderSize + kWriteOpHeader + live[i].second.size) > room) {
        room = freshRoom;
      }
      std::string rec(kRecordHeaderSize, '\0');
      std::vector<std::pair<std::uint64_t, std::size_t>> pos;
      std::size_t first = i;
      do {
        const IndexEntry& e = live[i].second;
        std::size_t at = rec.size();
        rec.resize(at + kWriteOpHeader + e.size);
        rec[at] = static_cast<char>(kOpWrite);
        std::string h;
        Put64(h, live[i].first);
        Put32(h, e.size);
        std::memcpy(&rec[at + 1], h.data(), 12);
        std::uint64_t from = SegStart(e.segment) + e.offset;
        if (file_->ReadAt(from, &rec[at + kWriteOpHeader], e.size) != e.size ||
            Crc32c(&rec[at + kWriteOpHeader], e.size) != e.crc) {
          ThrowCorrupt(file_->Path(), from, "element copied by the cleaner fails its checksum");
        }
        pos.emplace_back(live[i].first, at + kWriteOpHeader);
        ++i;
      } while (i < live.size() &&
               AlignRecord(rec.size() + kWriteOpHeader + live[i].second.size) <= room);
      auto [seg, off] = Append(rec);
      BasicWriterLock<WriterFirstSharedMutex> ig(indexMu_);
      for (std::size_t k = 0; k < pos.size(); ++k) {
        const IndexEntry& e = live[first + k].second;
        SetEntry(pos[k].first,
                 IndexEntry{seg, static_cast<std::uint32_t>(off + pos[k].second), e.size, e.crc});
      }
    }
    if (table_[victim].state == SegState::kLog) table_.Release(victim);
    return true;
  }

  // Writes a checkpoint to free segments (7). `background`: the flusher syncs it and writes
  // the superblocks naming it; otherwise that is done before returning. Either way the runs
  // pending free when it was taken become free once both superblocks are durable (6). Any
  // checkpoint still unnamed is named first, so there is at most one.
  void Checkpoint(bool background) NORV_REQUIRES(commitMu_) {
    FinishCheckpoint();
    if (cpHead_ != SegmentTable::kNone) {
      table_.Release(cpHead_);
      cpHead_ = SegmentTable::kNone;
    }
    CheckpointState st;
    st.nextRecordSeq = nextSeq_;
    st.nextMssn = nextMssn_;
    st.tailSegment = cur_;
    st.tailOffset = curOff_;
    st.tailMssn = curMssn_;
    st.nextHigh = nextHigh_;
    {
      MutexLock idg(idMu_);
      for (const auto& [high, r] : lows_) st.lowLimits.emplace_back(high, r.limit);
    }
    std::uint32_t head;
    std::optional<CheckpointEncoder> enc;
    MergeRecent();  // the checkpoint holds the whole index
    {
      BasicReaderLock<WriterFirstSharedMutex> ig(indexMu_);
      if (settings_.validateSUTDuringCheckPoint) ValidateUsage();
      enc.emplace(index_, table_.size(), st.lowLimits.size(), segSize_, std::move(cpBuffer_));
    }
    head = AllocateRun(enc->SegmentsNeeded(), SegState::kCheckpoint);
    ExtendFileTo(SegStart(head + enc->SegmentsNeeded()));
    auto [blob, blobSize] = enc->Finish(st, table_);
    Write(SegStart(head), blob, blobSize);
    UnnamedCheckpoint& cp = cpUnnamed_.emplace(UnnamedCheckpoint{});
    cp.id = ++cpCount_;
    cp.sb.seq = sbSeq_ + 1;
    cp.sb.cpOffset = SegStart(head);
    cp.sb.cpLength = blobSize;
    cp.sb.cpCrc = Crc32c(blob, blobSize);
    cp.sb.segmentSize = segSize_;
    if (RecordBuffer b = enc->TakeBuffer(); b.capacity() <= kMaxKeptCheckpointBuffer)
      cpBuffer_ = std::move(b);
    cp.toFree = table_.PendingSegments();
    cpHead_ = head;
    lastCheckpointBytes_ = blobSize;
    segmentsSinceCheckpoint_ = 0;
    if (!background || !EnsureFlusher()) {
      FinishCheckpoint();
      return;
    }
    ++cpHandedOver_;
    {
      MutexLock fg(flushMu_);
      cpWake_ = true;
    }
    flushCv_.NotifyOne();
  }

  // One step of naming the unnamed checkpoint; the caller has synced the file since the
  // previous step (or since the checkpoint was written): the first superblock of the pair,
  // then the second, then the pending runs it frees (6, 7). Once both superblocks are
  // durable, a damaged or torn slot makes recovery fall back to a superblock naming the same
  // checkpoint, never to the previous one, whose runs are reused now.
  void StepCheckpoint() NORV_REQUIRES(commitMu_) {
    UnnamedCheckpoint& cp = *cpUnnamed_;
    if (cp.superblocksWritten < 2) {
      Superblock sb = cp.sb;
      sb.seq += cp.superblocksWritten;
      try {
        WriteSuperblock(file_.get(), sb);
      } catch (...) {
        failed_ = true;
        throw;
      }
      sbSeq_ = sb.seq;
      ++cp.superblocksWritten;
      return;
    }
    table_.FreeSegments(cp.toFree);
    cpUnnamed_.reset();
    cpNamed_.NotifyAll();
    std::uint32_t used = table_.UsedPrefix();
    if (used < table_.size()) {
      table_.Truncate(used);
      try {
        file_->Truncate(SegStart(used));
      } catch (...) {
        failed_ = true;
        throw;
      }
    }
  }

  // Names the unnamed checkpoint, if any, on this thread.
  void FinishCheckpoint() NORV_REQUIRES(commitMu_) {
    while (cpUnnamed_) {
      SyncLocked();
      StepCheckpoint();
    }
  }

  // validateSUTDuringCheckPoint: the live counts kept per run must equal those recomputed
  // from the index; a difference is a bug that would make the cleaner lose data, so the
  // store stops writing (5) rather than checkpoint it.
  void ValidateUsage() NORV_REQUIRES(commitMu_) NORV_REQUIRES_SHARED(indexMu_) {
    std::unordered_map<std::uint32_t, std::uint64_t> live;
    for (const auto& [seid, e] : index_) live[e.segment] += kWriteOpHeader + e.size;
    for (std::uint32_t i = 0; i < table_.size(); ++i) {
      std::uint64_t want = live.count(i) ? live[i] : 0;
      if (table_[i].state == SegState::kLog ? table_[i].live != want : want != 0) {
        failed_ = true;
        StringStream s;
        s << "zoLss: '" << file_->Path() << "': segment usage table disagrees with the index at "
          << "segment " << i << " (" << table_[i].live << " live bytes counted, " << want
          << " indexed); the store refuses further writes";
        throw NorvSystemException(s.str());
      }
    }
  }

  // Lets the first commit that leaves bytes to sync, or the first checkpoint handed over,
  // start the flusher (EnsureFlusher): a session that appends nothing starts no thread, and
  // its Close joins none.
  void StartFlusher() NORV_REQUIRES(commitMu_) {
    if (!readOnly_ && settings_.flushTimeMilliSec > 0) {
      flusherWanted_ = true;
      bgCheckpoints_ = true;
    }
  }

  // Whether the flusher runs, starting it when the store wants one and it is not running yet.
  // False when the store has none (read-only, no flush period, closing) or the thread cannot
  // be started: the caller then syncs or names its checkpoint itself, as without a flusher.
  bool EnsureFlusher() NORV_REQUIRES(commitMu_) {
    if (flusher_.joinable()) return true;
    if (!flusherWanted_) return false;
    try {
      flusher_ = std::thread([this] { FlusherMain(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Syncs committed bytes every flushTimeMilliSec, and names the checkpoints handed to it.
  // Its syncs run without the commit lock, so commits go on meanwhile; only what was written
  // before a sync started counts as synced by it. Errors never escape the thread: they latch
  // the store (5) and Close rethrows them.
  void FlusherMain() {
    SetThreadName("zoLss flusher");
    MutexLock lk(flushMu_);
    while (!stop_) {
      if (!cpWake_) flushCv_.WaitFor(lk, std::chrono::milliseconds(settings_.flushTimeMilliSec));
      if (stop_) break;
      const bool checkpoint = std::exchange(cpWake_, false);
      if (!checkpoint && !dirty_.load(std::memory_order_acquire)) continue;
      lk.Unlock();
      bool ok = true;
      do {
        ok = BackgroundSync();
      } while (ok && checkpoint && HasUnnamedCheckpoint());
      if (!ok) {
        cpNamed_.NotifyAll();  // the store is latched
        return;
      }
      lk.Lock();
    }
  }

  bool HasUnnamedCheckpoint() NORV_EXCLUDES(commitMu_) {
    MutexLock g(commitMu_);
    return cpUnnamed_.has_value() && !failed_;
  }

  // One sync from the flusher; then, if the unnamed checkpoint made no step meanwhile, its
  // next step. False once the store is latched.
  bool BackgroundSync() NORV_EXCLUDES(commitMu_) {
    std::uint64_t upTo;
    std::uint64_t cpId = 0;
    int cpStep = 0;
    {
      MutexLock g(commitMu_);
      if (failed_) return false;
      upTo = nextSeq_ - 1;
      dirty_.store(false, std::memory_order_release);
      if (cpUnnamed_) {
        cpId = cpUnnamed_->id;
        cpStep = cpUnnamed_->superblocksWritten;
      }
    }
    try {
      file_->Sync();
    } catch (...) {
      MutexLock g(commitMu_);
      failed_ = true;
      bgError_ = std::current_exception();
      return false;
    }
    MutexLock g(commitMu_);
    durableSeq_ = std::max(durableSeq_, upTo);
    if (failed_) return false;
    if (cpId != 0 && cpUnnamed_ && cpUnnamed_->id == cpId &&
        cpUnnamed_->superblocksWritten == cpStep) {
      try {
        StepCheckpoint();
      } catch (...) {
        bgError_ = std::current_exception();
        return false;
      }
    }
    return true;
  }

  // Stops the flusher for good (EnsureFlusher starts none afterwards) and joins it when it
  // runs. The thread is taken out under commitMu_, which the flusher takes for its steps, and
  // joined without it.
  void StopFlusher() NORV_EXCLUDES(commitMu_) {
    std::thread flusher;
    {
      MutexLock g(commitMu_);
      flusherWanted_ = false;
      flusher = std::move(flusher_);
    }
    if (!flusher.joinable()) return;
    {
      MutexLock g(flushMu_);
      stop_ = true;
    }
    flushCv_.NotifyAll();
    flusher.join();
  }

  const std::unique_ptr<IFile> file_;
  const bool readOnly_;
  const LssSettings settings_;
  const std::uint32_t segSize_;
  SegmentCache cache_;  // thread-safe on its own
  const Cleaner cleaner_;

  // Serialises appends, checkpoints, cleaning, id allocation and the latch.
  Mutex commitMu_;
  SegmentTable table_ NORV_GUARDED_BY(commitMu_);
  std::uint32_t cur_ NORV_GUARDED_BY(commitMu_) = 0;     // the run the log is appended to
  std::uint32_t curOff_ NORV_GUARDED_BY(commitMu_) = 0;  // end of the log in run cur_ (2)
  std::uint64_t curMssn_ NORV_GUARDED_BY(commitMu_) = 0;
  std::uint64_t nextMssn_ NORV_GUARDED_BY(commitMu_) = 1;
  std::uint64_t nextSeq_ NORV_GUARDED_BY(commitMu_) = 1;
  std::uint64_t durableSeq_ NORV_GUARDED_BY(commitMu_) = 0;  // every record up to it is synced
  std::uint32_t cpHead_ NORV_GUARDED_BY(commitMu_) = SegmentTable::kNone;
  std::uint64_t sbSeq_ NORV_GUARDED_BY(commitMu_) = 0;
  std::uint64_t segmentsSinceCheckpoint_ NORV_GUARDED_BY(commitMu_) = 0;
  std::uint64_t lastCheckpointBytes_ NORV_GUARDED_BY(commitMu_) = 0;  // blob of the newest one
  // nextSeq_ at open when the store opened without replaying any record; 0 otherwise.
  std::uint64_t unchangedFromSeq_ NORV_GUARDED_BY(commitMu_) = 0;
  // The newest checkpoint while its superblocks are not both written, or the runs it frees
  // not yet freed; then cpHead_ is its run.
  struct UnnamedCheckpoint {
    std::uint64_t id = 0;               // cpCount_ when it was written
    Superblock sb;                      // the first superblock of its pair
    int superblocksWritten = 0;         // 0..2
    std::vector<std::uint32_t> toFree;  // segments pending free when it was written
  };
  std::optional<UnnamedCheckpoint> cpUnnamed_ NORV_GUARDED_BY(commitMu_);
  std::uint64_t cpCount_ NORV_GUARDED_BY(commitMu_) = 0;
  std::uint64_t cpHandedOver_ NORV_GUARDED_BY(commitMu_) = 0;  // checkpoints named by the flusher
  CondVar cpNamed_;  // with commitMu_: cpUnnamed_ became empty
  bool bgCheckpoints_ NORV_GUARDED_BY(commitMu_) = false;  // the flusher names checkpoints
  // (5); set under commitMu_, read without it by id allocation.
  std::atomic<bool> failed_{false};
  bool cleaning_ NORV_GUARDED_BY(commitMu_) = false;  // a round of cleaning goes on
  std::exception_ptr bgError_ NORV_GUARDED_BY(commitMu_);
  std::uint64_t nextHigh_ NORV_GUARDED_BY(commitMu_) = 1;  // (4)
  // Low ranges per high part. Taken after commitMu_ when both are held; limits change only
  // with both held.
  Mutex idMu_;
  std::unordered_map<SeidHigh, LowRange> lows_ NORV_GUARDED_BY(idMu_);
  SeidHigh lastHigh_ NORV_GUARDED_BY(idMu_) = 0;          // the high part of lastRange_, 0: none
  LowRange* lastRange_ NORV_GUARDED_BY(idMu_) = nullptr;  // an element of lows_ (stable)
  // The image of run cur_ (see NewTail): its bytes below curOff_ equal the file's and stay
  // unchanged while it is current; the writer appends past them without indexMu_, and the
  // index entries that reach the new bytes are published under it afterwards.
  std::shared_ptr<RunImage> tailW_ NORV_GUARDED_BY(commitMu_);

  // Taken after commitMu_ when both are held. Changed only with both held. A waiting writer
  // goes first (RD4); readers take it shared once, never again while they hold it.
  WriterFirstSharedMutex indexMu_;
  Index index_ NORV_GUARDED_BY(indexMu_);
  RecordBuffer cpBuffer_ NORV_GUARDED_BY(commitMu_);  // see kMaxKeptCheckpointBuffer
  std::int64_t liveBytes_ NORV_GUARDED_BY(commitMu_) = 0;
  // The entries of the latest commits, not yet in index_: written under commitMu_, read by
  // readers under indexMu_ held shared, emptied under both (recent_entries.h, RE1-RE4).
  RecentEntries recent_;
  // The run the log is appended to, for readers: its bytes change, so the segment cache never
  // holds it; reads come from its image (the same bytes as tailW_) or the file.
  std::uint32_t readCur_ NORV_GUARDED_BY(indexMu_) = 0;
  std::uint32_t readCurSpan_ NORV_GUARDED_BY(indexMu_) = 1;
  std::shared_ptr<const RunImage> tailR_ NORV_GUARDED_BY(indexMu_);
  // Runs taken by AllocateRun so far: a reader that read the file without the lock checks
  // that it has not moved since its lookup (RD3).
  std::uint64_t runsAllocated_ NORV_GUARDED_BY(indexMu_) = 0;

  std::atomic<bool> dirty_{false};  // committed bytes not yet synced
  Mutex flushMu_;
  CondVar flushCv_;
  bool stop_ NORV_GUARDED_BY(flushMu_) = false;
  bool cpWake_ NORV_GUARDED_BY(flushMu_) = false;  // a checkpoint was handed to the flusher
  // Started by the first EnsureFlusher after StartFlusher, stopped by StopFlusher.
  std::thread flusher_ NORV_GUARDED_BY(commitMu_);
  bool flusherWanted_ NORV_GUARDED_BY(commitMu_) = false;

  // The checkpoint blob's buffer is kept for the next checkpoint up to this size; the larger
  // ones of a huge index (whose checkpoints are rare) are freed.
  static constexpr std::size_t kMaxKeptCheckpointBuffer = std::size_t{64} << 20;
};

}  // namespace

ILogStructuredStore* OpenLssOnFile(std::unique_ptr<IFile> file, bool readOnly, bool truncateFirst,
                                   const LssSettings& settings, bool& createdNew) {
  if (settings.segmentSize < static_cast<std::int32_t>(kMinSegmentSize) ||
      settings.segmentSize > static_cast<std::int32_t>(kMaxSegmentSize) ||
      settings.segmentSize % kRecordAlign != 0) {
    throw NorvSystemException(
        "zoLss: LssSettings.segmentSize must be a multiple of 8 from 4096 to 2^30");
  }
  createdNew = false;
  if (truncateFirst) file->Truncate(0);
  bool fresh = !readOnly && file->Size() == 0;
  if (!fresh && !readOnly && IsUnfinishedCreation(file.get())) {
    TracerX t;
    t << "zoLss: '" << file->Path()
      << "': the creation of the store was interrupted before it held data; creating it anew\n";
    file->Truncate(0);
    fresh = true;
  }
  std::uint32_t segmentSize =
      fresh ? static_cast<std::uint32_t>(settings.segmentSize) : ReadFileHeader(file.get());
  LogStore* store = new LogStore(std::move(file), readOnly, settings, segmentSize);
  try {
    if (fresh) {
      store->Create();
      createdNew = true;
    } else {
      store->Recover();
    }
  } catch (...) {
    store->Discard();
    throw;
  }
  return store;
}

std::uint64_t CheckpointsHandedToFlusherForTest(ILogStructuredStore* lss, bool awaitNamed) {
  return static_cast<LogStore*>(lss)->CheckpointsHandedToFlusher(awaitNamed);
}

ILogStructuredStore* CreateOrOpenLSS(const char* path, const char* /*deltasDirPath*/,
                                     bool& createdNew, EOpenMode mode,
                                     const LssSettings& settings) {
  if (path == nullptr) throw NorvSystemException("zoLss: CreateOrOpenLSS with a null path");
  int extra = settings.enableWriteThrough ? O_DSYNC : 0;
  int flags = 0;
  int lock = 2;
  bool readOnly = false;
  bool truncate = false;
  switch (mode) {
    case OM_CREATE_NEW:
      flags = O_RDWR | O_CREAT | O_EXCL | extra;
      break;
    case OM_CREATE_ALWAYS:
    case OM_DELETE_EXISTING:
      flags = O_RDWR | O_CREAT | extra;
      truncate = true;  // only once the lock is held, never under another writer
      break;
    case OM_OPEN_EXISTING:
      flags = O_RDWR | extra;
      break;
    case OM_OPEN_EXISTING_READ_ONLY:
      flags = O_RDONLY;
      readOnly = true;
      lock = 1;
      break;
    case OM_OPEN_EXISTING_SHARED_READ:
      flags = O_RDONLY;
      readOnly = true;
      lock = 0;
      break;
    case OM_OPEN_ALWAYS:
      flags = O_RDWR | O_CREAT | extra;
      break;
    default: {
      StringStream s;
      s << "zoLss: unknown open mode " << static_cast<int>(mode);
      throw NorvSystemException(s.str());
    }
  }
  return OpenLssOnFile(OpenPosixFile(path, flags, lock, !settings.enableFileBuffering), readOnly,
                       truncate, settings, createdNew);
}

}  // namespace norv
