/*
 * Decides from the segment table's counts whether the log is sparse enough to clean, and finds the
 * live elements of a run by reading the whole run from the file and walking its records. Below
 * compares live bytes with a share of the log's bytes, leaving the current run out. LiveElements
 * keeps each write whose index entry still points at its exact place in run `head`.
 */
#include "cleaner.h"

#include "crc32c.h"
#include "log_format.h"

namespace norv {

using namespace lss_format;

bool Cleaner::Below(const SegmentTable& table, std::uint32_t current, double share) const {
  std::uint64_t log = table.LogBytes();
  std::uint64_t live = table.LiveBytes();
  if (current < table.size() && table[current].state == SegState::kLog) {
    // The current run's unwritten room is no garbage. Example: a log of 10 segments of 4096 bytes,
    // with a current run of one segment holding 1000 live bytes, counts as 36864 log bytes; at
    // share 0.5 it is below only with fewer than 18432 other live bytes.
    log -= std::uint64_t{table[current].span} * table.segmentSize();
    live -= table[current].live;
  }
  // A target of 0 disables cleaning, and a log under four segments is never below, whatever the
  // share asked for.
  if (targetShare_ <= 0 || log < 4ull * table.segmentSize()) return false;
  return static_cast<double>(live) < share * static_cast<double>(log);
}

std::vector<std::pair<std::uint64_t, IndexEntry>> Cleaner::LiveElements(const SegmentTable& table,
                                                                        const Index& index,
                                                                        std::uint32_t head) const {
  std::vector<std::pair<std::uint64_t, IndexEntry>> live;
  const std::uint64_t runSize = std::uint64_t{table[head].span} * table.segmentSize();
  std::vector<unsigned char> run(static_cast<std::size_t>(runSize));
  // A short read at the end of the file only shortens the walk, which never looks past `n`.
  std::size_t n = file_->ReadAt(kSegmentsOffset + std::uint64_t{head} * table.segmentSize(),
                                run.data(), run.size());
  // 0 until the first good record, whose sequence number is taken as it is.
  std::uint64_t expectSeq = 0;
  // The run's records carry consecutive sequence numbers from its header on; anything after
  // the first break is older data of a previous use of these segments.
  for (std::size_t pos = kSegmentHeaderSize; pos + kRecordHeaderSize <= n;) {
    RecordHeader h;
    if (!DecodeRecordHeader(&run[pos], h) || (expectSeq != 0 && h.seq != expectSeq)) break;
    std::size_t len = AlignRecord(kRecordHeaderSize + h.length);
    // A record reaching past the bytes read ends the walk.
    if (len > n - pos) break;
    const unsigned char* p = &run[pos + kRecordHeaderSize];
    if (Crc32c(p, h.length) != h.payloadCrc) break;
    expectSeq = h.seq + 1;
    for (std::size_t i = 0; i < h.length;) {
      std::uint8_t op = p[i++];
      // A write op whose seid and length do not fit falls through to the last branch and ends this
      // record's payload.
      if (op == kOpWrite && h.length - i >= 12) {
        std::uint64_t seid = Get64(p + i);
        std::uint32_t size = Get32(p + i + 8);
        i += 12;
        auto it = index.find(seid);
        // Entries point at the element's bytes, just after its op header, counted from the run's
        // head.
        std::size_t at = pos + kRecordHeaderSize + i;
        // Only an exact match is live; an older version of a rewritten element sits elsewhere.
        if (it != index.end() && it->second.segment == head && it->second.offset == at) {
          live.emplace_back(seid, it->second);
        }
        i += size;
      } else if (op == kOpDelete) {
        i += 8;
      } else if (op == kOpHighReserve) {
        i += 4;
      } else if (op == kOpLowReserve || op == kOpNextSegment) {
        i += 12;
      } else {
        break;
      }
    }
    pos += len;
  }
  return live;
}

}  // namespace norv
