#include "recovery.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "crc32c.h"
#include "errors.h"
#include "log_format.h"
#include "superblock.h"
#include "zoLss/lss_exceptions.h"

namespace norv {

using namespace lss_format;

void WriteFileHeader(IFile* file, std::uint32_t segmentSize) {
  std::string h(kFileMagic, 8);
  Put32(h, kFormatVersion);
  Put32(h, static_cast<std::uint32_t>(kSegmentsOffset));
  Put32(h, segmentSize);
  Put32(h, Crc32c(h.data(), kFileHeaderCrcOffset));
  h.resize(kBlockSize, '\0');
  file->WriteAt(0, h.data(), h.size());
}

std::uint32_t ReadFileHeader(IFile* file) {
  const xstring& path = file->Path();
  std::uint64_t size = file->Size();
  if (size < kSegmentsOffset) {
    StringStream s;
    s << "file of " << size << " bytes is shorter than its " << kSegmentsOffset
      << "-byte header and superblocks";
    ThrowCorrupt(path, 0, s.str());
  }
  unsigned char h[kFileHeaderCrcOffset + 4];
  if (file->ReadAt(0, h, sizeof h) != sizeof h) ThrowCorrupt(path, 0, "short header read");
  if (std::memcmp(h, kFileMagic, 8) != 0) ThrowCorrupt(path, 0, "not a zoLss file (bad magic)");
  if (Crc32c(h, kFileHeaderCrcOffset) != Get32(h + kFileHeaderCrcOffset)) {
    ThrowCorrupt(path, 0, "file header checksum");
  }
  if (Get32(h + 8) != kFormatVersion) {
    StringStream s;
    s << "format version " << Get32(h + 8) << ", expected " << kFormatVersion;
    ThrowCorrupt(path, 8, s.str());
  }
  if (Get32(h + 12) != kSegmentsOffset) ThrowCorrupt(path, 12, "unexpected header size");
  std::uint32_t seg = Get32(h + 16);
  if (seg < kMinSegmentSize || seg > kMaxSegmentSize || seg % kRecordAlign != 0) {
    ThrowCorrupt(path, 16, "bad segment size");
  }
  return seg;
}

bool IsUnfinishedCreation(IFile* file) {
  auto allZero = [file](std::uint64_t at, std::size_t n) {
    std::vector<unsigned char> b(n);
    std::size_t got = file->ReadAt(at, b.data(), n);
    return std::all_of(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(got),
                       [](unsigned char c) { return c == 0; });
  };
  // Creation writes the header last, after everything else is durable; before it, the log's
  // first record slot in segment 0 stays zero until the first record, which needs a header.
  if (!allZero(0, kBlockSize) ||
      !allZero(kSegmentsOffset + kSegmentHeaderSize, kRecordHeaderSize)) {
    return false;
  }
  Superblock sb;
  if (!ReadNewestSuperblock(file, sb)) {
    if (!allZero(kSuperblockOffset[0], 2 * kBlockSize)) return false;
    // Before the superblocks only the first segment's header (and the checkpoint after it)
    // are written: a file with more must carry that header, so a foreign file that merely
    // starts with zeros is never taken for one.
    unsigned char b[kSegmentHeaderSize];
    SegmentHeader h;
    bool first = file->ReadAt(kSegmentsOffset, b, sizeof b) == sizeof b &&
                 DecodeSegmentHeader(b, h) && h.span == 1 && h.mssn == 1 && h.prevMssn == 0;
    return first || file->Size() <= kSegmentsOffset + kBlockSize;
  }
  // Superblocks landed: only the first log segment and the first checkpoint's may follow.
  std::uint64_t limit = kSegmentsOffset + 2ull * sb.segmentSize;
  return file->Size() <= (limit + kBlockSize - 1) / kBlockSize * kBlockSize;
}

std::uint64_t Recovery::SegStart(std::uint32_t seg) const {
  return kSegmentsOffset + std::uint64_t{seg} * segmentSize_;
}

RecoveredLog Recovery::Run() {
  RecoveredLog r(segmentSize_);
  LoadCheckpoint(r);
  Replay(r);
  return r;
}

// (R1)
void Recovery::LoadCheckpoint(RecoveredLog& r) {
  const xstring& path = file_->Path();
  Superblock sb;
  if (!ReadNewestSuperblock(file_, sb)) {
    unsigned char slots[2 * kBlockSize] = {};
    std::size_t n = file_->ReadAt(kSuperblockOffset[0], slots, sizeof slots);
    if (std::all_of(slots, slots + n, [](unsigned char c) { return c == 0; })) {
      ThrowCorrupt(path, kSuperblockOffset[0],
                   "no superblock was ever written: the creation of the store did not complete "
                   "(the file holds no data; delete it or open it with OM_CREATE_ALWAYS)");
    }
    ThrowCorrupt(path, kSuperblockOffset[0], "neither superblock slot is valid");
  }
  std::uint64_t sbAt = kSuperblockOffset[sb.Slot()];
  if (sb.segmentSize != segmentSize_) ThrowCorrupt(path, sbAt, "segment size differs from header");
  if (sb.cpOffset < kSegmentsOffset || (sb.cpOffset - kSegmentsOffset) % segmentSize_ != 0 ||
      sb.cpLength > file_->Size() || sb.cpOffset > file_->Size() - sb.cpLength) {
    ThrowCorrupt(path, sbAt, "superblock points outside the file");
  }
  // The other slot is read here, from the file's read window that holds both superblocks; the
  // checkpoint does not take that window, which the log's first reads may find useful too.
  Superblock other;
  unsigned char b[kSuperblockSize];
  r.otherSlotAgrees = file_->ReadAt(kSuperblockOffset[1 - sb.Slot()], b, sizeof b) == sizeof b &&
                      other.Decode(b) && other.seq + 1 == sb.seq && other.cpOffset == sb.cpOffset &&
                      other.cpLength == sb.cpLength && other.cpCrc == sb.cpCrc &&
                      other.segmentSize == sb.segmentSize;
  std::vector<unsigned char> blob(static_cast<std::size_t>(sb.cpLength));
  if (file_->ReadAtOnce(sb.cpOffset, blob.data(), blob.size()) != blob.size() ||
      Crc32c(blob.data(), blob.size()) != sb.cpCrc) {
    ThrowCorrupt(path, sb.cpOffset, "checkpoint fails the checksum of its superblock");
  }
  CheckpointState st;
  DecodeCheckpoint(blob.data(), blob.size(), path, sb.cpOffset, st, r.index, r.table);
  r.cpHead = static_cast<std::uint32_t>((sb.cpOffset - kSegmentsOffset) / segmentSize_);
  if (r.cpHead >= r.table.size() || r.table[r.cpHead].state != SegState::kCheckpoint ||
      sb.cpLength > std::uint64_t{r.table[r.cpHead].span} * segmentSize_) {
    ThrowCorrupt(path, sbAt, "superblock and checkpoint disagree on where the checkpoint is");
  }
  if (st.tailSegment == SegmentTable::kNone) ThrowCorrupt(path, sb.cpOffset, "no log tail");
  r.sbSeq = sb.seq;
  r.superblock = sb;
  r.nextSeq = st.nextRecordSeq;
  r.nextMssn = st.nextMssn;
  r.segment = st.tailSegment;
  r.offset = st.tailOffset;
  r.mssn = st.tailMssn;
  r.nextHigh = st.nextHigh;
  for (const auto& [high, limit] : st.lowLimits) r.lowLimits[high] = limit;
  r.index.ForEach([&r](std::uint64_t, const IndexEntry& e) { r.liveBytes += e.size; });
}

bool Recovery::ReadRecord(std::uint64_t at, std::uint64_t runEnd, std::uint64_t expectSeq,
                          RecordHeader& h, std::vector<unsigned char>& payload) {
  if (runEnd - at < kRecordHeaderSize) return false;
  unsigned char b[kRecordHeaderSize];
  if (file_->ReadAt(at, b, sizeof b) != sizeof b || !DecodeRecordHeader(b, h)) return false;
  if (expectSeq != 0 && h.seq != expectSeq) return false;
  if (h.length > kMaxPayloadSize || AlignRecord(kRecordHeaderSize + h.length) > runEnd - at) {
    return false;
  }
  payload.resize(h.length);
  if (file_->ReadAt(at + kRecordHeaderSize, payload.data(), h.length) != h.length) return false;
  return Crc32c(payload.data(), h.length) == h.payloadCrc;
}

// (R4)
void Recovery::Apply(RecoveredLog& r, std::uint32_t seg, std::uint32_t recOffset,
                     const std::vector<unsigned char>& p, std::uint32_t& linkSeg,
                     std::uint64_t& linkMssn) {
  const xstring& path = file_->Path();
  const std::uint64_t base = SegStart(seg) + recOffset + kRecordHeaderSize;
  std::size_t i = 0;
  auto need = [&](std::size_t n) {
    if (p.size() - i < n) ThrowCorrupt(path, base + i, "truncated op");
  };
  auto unlive = [&](const IndexEntry& e) {
    r.table.AddLive(e.segment, -static_cast<std::int64_t>(kWriteOpHeader + e.size));
    r.liveBytes -= e.size;
  };
  while (i < p.size()) {
    std::uint8_t op = p[i++];
    switch (op) {
      case kOpWrite: {
        need(12);
        std::uint64_t seid = Get64(&p[i]);
        std::uint32_t len = Get32(&p[i + 8]);
        i += 12;
        need(len);
        if (seid == 0) ThrowCorrupt(path, base + i, "write of the null Seid");
        IndexEntry e{seg, static_cast<std::uint32_t>(recOffset + kRecordHeaderSize + i), len,
                     Crc32c(&p[i], len)};
        auto [it, fresh] = r.index.try_emplace(seid, e);
        if (!fresh) {
          unlive(it->second);
          it->second = e;
        }
        r.table.AddLive(seg, static_cast<std::int64_t>(kWriteOpHeader + len));
        r.liveBytes += len;
        i += len;
        break;
      }
      case kOpDelete: {
        need(8);
        auto it = r.index.find(Get64(&p[i]));
        if (it != r.index.end()) {
          unlive(it->second);
          r.index.erase(it);
        }
        i += 8;
        break;
      }
      case kOpHighReserve: {
        need(4);
        std::uint64_t next = Get32(&p[i]);
        if (next == 0) next = 1ull << 32;  // the last high part was handed out
        r.nextHigh = std::max(r.nextHigh, next);
        i += 4;
        break;
      }
      case kOpLowReserve: {
        need(12);
        std::uint32_t high = Get32(&p[i]);
        std::uint64_t limit = Get64(&p[i + 4]);
        if (high == 0 || limit > (1ull << 32)) ThrowCorrupt(path, base + i, "bad low reservation");
        std::uint64_t& l = r.lowLimits[high];
        l = std::max(l, limit);
        i += 12;
        break;
      }
      case kOpNextSegment: {
        need(12);
        if (i + 12 != p.size()) ThrowCorrupt(path, base + i, "next-segment record is not alone");
        linkSeg = Get32(&p[i]);
        linkMssn = Get64(&p[i + 4]);
        i += 12;
        break;
      }
      default: {
        StringStream s;
        s << "unknown operation code " << static_cast<int>(op);
        ThrowCorrupt(path, base + i - 1, s.str());
      }
    }
  }
}

// (R3): a valid record after the end of the log, written after the end was synced.
bool Recovery::CheckNoLaterRecord(std::uint32_t seg, std::uint64_t from, std::uint64_t runEnd,
                                  std::uint64_t stopSeq) {
  // A run may claim up to 4 GiB; only what the file holds of it is read (a small damaged file
  // must not cost an allocation of the whole claimed run). Of that, only the ranges the file
  // says may hold data: the rest of a run is often file space never written (a hole), which
  // reads as zeros, and a record begins with its non-zero magic. A record whose header begins
  // in a data range but runs past its end is read with the zeros after it, as in one read.
  const std::uint64_t end = std::min(runEnd, std::max(from, file_->Size()));
  struct AlignedDelete {
    void operator()(unsigned char* p) const {
      ::operator delete (p, std::align_val_t{kFileBlockSize});
    }
  };
  std::vector<unsigned char> payload;
  bool later = false;
  // Record slots lie at multiples of kRecordAlign from `from`; the slot at `from` itself is the
  // invalid one that ended the log.
  for (std::uint64_t next = from + kRecordAlign; next + kRecordHeaderSize <= end;) {
    const auto [dataBegin, dataEnd] = file_->NextDataRange(next, end);
    if (dataBegin >= end) break;
    const std::uint64_t first =
        std::max(next, from + (dataBegin - from) / kRecordAlign * kRecordAlign);
    const std::uint64_t scanEnd = std::min(std::max(dataEnd, first + kRecordAlign), end);
    // Whole blocks into memory aligned like them and left uninitialised: a store file
    // without the page cache then reads them in place, without a bounce copy.
    const std::uint64_t start = first / kFileBlockSize * kFileBlockSize;
    const std::uint64_t readEnd = std::min(scanEnd + kRecordHeaderSize, end);
    const std::size_t len = static_cast<std::size_t>((readEnd - start + kFileBlockSize - 1) /
                                                     kFileBlockSize * kFileBlockSize);
    std::unique_ptr<unsigned char, AlignedDelete> block(static_cast<unsigned char*>(
        ::operator new (std::max<std::size_t>(len, 1), std::align_val_t{kFileBlockSize})));
    const std::size_t got = file_->ReadAt(start, block.get(), len);
    const std::uint64_t have = std::min<std::uint64_t>(start + got, readEnd);
    for (std::uint64_t at = first; at < scanEnd && at + kRecordHeaderSize <= have;
         at += kRecordAlign) {
      const unsigned char* h8 = block.get() + (at - start);
      if (Get32(h8) != kRecordMagic) continue;
      RecordHeader h;
      if (!DecodeRecordHeader(h8, h) || h.seq < stopSeq) continue;
      if (!ReadRecord(at, runEnd, 0, h, payload)) continue;
      later = true;
      if (h.seq > stopSeq && h.durableSeq >= stopSeq) {
        StringStream s;
        s << "record " << stopSeq << " of segment " << seg << " is invalid, but record "
          << h.seq << " at offset " << at << " was written after it was synced";
        ThrowCorrupt(file_->Path(), from, s.str());
      }
    }
    if (have < readEnd) break;  // the file ends here
    next = first + (scanEnd - first + kRecordAlign - 1) / kRecordAlign * kRecordAlign;
  }
  return later;
}

// (R2)
void Recovery::Replay(RecoveredLog& r) {
  const xstring& path = file_->Path();
  auto header = [&](std::uint32_t seg, SegmentHeader& h) {
    unsigned char b[kSegmentHeaderSize];
    return file_->ReadAt(SegStart(seg), b, sizeof b) == sizeof b && DecodeSegmentHeader(b, h);
  };
  SegmentHeader sh;
  if (!header(r.segment, sh) || sh.mssn != r.mssn || sh.span != r.table[r.segment].span) {
    ThrowCorrupt(path, SegStart(r.segment), "the checkpoint's log tail has no valid header");
  }
  std::vector<unsigned char> payload;
  for (;;) {
    const std::uint64_t runEnd = std::uint64_t{r.table[r.segment].span} * segmentSize_;
    RecordHeader h;
    const std::uint64_t at = SegStart(r.segment) + r.offset;
    if (!ReadRecord(at, SegStart(r.segment) + runEnd, r.nextSeq, h, payload)) {
      unsigned char probe[kRecordHeaderSize] = {};
      std::size_t got =
          file_->ReadAt(at, probe, std::min<std::uint64_t>(sizeof probe, runEnd - r.offset));
      // A zero slot may be a lost write with later records of this log behind it: those are
      // checked (R3) and cleared like a torn tail.
      const bool later = CheckNoLaterRecord(r.segment, at, SegStart(r.segment) + runEnd, r.nextSeq);
      r.dirtyTail =
          later || std::any_of(probe, probe + got, [](unsigned char c) { return c != 0; });
      return;
    }
    std::uint32_t linkSeg = SegmentTable::kNone;
    std::uint64_t linkMssn = 0;
    Apply(r, r.segment, r.offset, payload, linkSeg, linkMssn);
    if (linkSeg != SegmentTable::kNone && linkMssn >= r.nextMssn &&
        SegStart(linkSeg) + kSegmentHeaderSize > file_->Size()) {
      // The linked run's header lies past the end of the file: the move never completed, and
      // the log ends before the next-segment record (which a writer clears), so a damaged
      // segment number cannot size the segment table.
      r.dirtyTail = true;
      return;
    }
    r.offset += static_cast<std::uint32_t>(AlignRecord(kRecordHeaderSize + h.length));
    ++r.nextSeq;
    ++r.replayedRecords;
    if (linkSeg == SegmentTable::kNone) continue;
    if (linkMssn < r.nextMssn) ThrowCorrupt(path, at, "next-segment record goes back in time");
    SegmentHeader next;
    bool valid = header(linkSeg, next) && next.mssn == linkMssn && next.prevMssn == r.mssn &&
                 next.span >= 1 && next.span <= kMaxSegmentSize / segmentSize_ + 1;
    if (!r.table.AllocateAt(linkSeg, valid ? next.span : 1, SegState::kLog)) {
      ThrowCorrupt(path, at, "next-segment record names a segment in use");
    }
    r.prevMssn = r.mssn;
    r.segment = linkSeg;
    r.offset = static_cast<std::uint32_t>(kSegmentHeaderSize);
    r.mssn = linkMssn;
    r.nextMssn = linkMssn + 1;
    if (!valid) {  // the header never landed: the log ends at the start of this run
      r.needHeader = true;
      // Records of this log in the run are damage when written after the log's end was synced
      // (R3); otherwise a writer clears them, so none can later read as the log's continuation.
      const std::uint64_t start = SegStart(linkSeg);
      r.dirtyTail = CheckNoLaterRecord(linkSeg, start, start + segmentSize_, r.nextSeq);
      return;
    }
  }
}

}  // namespace norv
