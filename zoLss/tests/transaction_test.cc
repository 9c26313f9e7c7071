// Transactions serialised straight into their record: streams opened over each other,
// repeated operations on one element, records larger than the buffers' first capacity, and the
// two-step checkpoint encoding and its growing interval.
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint.h"
#include "lss_fixture.h"
#include "record_buffer.h"

namespace norv {
namespace {

// The store reopened from what a process crash leaves (everything written, nothing synced
// lost), so the record is replayed rather than read from a checkpoint.
Model ReplayedAfterCrash(const std::shared_ptr<FaultDisk>& disk, const Model& model) {
  std::string image;
  {
    std::lock_guard<std::mutex> g(disk->mu);
    image = disk->current;
  }
  ILogStructuredStore* lss = OpenOnDisk(DiskWith(image));
  std::vector<std::uint64_t> ids;
  for (const auto& [id, v] : model) ids.push_back(id);
  for (std::uint64_t id = 1; id < 40; ++id) ids.push_back(Seid(1, id).GetValue());
  Model m = ReadAll(lss, ids);
  lss->Close();
  return m;
}

TEST(TransactionTest, StreamsOpenedOverEachOtherCommitInTheOrderTheyClose) {
  auto disk = std::make_shared<FaultDisk>();
  ILogStructuredStore* lss = OpenOnDisk(disk);
  Model model;
  {
    ILssTransaction* txn = lss->OpenTransaction();
    WriteElement(txn, Seid(1, 9), "gone");
    ICloseableOutputStream* a = txn->WriteSerialElement(Seid(1, 1));
    a->WriteStream("first ", 6);
    ICloseableOutputStream* b = txn->WriteSerialElement(Seid(1, 1));  // a moves to a buffer
    b->WriteStream("overwritten", 11);
    ICloseableOutputStream* c = txn->WriteSerialElement(Seid(1, 2));
    b->Close();
    a->WriteStream("closed last", 11);
    txn->DeleteSerialElement(Seid(1, 9));
    c->WriteStream("c", 1);
    a->Close();
    c->Close();
    WriteElement(txn, Seid(1, 3), "direct again");
    // A closed stream serves the transaction's next element: a buffered one, reopened buffered
    // again, starts empty.
    ICloseableOutputStream* p = txn->WriteSerialElement(Seid(1, 5));
    ICloseableOutputStream* q = txn->WriteSerialElement(Seid(1, 6));
    q->WriteStream("q", 1);
    q->Close();
    ICloseableOutputStream* r = txn->WriteSerialElement(Seid(1, 7));
    r->WriteStream("r", 1);
    r->Close();
    p->WriteStream("p", 1);
    p->Close();
    txn->Close();
    model[Seid(1, 5).GetValue()] = "p";
    model[Seid(1, 6).GetValue()] = "q";
    model[Seid(1, 7).GetValue()] = "r";
    model[Seid(1, 1).GetValue()] = "first closed last";
    model[Seid(1, 2).GetValue()] = "c";
    model[Seid(1, 3).GetValue()] = "direct again";
  }
  std::vector<std::uint64_t> ids = {
      Seid(1, 1).GetValue(), Seid(1, 2).GetValue(), Seid(1, 3).GetValue(), Seid(1, 5).GetValue(),
      Seid(1, 6).GetValue(), Seid(1, 7).GetValue(), Seid(1, 9).GetValue()};
  EXPECT_EQ(model, ReadAll(lss, ids));
  EXPECT_EQ(model, ReplayedAfterCrash(disk, model));
  lss->Close();  // checkpoint with the usage check of TestSettings
  lss = OpenOnDisk(disk);
  EXPECT_EQ(model, ReadAll(lss, ids));
  lss->Close();
}

// A later operation on the same element replaces an earlier one of the same transaction; the
// replaced bytes count as garbage, so the usage check of every checkpoint agrees.
TEST(TransactionTest, RepeatedOperationsOnOneElementKeepTheLastAndCountOnce) {
  auto disk = std::make_shared<FaultDisk>();
  ILogStructuredStore* lss = OpenOnDisk(disk);
  Model model;
  std::mt19937 rng(3);
  for (int t = 0; t < 60; ++t) {
    ILssTransaction* txn = lss->OpenTransaction();
    for (int k = 0; k < 12; ++k) {
      std::uint64_t id = Seid(1, 1 + rng() % 6).GetValue();
      if (rng() % 4 == 0) {
        txn->DeleteSerialElement(Seid::FromValue(id));
        model.erase(id);
      } else {
        std::string v(1 + rng() % 700, static_cast<char>('a' + k));
        WriteElement(txn, Seid::FromValue(id), v);
        model[id] = v;
      }
    }
    txn->Close();
    std::int64_t live = 0;
    for (const auto& [id, v] : model) live += static_cast<std::int64_t>(v.size());
    ASSERT_EQ(live, lss->GetStats().liveBytes) << "transaction " << t;
    ASSERT_EQ(static_cast<std::int32_t>(model.size()), lss->GetStats().numSerialElements);
  }
  EXPECT_EQ(model, ReplayedAfterCrash(disk, model));
  EXPECT_NO_THROW(lss->Close());
}

// Records far past the first buffer capacity (and past the point where the buffer asks for
// huge pages) keep every byte, written directly and through buffered streams.
TEST(TransactionTest, LargeRecordsKeepEveryByte) {
  auto disk = std::make_shared<FaultDisk>();
  LssSettings s = TestSettings();
  s.segmentSize = 64 << 10;
  ILogStructuredStore* lss = OpenOnDisk(disk, false, s);
  Model model;
  std::mt19937 rng(11);
  ILssTransaction* txn = lss->OpenTransaction();
  for (SeidLow i = 1; i <= 3000; ++i) {
    std::string v(1 + rng() % 2000, '\0');
    for (char& ch : v) ch = static_cast<char>(rng());
    if (i % 100 == 0) {  // one stream over another now and then
      ICloseableOutputStream* outer = txn->WriteSerialElement(Seid(2, i));
      WriteElement(txn, Seid(2, i + 100000), v);
      model[Seid(2, i + 100000).GetValue()] = v;
      outer->WriteStream(v.data(), static_cast<ssize_t>(v.size()));
      outer->Close();
    } else {
      WriteElement(txn, Seid(2, i), v);
    }
    model[Seid(2, i).GetValue()] = v;
  }
  txn->Close();
  std::vector<std::uint64_t> ids;
  for (const auto& [id, v] : model) ids.push_back(id);
  EXPECT_EQ(model, ReadAll(lss, ids));
  lss->Close();
  lss = OpenOnDisk(disk, false, s);
  EXPECT_EQ(model, ReadAll(lss, ids));
  lss->Close();
}

// The buffers of finished transactions serve the next transaction of any store of the process.
// Two stores open at once, each committing and aborting from its own thread, some transactions
// large enough to grow the buffers: neither store ever holds an element of the other store or
// of an aborted transaction, live or after a crash.
TEST(TransactionTest, BuffersPassedBetweenStoresCarryNothingAcross) {
  std::shared_ptr<FaultDisk> disks[2] = {std::make_shared<FaultDisk>(),
                                         std::make_shared<FaultDisk>()};
  ILogStructuredStore* stores[2] = {OpenOnDisk(disks[0]), OpenOnDisk(disks[1])};
  Model models[2];
  constexpr std::uint32_t kTxns = 120;
  auto run = [&](int t) {
    for (std::uint32_t i = 1; i <= kTxns; ++i) {
      ILssTransaction* txn = stores[t]->OpenTransaction();
      const std::uint32_t n = (i % 40 == 0) ? 12000 : 3;  // 12000 elements outgrow 256 KiB
      const bool abort = (i % 7 == 0);
      for (std::uint32_t k = 0; k < n; ++k) {
        const Seid seid(abort ? 3 : 1 + t, i * 100000 + k);
        const std::string value =
            std::to_string(t) + ":" + std::to_string(i) + ":" + std::to_string(k);
        WriteElement(txn, seid, value);
        if (!abort && k < 3) models[t][seid.GetValue()] = value;
      }
      if (abort) {
        txn->Abort();
      } else {
        txn->Close();
      }
    }
  };
  std::thread other(run, 1);
  run(0);
  other.join();
  std::vector<std::uint64_t> ids;
  for (std::uint32_t high = 1; high <= 3; ++high) {
    for (std::uint32_t i = 1; i <= kTxns; ++i) {
      for (std::uint32_t k = 0; k < 3; ++k) ids.push_back(Seid(high, i * 100000 + k).GetValue());
    }
  }
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(models[t], ReadAll(stores[t], ids)) << "store " << t;
    std::string image;
    {
      std::lock_guard<std::mutex> g(disks[t]->mu);
      image = disks[t]->current;
    }
    ILogStructuredStore* replayed = OpenOnDisk(DiskWith(image));  // as a crash leaves it
    EXPECT_EQ(models[t], ReadAll(replayed, ids)) << "store " << t << " replayed";
    replayed->Close();
    stores[t]->Close();
  }
}

TEST(RecordBufferTest, GrowsWithoutLosingBytesAndMovesItsMemory) {
  RecordBuffer b;
  std::string want;
  std::mt19937 rng(5);
  while (want.size() < (9u << 20)) {
    std::string piece(1 + rng() % 70000, static_cast<char>(rng()));
    b.Append(piece.data(), piece.size());
    want += piece;
    if (rng() % 7 == 0) {  // drop a tail, as a stream moved to a buffer of its own does
      std::size_t keep = want.size() - std::min<std::size_t>(want.size(), rng() % 5000);
      b.Truncate(keep);
      want.resize(keep);
    }
  }
  ASSERT_EQ(want.size(), b.size());
  EXPECT_EQ(0, std::memcmp(want.data(), b.data(), want.size()));
  RecordBuffer moved(std::move(b));
  EXPECT_EQ(nullptr, b.data());
  EXPECT_EQ(want.size(), moved.size());
  std::size_t cap = moved.capacity();
  moved.Clear();
  moved.Extend(100);
  EXPECT_EQ(cap, moved.capacity()) << "Clear keeps the memory";
}

TEST(CheckpointEncoderTest, BlobDecodesToWhatWasEncodedAfterTheTableGrew) {
  Index index;
  SegmentTable table(4096);
  std::uint32_t log = table.Allocate(3, SegState::kLog);
  table.Allocate(1, SegState::kLog);
  std::mt19937_64 rng(1);
  for (int i = 0; i < 5000; ++i) {
    index[1 + rng() % (1ull << 40)] =
        IndexEntry{log, static_cast<std::uint32_t>(64 + i),
                   static_cast<std::uint32_t>(rng() % 5000), static_cast<std::uint32_t>(rng())};
  }
  CheckpointState st;
  st.nextRecordSeq = 77;
  st.nextMssn = 9;
  st.tailSegment = log;
  st.tailOffset = 100;
  st.tailMssn = 8;
  st.nextHigh = 3;
  st.lowLimits = {{1, 4096}, {2, 8192}};
  CheckpointEncoder enc(index, table.size(), st.lowLimits.size(), table.segmentSize());
  std::uint32_t head = table.Allocate(enc.SegmentsNeeded(), SegState::kCheckpoint);
  auto [p, n] = enc.Finish(st, table);
  EXPECT_LE(n, std::size_t{enc.SegmentsNeeded()} * table.segmentSize());
  CheckpointState st2;
  Index index2;
  SegmentTable table2(4096);
  DecodeCheckpoint(reinterpret_cast<const unsigned char*>(p), n, "test", 0, st2, index2, table2);
  EXPECT_EQ(st.nextRecordSeq, st2.nextRecordSeq);
  EXPECT_EQ(st.tailOffset, st2.tailOffset);
  EXPECT_EQ(st.lowLimits, st2.lowLimits);
  ASSERT_EQ(index.size(), index2.size());
  for (const auto& [seid, e] : index) {
    const IndexEntry& d = index2.at(seid);
    ASSERT_TRUE(e.segment == d.segment && e.offset == d.offset && e.size == d.size &&
                e.crc == d.crc);
  }
  ASSERT_EQ(table.size(), table2.size());
  EXPECT_EQ(SegState::kCheckpoint, table2[head].state);
  EXPECT_EQ(enc.SegmentsNeeded(), table2[head].span);
}

// With a large index, periodic checkpoints come at most once per four times their size of
// log, not every numSegmentsPerCheckPoint segments; the store still reopens whole.
TEST(CheckpointIntervalTest, GrowsWithTheIndex) {
  auto disk = std::make_shared<FaultDisk>();
  LssSettings s = TestSettings();
  s.numSegmentsPerCheckPoint = 1;
  s.validateSUTDuringCheckPoint = false;
  ILogStructuredStore* lss = OpenOnDisk(disk, false, s);
  Model model;
  auto commit = [&](SeidLow from, SeidLow to) {
    ILssTransaction* txn = lss->OpenTransaction();
    for (SeidLow i = from; i < to; ++i) {
      std::string v = "value " + std::to_string(i);
      WriteElement(txn, Seid(1, i), v);
      model[Seid(1, i).GetValue()] = v;
    }
    txn->Close();
  };
  for (SeidLow i = 0; i < 20000; i += 100) commit(i, i + 100);  // index of ~400 KB
  int syncsBefore = disk->numSyncs;
  SeidLow next = 20000;
  for (int t = 0; t < 2000; ++t, next += 10) commit(next, next + 10);  // ~700 segments of log
  // A checkpoint costs three or four syncs; one per segment would be thousands.
  EXPECT_LT(disk->numSyncs - syncsBefore, 40);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, v] : model) ids.push_back(id);
  EXPECT_EQ(model, ReplayedAfterCrash(disk, model));
  lss->Close();
  lss = OpenOnDisk(disk, false, s);
  EXPECT_EQ(model, ReadAll(lss, ids));
  lss->Close();
}

}  // namespace
}  // namespace norv
