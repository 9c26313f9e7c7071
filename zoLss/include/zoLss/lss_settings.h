#pragma once
// Open modes and settings of the log-structured store. The field order of LssSettings is part
// of the store's reflected interface: never reorder.
#include <cstdint>

namespace norv {

// How CreateOrOpenLSS treats the file (values are stable).
enum EOpenMode {
  OM_CREATE_NEW = 0,                 // create; fail if the file exists
  OM_CREATE_ALWAYS = 1,              // create, replacing any existing file
  OM_OPEN_EXISTING = 2,              // open for reading and writing; fail if missing
  OM_OPEN_EXISTING_READ_ONLY = 3,    // open read-only; excludes writers (shared file lock)
  OM_OPEN_EXISTING_SHARED_READ = 4,  // open read-only without a lock (snapshot at open)
  OM_OPEN_ALWAYS = 5,                // open if it exists, otherwise create
  OM_DELETE_EXISTING = 6,            // delete any existing file, then create a new one
};

// Every field is read by CreateOrOpenLSS.
struct LssSettings {
  // Committed bytes reach the disk within this many milliseconds (background flush thread).
  // 0 or less: every commit is synced before its Close returns.
  std::int32_t flushTimeMilliSec = 1000;
  // The cleaner keeps live bytes at or above this share of the log's segments (clamped to
  // 0..95; 0 disables cleaning), copying live elements out of the sparsest segments.
  double cleanerUtilisationPercent = 85.0;
  // false: the file bypasses the operating system's page cache (O_DIRECT, through aligned
  // buffers; where the file system refuses it, buffered I/O with a trace line), and the
  // segment cache holds what reads need. true: ordinary buffered I/O, usually faster for large
  // batched writes and for reads of what the segment cache does not hold.
  bool enableFileBuffering = false;
  // true: the file is opened with O_DSYNC, so every write is on the disk when it returns.
  bool enableWriteThrough = false;
  // Sealed segments kept in memory for reads (each segmentSize bytes); 0 or less: no cache,
  // every read copies its element from the file.
  std::int32_t maxNumSegmentsInCache = 32;
  // A checkpoint (index, segment usage, id state) is written after this many new log segments
  // and at Close; reopening replays only the log after the newest one.
  std::int32_t numSegmentsPerCheckPoint = 128;
  // Bytes per segment, a multiple of 8 from 4096 to 2^30. Fixed at creation (recorded in the
  // file header); an existing file keeps its own.
  std::int32_t segmentSize = 524288;
  // true: every writable open continues the log in a fresh segment (new segment sequence
  // number) instead of appending to the segment the last session ended in.
  bool forceIncrementMSSN = false;
  // true: every checkpoint first recomputes the segment usage table from the index; on a
  // difference the checkpoint is refused and the store refuses further writes.
  bool validateSUTDuringCheckPoint = false;
};

}  // namespace norv
