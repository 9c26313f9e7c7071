#pragma once
// Opening an existing store file: the file header, the newest valid superblock, its checkpoint,
// and the replay of the log written after that checkpoint.
#include <cstdint>
#include <unordered_map>

#include "checkpoint.h"
#include "file.h"
#include "log_format.h"
#include "segment_table.h"
#include "superblock.h"

namespace norv {

// Writes the file header of a new store (block 0), last of its creation. The caller syncs.
void WriteFileHeader(IFile* file, std::uint32_t segmentSize);
// Checks the file header; returns the segment size the file was made with. Throws
// CorruptLSSException.
std::uint32_t ReadFileHeader(IFile* file);

// Whether `file` is what a store's creation leaves when it is interrupted: no file header (it
// is written last), no record in the first log segment, and nothing beyond the first two
// segments. Such a file never held data and may be created afresh. Throws FileException.
bool IsUnfinishedCreation(IFile* file);

// The state the store goes on from. Plain value type.
struct RecoveredLog {
  explicit RecoveredLog(std::uint32_t segmentSize) : table(segmentSize) {}
  Index index;
  SegmentTable table;
  std::int64_t liveBytes = 0;  // element bytes of `index`
  std::uint64_t nextHigh = 1;
  std::unordered_map<std::uint32_t, std::uint64_t> lowLimits;  // high -> reserved limit
  std::uint32_t cpHead = SegmentTable::kNone;  // run holding the newest durable checkpoint
  std::uint64_t sbSeq = 0;                     // its superblock sequence number
  Superblock superblock;                       // that superblock
  bool otherSlotAgrees = false;  // the other slot holds the previous number, same checkpoint
  // Where the next record goes: `offset` bytes into the log run at `segment`.
  std::uint32_t segment = SegmentTable::kNone;
  std::uint32_t offset = 0;
  std::uint64_t mssn = 0;
  std::uint64_t nextSeq = 1;
  std::uint64_t nextMssn = 1;
  // The log ends in a linked run whose header never landed: a writer writes it first
  // (with `prevMssn`).
  bool needHeader = false;
  std::uint64_t prevMssn = 0;
  // The bytes after the end of the log in its run are not zero (a torn record), or hold later
  // records of this log (after a lost write, or in a linked run whose header never landed):
  // a writer clears them before appending.
  bool dirtyTail = false;
  std::uint64_t replayedRecords = 0;
};

// Recovery rules (doc/format.md, "Recovery"):
//  (R1) the newest superblock slot whose magic and checksum match names the checkpoint; its
//       blob must match the checksum the slot holds, otherwise the file is damaged (a
//       checkpoint is named by two superblocks, one per slot, so a damaged one falls back to
//       the same checkpoint);
//  (R2) the log is replayed from the checkpoint's tail, record by record, each of the next
//       sequence number, following next-segment records into runs whose header carries the
//       announced segment sequence number and names the previous run;
//  (R3) the first invalid record ends the log, unless a later valid record in the same run
//       says it was written after that record was synced: that is damage;
//  (R4) record content is checked as strictly as a hostile file deserves.
class Recovery {
 public:
  Recovery(IFile* file, std::uint32_t segmentSize) : file_(file), segmentSize_(segmentSize) {}
  // Throws CorruptLSSException or FileException.
  RecoveredLog Run();

 private:
  std::uint64_t SegStart(std::uint32_t seg) const;
  void LoadCheckpoint(RecoveredLog& r);
  void Replay(RecoveredLog& r);
  bool ReadRecord(std::uint64_t at, std::uint64_t runEnd, std::uint64_t expectSeq,
                  lss_format::RecordHeader& h, std::vector<unsigned char>& payload);
  // Applies one record; sets `linkSeg`/`linkMssn` for a next-segment record.
  void Apply(RecoveredLog& r, std::uint32_t seg, std::uint32_t recOffset,
             const std::vector<unsigned char>& p, std::uint32_t& linkSeg, std::uint64_t& linkMssn);
  // Whether [from + 8, runEnd) holds a valid record of sequence `stopSeq` or later (a record
  // of this log past its end); throws CorruptLSSException when one was written after record
  // `stopSeq` was synced (R3). Older records (a reused segment's previous contents) are ignored.
  bool CheckNoLaterRecord(std::uint32_t seg, std::uint64_t from, std::uint64_t runEnd,
                          std::uint64_t stopSeq);

  IFile* const file_;
  const std::uint32_t segmentSize_;
};

}  // namespace norv
