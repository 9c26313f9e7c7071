// Crash and damage tests over the fault-injecting disk: after a power loss at any point, after
// a failed write or sync, and after damage to the bytes, reopening gives exactly a prefix of
// the committed transactions, or CorruptLSSException; never a torn transaction, never wrong
// bytes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "crc32c.h"
#include "log_format.h"
#include "lss_fixture.h"
#include "zoUtils/tracer.h"

namespace norv {
namespace {

void Put(std::string& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}

// A record with correct checksums around `payload` (doc/format.md).
std::string MakeRecordForTest(const std::string& payload, std::uint64_t seq,
                              std::uint64_t durableSeq = 0) {
  std::string r;
  Put(r, lss_format::kRecordMagic, 4);
  Put(r, payload.size(), 4);
  Put(r, seq, 8);
  Put(r, durableSeq, 8);
  Put(r, Crc32c(payload.data(), payload.size()), 4);
  Put(r, Crc32c(r.data(), 28), 4);
  r += payload;
  r.resize(lss_format::AlignRecord(r.size()), '\0');
  return r;
}

// Every checksum of the file is CRC-32C: the check value, and the same result from the
// instruction-based and the table-driven code at every length and alignment.
TEST(Crc32cTest, MatchesCheckValueAndPortableCode) {
  EXPECT_EQ(0xE3069283u, Crc32c("123456789", 9));
  std::mt19937 rng(3);
  std::string buf(300, '\0');
  for (char& c : buf) c = static_cast<char>(rng());
  for (std::size_t start = 0; start < 9; ++start) {
    for (std::size_t len = 0; start + len <= buf.size(); len += 7) {
      ASSERT_EQ(Crc32cPortableForTest(&buf[start], len, 5), Crc32c(&buf[start], len, 5))
          << start << " " << len;
    }
  }
}

class CrashTest : public ::testing::Test {
 protected:
  // Commits `n` transactions of a few writes and deletions each; states_[i] is the model after
  // i of them. Transactions whose index is in `flushed` request a flush to disk.
  // `arm` sets the fault plan of the new disk before the store is created. writesAfter_[i]
  // and syncsAfter_[i] count the disk's writes and syncs once transaction i returned (0: the
  // store's creation). `after` runs after each transaction, with its number.
  void RunWorkload(int n, const std::set<int>& flushed = {},
                   const std::function<void(FaultDisk&)>& arm = {},
                   const std::function<void(int)>& after = {}) {
    disk_ = std::make_shared<FaultDisk>();
    if (arm) arm(*disk_);
    ILogStructuredStore* lss = OpenOnDisk(disk_, false, settings_);
    lss_ = lss;
    writesAfter_.assign(1, disk_->numWrites);
    syncsAfter_.assign(1, disk_->numSyncs);
    states_.assign(1, Model());
    std::mt19937 rng(7);
    for (int t = 1; t <= n; ++t) {
      Model m = states_.back();
      ILssTransaction* txn = lss->OpenTransaction();
      for (int k = 0; k < 3; ++k) {
        Seid id(1, rng() % numIds_);
        if (rng() % 4 == 0) {
          txn->DeleteSerialElement(id);
          m.erase(id.GetValue());
        } else {
          std::string v(rng() % 300, static_cast<char>('a' + t % 26));
          v += std::to_string(t);
          WriteElement(txn, id, v);
          m[id.GetValue()] = v;
        }
      }
      if (flushed.count(t)) txn->RequestFlushToDisk();
      txn->Close();
      states_.push_back(m);
      {
        std::lock_guard<std::mutex> g(disk_->mu);
        writesAfter_.push_back(disk_->numWrites);
        syncsAfter_.push_back(disk_->numSyncs);
      }
      if (after) after(t);
    }
    lss_ = lss;
  }

  // Reopens `image` and returns the index of the committed state it holds, failing the test
  // unless it is one of them, at or after `minState`.
  int CheckRecovered(const std::string& image, int minState) {
    auto disk = DiskWith(image);
    ILogStructuredStore* lss = OpenOnDisk(disk, false, settings_);
    std::vector<std::uint64_t> ids;
    for (unsigned i = 0; i < numIds_; ++i) ids.push_back(Seid(1, i).GetValue());
    Model got;
    try {
      got = ReadAll(lss, ids);
    } catch (...) {
      lss->Close();
      throw;
    }
    // The store goes on working after recovery (3).
    ILssTransaction* txn = lss->OpenTransaction();
    WriteElement(txn, Seid(9, 9), "after");
    txn->Close();
    lss->Close();
    EXPECT_EQ("after", Reopened(disk, Seid(9, 9)));
    for (int i = static_cast<int>(states_.size()) - 1; i >= 0; --i) {
      if (states_[i] == got) {
        EXPECT_GE(i, minState) << "lost a flushed transaction";
        return i;
      }
    }
    ADD_FAILURE() << "recovered state is no committed prefix (image of " << image.size()
                  << " bytes)";
    return -1;
  }

  static std::string Reopened(const std::shared_ptr<FaultDisk>& disk, Seid id) {
    ILogStructuredStore* lss = OpenOnDisk(disk, false, TestSettings());
    std::string r = ReadElement(lss, id);
    lss->Close();
    return r;
  }

  // Of RunWorkload and CheckRecovered: ids (1, 0) .. (1, numIds_ - 1) are written.
  LssSettings settings_ = TestSettings();
  unsigned numIds_ = 12;
  std::shared_ptr<FaultDisk> disk_;
  std::vector<Model> states_;
  std::vector<int> writesAfter_;
  std::vector<int> syncsAfter_;
  ILogStructuredStore* lss_ = nullptr;
};

// Every cut of the unsynced tail, torn or garbled, recovers a prefix no shorter than the
// last flushed transaction (1, 3).
TEST_F(CrashTest, PowerLossAtEveryPointKeepsAPrefix) {
  RunWorkload(30, {10, 20});
  std::size_t unsynced = disk_->UnsyncedBytes();
  ASSERT_GT(unsynced, 0u);
  int last = -1;
  for (std::size_t keep = 0; keep <= unsynced; keep += 7) {
    int got = CheckRecovered(disk_->CrashImage(keep, 0), 20);
    EXPECT_GE(got, last) << "keeping more bytes must not recover less";
    last = std::max(last, got);
    CheckRecovered(disk_->CrashImage(keep, 16, static_cast<unsigned>(keep)), 20);
  }
  EXPECT_EQ(30, CheckRecovered(disk_->CrashImage(unsynced, 0), 20));
  lss_->Close();
}

// A power loss during any write or any sync of a workload that creates the store, fills
// segments, cleans them and writes checkpoints and superblocks: during a write, everything
// before it kept and half of it landed; during a sync, any subset of the writes since the
// previous sync kept. Reopening gives a committed prefix holding every transaction whose
// flush had returned; within the store's creation, a new empty store (the file never held
// data), never a store that lost data.
TEST_F(CrashTest, PowerLossDuringEveryWriteAndSyncKeepsAPrefix) {
  const int kTxns = 150;
  // Reopening an interrupted creation traces that it creates the store anew.
  TracerX::Sink oldSink = TracerX::SetSink([](const xstring&) {});
  struct Restore {
    TracerX::Sink sink;
    ~Restore() { TracerX::SetSink(sink); }
  } restore{oldSink};
  std::set<int> flushed;
  for (int t = 5; t <= kTxns; t += 7) flushed.insert(t);
  RunWorkload(kTxns, flushed);
  lss_->Close();
  const int writes = writesAfter_.back();
  const int syncs = syncsAfter_.back();
  const int creationWrites = writesAfter_[0];
  const int creationSyncs = syncsAfter_[0];
  ASSERT_GT(writes, kTxns) << "the workload should roll, clean and checkpoint";
  // The last flushed transaction that returned before fault point `at` (a count of writes or
  // syncs per `after`).
  auto lastFlushedBefore = [&](const std::vector<int>& after, int at) {
    int last = 0;
    for (int t : flushed) {
      if (after[static_cast<std::size_t>(t)] < at) last = std::max(last, t);
    }
    return last;
  };
  auto check = [&](const std::string& image, bool inCreation, int minState, const char* what,
                   int at) {
    SCOPED_TRACE(testing::Message() << what << " " << at);
    EXPECT_GE(CheckRecovered(image, minState), inCreation ? 0 : minState);
  };
  for (int w = 1; w <= writes; ++w) {
    RunWorkload(kTxns, flushed, [w](FaultDisk& d) { d.snapshotAtWrite = w; });
    lss_->Close();
    check(disk_->snapshot, w <= creationWrites, lastFlushedBefore(writesAfter_, w), "write", w);
  }
  for (int y = 1; y <= syncs; ++y) {
    for (unsigned seed : {1u, 2u}) {
      RunWorkload(kTxns, flushed, [y, seed](FaultDisk& d) {
        d.snapshotAtSync = y;
        d.subsetSeed = seed;
      });
      lss_->Close();
      check(disk_->snapshot, y <= creationSyncs, lastFlushedBefore(syncsAfter_, y), "sync", y);
    }
  }
}

// The newest superblock's sequence number in `image` (doc/format.md: u64 at offset 8).
std::uint64_t NewestSuperblockSeq(const std::string& image) {
  std::uint64_t newest = 0;
  for (std::uint64_t at : lss_format::kSuperblockOffset) {
    if (image.size() < at + 16) continue;
    newest =
        std::max(newest, lss_format::Get64(reinterpret_cast<const unsigned char*>(&image[at + 8])));
  }
  return newest;
}

// Periodic checkpoints are synced and named by the flusher while commits go on (7). A
// workload of new elements makes no sync on the committing thread once the store exists, yet
// its checkpoints get named; and a power loss right before any superblock write of the
// flusher (its checkpoint and the log before it synced), keeping nothing or any subset of the
// writes since, recovers a committed prefix holding every flushed transaction.
TEST_F(CrashTest, BackgroundCheckpointsSpareTheCommitterAndSurvivePowerLoss) {
  const std::thread::id committer = std::this_thread::get_id();
  // Few overwrites and no cleaning: the checkpoints are the periodic ones.
  settings_.cleanerUtilisationPercent = 0;
  numIds_ = 1000;
  {
    auto disk = std::make_shared<FaultDisk>();
    std::atomic<int> committerSyncs{0};
    std::atomic<bool> created{false};
    disk->onSync = [&] {
      if (created && std::this_thread::get_id() == committer) ++committerSyncs;
    };
    ILogStructuredStore* lss = OpenOnDisk(disk, false, settings_);
    created = true;
    for (int t = 0; t < 300; ++t) {
      ILssTransaction* txn = lss->OpenTransaction();
      for (int k = 0; k < 3; ++k) WriteElement(txn, Seid(1, 3 * t + k), std::string(200, 'n'));
      txn->Close();
      CheckpointsHandedToFlusherForTest(lss, true);  // none is skipped for one still unnamed
    }
    EXPECT_GT(CheckpointsHandedToFlusherForTest(lss, true), 3u);
    EXPECT_EQ(0, committerSyncs.load());
    // Creation names its checkpoint by superblocks 1 and 2; each later one by two more.
    EXPECT_GT(NewestSuperblockSeq(disk->CrashImage(0, 0)), 8u);
    lss->Close();
  }
  struct Capture {
    std::string image;
    int writesBefore;
  };
  std::mutex mu;
  std::vector<Capture> captures;
  std::set<int> flushed;
  for (int t = 5; t <= 150; t += 7) flushed.insert(t);
  RunWorkload(
      150, flushed,
      [&](FaultDisk& d) {
        d.onWrite = [&, disk = &d](std::uint64_t offset, std::size_t) {
          if (std::this_thread::get_id() == committer ||
              (offset != lss_format::kSuperblockOffset[0] &&
               offset != lss_format::kSuperblockOffset[1])) {
            return;
          }
          int writes;
          {
            std::lock_guard<std::mutex> g(disk->mu);
            writes = disk->numWrites;
          }
          std::lock_guard<std::mutex> g(mu);
          captures.push_back({disk->CrashImage(0, 0), writes});
          captures.push_back(
              {disk->CrashImageSubset(static_cast<unsigned>(captures.size())), writes});
        };
      },
      [&](int) { CheckpointsHandedToFlusherForTest(lss_, true); });
  lss_->Close();
  ASSERT_GE(captures.size(), 4u) << "the flusher should have named checkpoints";
  for (const Capture& c : captures) {
    int minState = 0;
    for (int t : flushed) {
      if (writesAfter_[static_cast<std::size_t>(t)] < c.writesBefore) {
        minState = std::max(minState, t);
      }
    }
    SCOPED_TRACE(testing::Message() << "superblock write after " << c.writesBefore << " writes");
    CheckRecovered(c.image, minState);
  }
}

// While the flusher's sync of a checkpoint is held up, commits go on: they roll, clean and
// release runs, which must stay pending past the checkpoint being named (6). A power loss
// during the hold, and one after it was named, recovers a committed prefix with every
// flushed transaction, and the store reopens whole.
TEST_F(CrashTest, RunsReleasedWhileACheckpointIsSyncedStayUntilTheNextOne) {
  const std::thread::id committer = std::this_thread::get_id();
  numIds_ = 300;  // overwrites release runs, some of them while the flusher is held
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;                                // the flusher waits in a sync
  bool release = false;                             // lets it go on
  std::vector<std::pair<std::string, int>> images;  // image, transactions flushed before it
  std::set<int> flushed;
  for (int t = 3; t <= 200; t += 10) flushed.insert(t);
  int heldAt = 0;
  int lastFlushed = 0;
  RunWorkload(
      200, flushed,
      [&](FaultDisk& d) {
        d.onSync = [&] {
          if (std::this_thread::get_id() == committer) return;
          std::unique_lock<std::mutex> lk(mu);
          if (release) return;
          held = true;
          cv.notify_all();
          cv.wait_for(lk, std::chrono::seconds(20), [&] { return release; });
        };
      },
      [&](int t) {
        if (flushed.count(t)) lastFlushed = t;
        std::unique_lock<std::mutex> lk(mu);
        if (release) return;
        // Once a checkpoint was handed to the flusher, its next sync is held.
        if (!held && CheckpointsHandedToFlusherForTest(lss_, false) > 0) {
          cv.wait_for(lk, std::chrono::seconds(20), [&] { return held; });
        }
        if (!held) return;
        if (heldAt == 0) heldAt = t;
        if (t == heldAt + 40) {
          for (unsigned seed : {1u, 2u, 3u}) {
            images.emplace_back(disk_->CrashImageSubset(seed), lastFlushed);
          }
          images.emplace_back(disk_->CrashImage(0, 0), lastFlushed);
          release = true;
          cv.notify_all();
        }
      });
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_TRUE(release) << "a checkpoint should have been handed to the flusher early on";
    release = true;
  }
  cv.notify_all();
  lss_->Close();
  images.emplace_back(disk_->CrashImage(0, 0), 200);
  for (const auto& [image, minState] : images) CheckRecovered(image, minState);
}

// A bit flipped in the newest superblock (or a torn last superblock write) makes recovery use
// the other slot: that one must name a checkpoint whose runs and following log are intact, so
// every flushed transaction is still recovered.
TEST_F(CrashTest, DamagedNewestSuperblockFallsBackWithoutLoss) {
  std::set<int> flushed;
  for (int t = 1; t <= 200; ++t) flushed.insert(t);
  RunWorkload(200, flushed);
  std::string image = disk_->CrashImage(0, 0);  // what a power loss now leaves
  lss_->Close();
  auto seqOf = [&](int slot) {  // doc/format.md: u64 sequence number at offset 8
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
      v = v << 8 | static_cast<unsigned char>(image[lss_format::kSuperblockOffset[slot] + 8 + i]);
    }
    return v;
  };
  int newest = seqOf(1) > seqOf(0) ? 1 : 0;
  ASSERT_GT(seqOf(newest), 2u) << "the workload should write several checkpoints";
  for (int bit = 0; bit < 8 * 48; bit += 37) {
    std::string bad = image;
    bad[lss_format::kSuperblockOffset[newest] + bit / 8] ^= static_cast<char>(1 << (bit % 8));
    EXPECT_EQ(200, CheckRecovered(bad, 200)) << "bit " << bit;
  }
}

// A SIGKILL loses nothing: everything Close returned for is in the file.
TEST_F(CrashTest, ProcessCrashLosesNoCommittedTransaction) {
  RunWorkload(25);
  std::string image;
  {
    std::lock_guard<std::mutex> g(disk_->mu);
    image = disk_->current;
  }
  EXPECT_EQ(25, CheckRecovered(image, 25));
  lss_->Close();
}

// A write that fails after landing part of its 48-byte record: the commit throws, the store
// latches (6), and reopening gives the state before that transaction. (A write that fails
// after landing whole may be recovered: its outcome is unknown, and the caller was told so.)
TEST_F(CrashTest, FailedWriteLatchesAndRecoversPrefix) {
  for (int err : {EIO, ENOSPC}) {
    for (std::size_t land : {0, 5, 30, 47}) {
      RunWorkload(5);
      disk_->PlanWriteFailure(1, land, err);
      ILssTransaction* txn = lss_->OpenTransaction();
      WriteElement(txn, Seid(1, 1), "lost");
      try {
        txn->Close();
        ADD_FAILURE() << "commit reported success";
      } catch (const FileException& e) {
        EXPECT_EQ(err, e.GetErrno());
      }
      ILssTransaction* again = lss_->OpenTransaction();
      WriteElement(again, Seid(1, 2), "refused");
      EXPECT_THROW(again->Close(), FileException);
      EXPECT_THROW(lss_->AllocateSeid(1), FileException);
      EXPECT_NE("lost", ReadElement(lss_, Seid(1, 1)));
      lss_->Close();
      std::string image;
      {
        std::lock_guard<std::mutex> g(disk_->mu);
        image = disk_->current;
      }
      EXPECT_EQ(5, CheckRecovered(image, 5));
    }
  }
}

TEST_F(CrashTest, FailedSyncIsReportedAndLatched) {
  RunWorkload(3);
  disk_->PlanSyncFailure(1);
  ILssTransaction* txn = lss_->OpenTransaction();
  WriteElement(txn, Seid(1, 1), "x");
  txn->RequestFlushToDisk();
  EXPECT_THROW(txn->Close(), FileException);
  ILssTransaction* again = lss_->OpenTransaction();
  EXPECT_THROW(again->Close(), FileException);
  lss_->Close();
}

// Ids reserved before a power loss are never handed out again (5), whether handed out one by
// one or in batches that cross reservations.
TEST_F(CrashTest, AllocatedIdsSurvivePowerLoss) {
  disk_ = std::make_shared<FaultDisk>();
  ILogStructuredStore* lss = OpenOnDisk(disk_);
  EXPECT_EQ(1u, lss->AllocateSeidHigh());
  std::set<std::uint64_t> handed;
  Seid batch[97];
  for (int i = 0; i < 5000; ++i) {
    if (i % 100 == 0) {
      lss->AllocateSeids(1, batch, 97);
      for (Seid s : batch) EXPECT_TRUE(handed.insert(s.GetValue()).second);
    }
    EXPECT_TRUE(handed.insert(lss->AllocateSeid(1).GetValue()).second);
  }
  lss->FlushToDisk();
  SeidHigh h = lss->AllocateSeidHigh();
  lss->Close();
  ILogStructuredStore* again = OpenOnDisk(DiskWith(disk_->CrashImage(1u << 30, 0)));
  for (int i = 0; i < 5000; ++i) {
    EXPECT_EQ(0u, handed.count(again->AllocateSeid(1).GetValue()));
    if (i % 100 == 0) {
      again->AllocateSeids(1, batch, 97);
      for (Seid s : batch) EXPECT_EQ(0u, handed.count(s.GetValue()));
    }
  }
  EXPECT_GT(again->AllocateSeidHigh(), h);
  again->Close();
}

class DamageTest : public CrashTest {};

// A bit flipped anywhere: open reports corruption, or recovers a committed prefix (a flip in
// the last record reads as a torn tail); no read ever returns wrong bytes (2).
TEST_F(DamageTest, FlippedBitsNeverGiveWrongData) {
  RunWorkload(12);
  lss_->Close();
  std::string good = disk_->CrashImage(1u << 30, 0);
  int corrupt = 0;
  for (std::size_t off = 0; off < good.size(); off += (off < 12288 ? 509 : 13)) {
    std::string bad = good;
    bad[off] = static_cast<char>(bad[off] ^ (1 << (off % 8)));
    try {
      CheckRecovered(bad, 0);
    } catch (const CorruptLSSException& e) {
      ++corrupt;
      EXPECT_NE(std::string::npos, std::string(e.what()).find("damaged at offset")) << e.what();
    }
  }
  EXPECT_GT(corrupt, 0);
}

TEST_F(DamageTest, TruncatedFileRecoversPrefixOrReportsCorruption) {
  RunWorkload(12);
  lss_->Close();
  std::string good = disk_->CrashImage(1u << 30, 0);
  for (std::size_t len = 1; len < good.size(); len += (len < 12288 ? 1021 : 11)) {
    if (len < 12288) {
      EXPECT_THROW(OpenOnDisk(DiskWith(good.substr(0, len))), CorruptLSSException);
      continue;
    }
    try {
      CheckRecovered(good.substr(0, len), 0);
    } catch (const CorruptLSSException& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("damaged at offset")) << e.what();
    }
  }
}

TEST_F(DamageTest, GarbageHeaderIsCorruption) {
  RunWorkload(2);
  lss_->Close();
  std::string img = disk_->CrashImage(1u << 30, 0);
  for (std::size_t off : {0, 9, 13, 17, 21}) {
    std::string bad = img;
    bad[off] = static_cast<char>(~bad[off]);
    try {
      OpenOnDisk(DiskWith(bad))->Close();
      ADD_FAILURE() << "garbage header accepted, byte " << off;
    } catch (const CorruptLSSException& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("fault-disk")) << e.what();
    }
  }
  std::string noise(8192, '\x5a');
  EXPECT_THROW(OpenOnDisk(DiskWith(noise)), CorruptLSSException);
  // A file that only starts with zeros is no interrupted creation: it is reported, not
  // emptied.
  std::string zeros(12288 + 8192, '\0');
  zeros.append(100, 'x');
  auto foreign = DiskWith(zeros);
  EXPECT_THROW(OpenOnDisk(foreign), CorruptLSSException);
  EXPECT_EQ(zeros.size(), foreign->current.size());
  // Both superblock slots garbage: nothing says where the checkpoint is.
  std::string bad = img;
  for (std::size_t off : {4096 + 20, 8192 + 20}) bad[off] = static_cast<char>(~bad[off]);
  EXPECT_THROW(OpenOnDisk(DiskWith(bad)), CorruptLSSException);
  // One garbage slot: the other one is used.
  bad = img;
  bad[4096 + 20] = static_cast<char>(~bad[4096 + 20]);
  ILogStructuredStore* lss = OpenOnDisk(DiskWith(bad));
  EXPECT_EQ(states_.back().size(), static_cast<std::size_t>(lss->GetStats().numSerialElements));
  lss->Close();
}

// A record with valid checksums but hostile content (lengths past its end, unknown codes) is
// reported, not trusted.
TEST_F(DamageTest, HostileRecordContentIsCorruption) {
  RunWorkload(0);  // a new store: its log starts at offset 32 of segment 0, sequence 1
  lss_->Close();
  std::string img = disk_->CrashImage(1u << 30, 0);
  const std::size_t logStart = lss_format::kSegmentsOffset + lss_format::kSegmentHeaderSize;
  std::vector<std::string> payloads = {std::string("\x07", 1), std::string("\x01\x01\x00", 3),
                                       std::string("\x01\x01\x00\x00\x00\x00\x00\x00\x00"
                                                   "\xff\xff\x00\x00",
                                                   13),
                                       std::string("\x04\x00\x00\x00\x00\x01\x00\x00\x00"
                                                   "\x00\x00\x00\x00",
                                                   13)};
  for (const std::string& p : payloads) {
    std::string bad = img;
    std::string rec = MakeRecordForTest(p, 1);
    bad.replace(logStart, rec.size(), rec);
    EXPECT_THROW(OpenOnDisk(DiskWith(bad)), CorruptLSSException);
  }
}

// The file offsets of the first `n` records of the log run at `run` (or fewer, when it holds
// fewer).
std::vector<std::size_t> RecordsOfRun(const std::string& img, std::size_t run, std::size_t n) {
  std::vector<std::size_t> out;
  for (std::size_t at = run + lss_format::kSegmentHeaderSize;
       out.size() < n && at + lss_format::kRecordHeaderSize <= img.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(&img[at]);
    if (lss_format::Get32(p) != lss_format::kRecordMagic) break;
    out.push_back(at);
    at += lss_format::AlignRecord(lss_format::kRecordHeaderSize + lss_format::Get32(p + 4));
  }
  return out;
}

// The file offset of the log run after segment 0 (mssn 2), or npos.
std::size_t SecondRunStart(const std::string& img) {
  for (std::size_t at = lss_format::kSegmentsOffset + 4096; at + 32 <= img.size(); at += 4096) {
    const auto* p = reinterpret_cast<const unsigned char*>(&img[at]);
    if (lss_format::Get32(p) == lss_format::kSegmentMagic && lss_format::Get64(p + 8) == 2) {
      return at;
    }
  }
  return std::string::npos;
}

// A lost write inside the log (a record, or the header of a linked run, left as zeros) ends the
// log only while nothing after it was synced: a later record written after the end was synced
// makes it damage (R3); otherwise a writable open clears the later records before it appends,
// so that none of them can read as the continuation of the log after new commits. (Such a gap
// was once taken as the end of the log whatever followed it, and left as it was.)
TEST_F(DamageTest, LostWriteInsideTheLogIsDamageOrCleared) {
  std::set<int> everyTxn;
  for (int t = 1; t <= 14; ++t) everyTxn.insert(t);
  for (bool inLinkedRun : {false, true}) {
    for (bool synced : {true, false}) {
      SCOPED_TRACE(std::string(inLinkedRun ? "linked run header" : "record") +
                   (synced ? ", synced after" : ", unsynced"));
      RunWorkload(14, synced ? everyTxn : std::set<int>{});
      std::string img = disk_->CrashImage(1u << 30, 0);
      lss_->Close();
      std::size_t run = lss_format::kSegmentsOffset;
      std::size_t lost = 0;
      if (inLinkedRun) {
        run = SecondRunStart(img);
        lost = run;
      } else {
        std::vector<std::size_t> recs = RecordsOfRun(img, run, 4);
        ASSERT_EQ(4u, recs.size());
        lost = recs[3];
      }
      ASSERT_NE(std::string::npos, run);
      std::fill(img.begin() + static_cast<std::ptrdiff_t>(lost),
                img.begin() + static_cast<std::ptrdiff_t>(lost + 32), '\0');
      if (synced) {
        EXPECT_THROW(OpenOnDisk(DiskWith(img)), CorruptLSSException);
        continue;
      }
      auto disk = DiskWith(img);
      ILogStructuredStore* lss = OpenOnDisk(disk);
      const std::size_t from = std::max(lost, run + lss_format::kSegmentHeaderSize);
      const std::string rest = disk->current.substr(from, run + 4096 - from);
      EXPECT_EQ(std::string(rest.size(), '\0'), rest);
      lss->Close();
      CheckRecovered(img, 0);
    }
  }
}

// The search for records after the end of the log reads only what may hold data: with the
// never-written blocks of a run reported as holes, a record of this log behind them is still
// found. Written after the end was synced it is damage; otherwise a writable open clears it.
TEST_F(DamageTest, LaterRecordBehindNeverWrittenBlocksIsFound) {
  LssSettings settings = TestSettings();
  settings.segmentSize = 16 * 4096;  // room for whole zero blocks after the log's end
  for (bool holes : {false, true}) {
    for (bool synced : {true, false}) {
      SCOPED_TRACE(std::string(holes ? "holes reported" : "no holes") +
                   (synced ? ", synced after" : ", unsynced"));
      auto fresh = std::make_shared<FaultDisk>();
      OpenOnDisk(fresh, false, settings)->Close();  // a new store: record 1 comes next
      std::string img = fresh->CrashImage(1u << 30, 0);
      const std::size_t logStart = lss_format::kSegmentsOffset + lss_format::kSegmentHeaderSize;
      const std::size_t at = logStart + 10 * 4096;  // a record slot, nine zero blocks after
      // Record 2 (a high reservation), written after record 1, which never landed; synced
      // after it when its durable sequence says so.
      const std::string rec =
          MakeRecordForTest(std::string("\x03\x05\x00\x00\x00", 5), 2, synced ? 1 : 0);
      if (img.size() < at + rec.size()) img.resize(at + rec.size(), '\0');
      img.replace(at, rec.size(), rec);
      auto disk = DiskWith(img);
      disk->reportHoles = holes;
      if (synced) {
        EXPECT_THROW(OpenOnDisk(disk, false, settings), CorruptLSSException);
        continue;
      }
      OpenOnDisk(disk, false, settings)->Close();
      EXPECT_EQ(std::string(rec.size(), '\0'), disk->current.substr(at, rec.size()));
    }
  }
}

// A next-segment record naming a segment far past the end of the file (valid checksums) ends
// the log before it: the prefix is recovered and the store goes on, instead of the segment
// table being sized by the damaged number.
TEST_F(DamageTest, LinkPastTheEndOfTheFileEndsTheLog) {
  RunWorkload(14);
  std::string img = disk_->CrashImage(1u << 30, 0);
  lss_->Close();
  std::vector<std::size_t> recs = RecordsOfRun(img, lss_format::kSegmentsOffset, 100);
  ASSERT_FALSE(recs.empty());
  auto* link = reinterpret_cast<unsigned char*>(&img[recs.back()]);
  unsigned char* payload = link + lss_format::kRecordHeaderSize;
  ASSERT_EQ(lss_format::kOpNextSegment, payload[0]);
  lss_format::Store32(payload + 1, 0xFFFFFFF0u);
  lss_format::Store32(link + 24, Crc32c(payload, lss_format::Get32(link + 4)));
  lss_format::Store32(link + 28, Crc32c(link, 28));
  EXPECT_LT(CheckRecovered(img, 0), 14);
}

// A 22 KiB file whose checkpoint names a log run of hundreds of MiB with an invalid record in
// it (found by fuzzing): recovery reads only what the file holds of the run, where it once sized
// a buffer by the claimed run.
TEST_F(DamageTest, ClaimedLongRunReadsOnlyWhatTheFileHolds) {
  std::ifstream in(ZOLSS_TEST_DATA_DIR "/long_run_in_small_file.img", std::ios::binary);
  const std::string img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(img.size(), 22867u);
  auto disk = DiskWith(img);
  ILogStructuredStore* lss = OpenOnDisk(disk, true);
  lss->Close();
  EXPECT_LE(disk->largestRead, img.size());
}

// Damaged element bytes are caught by the per-element checksum, whether the read is served
// from the image of the current run (loaded at open), the segment cache or the file.
TEST_F(DamageTest, ReadOfDamagedElementThrows) {
  for (int cached : {32, 0}) {
    RunWorkload(3);
    lss_->Close();
    std::uint64_t id = states_.back().begin()->first;
    std::string img = disk_->CrashImage(1u << 30, 0);
    std::size_t at = img.rfind(states_.back().begin()->second);
    ASSERT_NE(std::string::npos, at);
    img[at] ^= 1;
    LssSettings s = TestSettings();
    s.maxNumSegmentsInCache = cached;
    ILogStructuredStore* lss = OpenOnDisk(DiskWith(img), false, s);
    EXPECT_THROW(ReadElement(lss, Seid::FromValue(id)), CorruptLSSException) << cached;
    lss->Close();
  }
}

}  // namespace
}  // namespace norv
