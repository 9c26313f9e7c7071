// Power losses under a store whose transactions change several PSpaces together: the store file
// runs on an in-memory disk that records every write since the last sync, so each crash image
// (any prefix of those writes, the last one torn, or any subset of them) can be reopened and
// checked. Also: a flush makes earlier unflushed writes durable, and a failed write at close
// is reported and loses nothing that was flushed.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "log_store.h"
#include "writer/dos_writer.h"
#include "writer/group_workload.h"
#include "zoLss/tests/fault_file.h"

namespace norv {
namespace {

using test::CheckGroups;
using test::GroupWorkload;

// A crash image and the newest round whose flush had returned when it was taken; -1 while the
// store was still being created.
struct CrashPoint {
  std::string image;
  std::int64_t flushedRound;
};

// Forwards to a FaultFile; before each sync it records the images of a power loss at every
// write boundary since the previous sync, halfway through each write, and two random subsets.
class RecordingFile final : public IFile {
 public:
  RecordingFile(std::shared_ptr<FaultDisk> disk, std::vector<CrashPoint>& points,
                const std::atomic<std::int64_t>& flushedRound)
      : disk_(disk), file_(disk), points_(points), flushedRound_(flushedRound) {}

  std::size_t ReadAt(std::uint64_t o, void* d, std::size_t n) override {
    return file_.ReadAt(o, d, n);
  }
  void WriteAt(std::uint64_t o, const void* d, std::size_t n) override { file_.WriteAt(o, d, n); }
  void Sync() override {
    Record();
    file_.Sync();
  }
  void Truncate(std::uint64_t size) override { file_.Truncate(size); }
  std::uint64_t Size() override { return file_.Size(); }
  const xstring& Path() const override { return file_.Path(); }

  // Also called by the store file's flusher thread (background checkpoint syncs) while the
  // test thread advances the flushed round: the images are labelled with the round read once
  // here, which is at most the round whose flush has returned.
  void Record() {
    const std::int64_t round = flushedRound_.load();
    std::lock_guard<std::mutex> g(disk_->mu);
    std::size_t keep = 0;
    for (const FaultDisk::Op& op : disk_->pending) {
      points_.push_back({disk_->ImageLocked(keep, 0, 1), round});
      points_.push_back({disk_->ImageLocked(keep + op.bytes.size() / 2, 8, 7), round});
      keep += op.bytes.size();
    }
    points_.push_back({disk_->ImageLocked(keep, 0, 1), round});
    for (unsigned seed : {points_.size(), points_.size() + 1}) {
      std::mt19937 rng(static_cast<unsigned>(seed));
      std::string img = disk_->durable;
      for (const FaultDisk::Op& op : disk_->pending) {
        if (op.truncate || rng() % 2 == 0) FaultDisk::Apply(img, op, op.bytes.size());
      }
      points_.push_back({std::move(img), round});
    }
  }

 private:
  std::shared_ptr<FaultDisk> disk_;
  FaultFile file_;
  std::vector<CrashPoint>& points_;
  const std::atomic<std::int64_t>& flushedRound_;
};

PersistStore* OpenOnFile(std::unique_ptr<IFile> file,
                         const PersistStoreSettings& settings = PersistStoreSettings()) {
  test::Node::Class();
  bool created = false;
  ILogStructuredStore* lss = OpenLssOnFile(std::move(file), false, false, LssSettings(), created);
  return OpenPersistStoreOnLss(lss, created, settings);
}

PersistStore* OpenImage(const std::string& image) {
  auto disk = std::make_shared<FaultDisk>();
  disk->current = disk->durable = image;
  return OpenOnFile(std::make_unique<FaultFile>(disk));
}

// Rounds applied to a store on the recording disk: written every one to three rounds (so
// that groups merge and split between writes), flushed every fourth write.
class GroupCrashTest : public ::testing::Test {
 protected:
  static constexpr int kNoBackgroundWrites = 24 * 3600 * 1000;
  void SetUp() override {
    disk_ = std::make_shared<FaultDisk>();
    store_ = OpenOnFile(std::make_unique<RecordingFile>(disk_, points_, flushedRound_), Settings());
    // Only the test writes: a background write between applying rounds and planning a write
    // failure would store the rounds that the failure is meant to keep out of the file.
    store_->SetDosPeriod(kNoBackgroundWrites);
    work_ = std::make_unique<GroupWorkload>(store_);
    Write(true);
    flushedRound_ = 0;
  }
  virtual PersistStoreSettings Settings() const { return PersistStoreSettings(); }
  void TearDown() override {
    work_.reset();
    if (store_ != nullptr) store_->Close();
  }
  void Write(bool flush) {
    store_->GetDosWriter().ProcessAllGroups(flush);
    if (flush) flushedRound_ = applied_;
  }
  void Run(int rounds) {
    std::mt19937 rng(11);
    int writes = 0;
    for (int r = 0; r < rounds; ++r) {
      work_->ApplyRound(++applied_);
      if (rng() % 2 == 0) Write(++writes % 4 == 0);
    }
  }

  std::shared_ptr<FaultDisk> disk_;
  std::vector<CrashPoint> points_;
  std::atomic<std::int64_t> flushedRound_{-1};
  std::int64_t applied_ = 0;
  PersistStore* store_ = nullptr;
  std::unique_ptr<GroupWorkload> work_;
};

TEST_F(GroupCrashTest, EveryCrashImageHoldsWholeGroupsAndEveryFlushedOne) {
  Run(48);
  work_.reset();
  store_->Close();  // writes the rest with a final flush
  store_ = nullptr;
  ASSERT_GT(points_.size(), 40u);

  std::int64_t mostRecovered = 0;
  // Images of an interrupted creation are traced as such by the store file; not needed here.
  TracerX::Sink previous = TracerX::SetSink([](const xstring&) {});
  for (std::size_t i = 0; i < points_.size(); ++i) {
    PersistStore* s = nullptr;
    try {
      s = OpenImage(points_[i].image);
    } catch (const CorruptLSSException&) {
      // A store file whose creation did not finish may be refused, never half read.
      ASSERT_LT(points_[i].flushedRound, 0) << "crash image " << i;
      continue;
    }
    std::int64_t last = 0;
    const std::string why = CheckGroups(s, points_[i].flushedRound, &last);
    s->Close();
    ASSERT_EQ(why, "") << "crash image " << i << " of " << points_.size();
    mostRecovered = std::max(mostRecovered, last);
  }
  TracerX::SetSink(previous);
  EXPECT_GT(mostRecovered, 0);  // the images are not all of the empty store

  PersistStore* s = OpenImage(disk_->current);
  std::int64_t last = 0;
  EXPECT_EQ(CheckGroups(s, applied_, &last), "");
  EXPECT_EQ(last, applied_);
  s->Close();
}

// Without background deletion, which writes batches of its own (unflushed) at any moment.
class GroupCrashQuietTest : public GroupCrashTest {
 protected:
  PersistStoreSettings Settings() const override {
    PersistStoreSettings settings;
    settings.SetstartObjectDeletion(false);
    return settings;
  }
};

TEST_F(GroupCrashQuietTest, FlushAfterAnUnflushedWriteMakesItDurable) {
  Run(6);
  Write(false);
  ASSERT_GT(disk_->UnsyncedBytes(), 0u);
  Write(true);  // nothing is dirty any more; the earlier write must reach the disk all the same
  EXPECT_EQ(disk_->UnsyncedBytes(), 0u);
  PersistStore* s = OpenImage(disk_->CrashImage(0, 0));
  EXPECT_EQ(CheckGroups(s, applied_, nullptr), "");
  s->Close();
}

TEST_F(GroupCrashTest, FailedWriteAtCloseIsReportedAndLosesNothingFlushed) {
  Run(10);
  Write(true);
  const std::int64_t flushed = applied_;
  for (int r = 0; r < 5; ++r) work_->ApplyRound(++applied_);
  disk_->PlanWriteFailure(1, 5);  // the close's write of the pending rounds fails
  work_.reset();
  PersistStore* store = store_;
  store_ = nullptr;
  {
    std::string traced;
    TracerX::Sink previous = TracerX::SetSink([&](const xstring& m) { traced += m.c_str(); });
    EXPECT_THROW(store->Close(), FileException);
    TracerX::SetSink(previous);
    // The PSpaces that could not be written are freed with the store, and say so.
    EXPECT_NE(traced.find("closed without writing its changes"), std::string::npos)
        << "[" << traced << "]";
  }

  for (const std::string& image : {disk_->current, disk_->CrashImage(0, 0)}) {
    PersistStore* s = OpenImage(image);
    std::int64_t last = 0;
    EXPECT_EQ(CheckGroups(s, flushed, &last), "");
    EXPECT_EQ(last, flushed);  // the failed write left nothing half done
    s->Close();
  }
}

TEST_F(GroupCrashTest, AFailedCommitLeavesItsChangesPendingSoThatCloseReportsIt) {
  Run(4);
  Write(true);
  for (int r = 0; r < 3; ++r) work_->ApplyRound(++applied_);
  disk_->PlanWriteFailure(1, 0);
  EXPECT_THROW(Write(false), FileException);
  // Nothing of the failed transaction reached the file: its objects are dirty again.
  for (int i = 0; i < test::kGroupSpaces; ++i) {
    if ((test::RoundMembers(applied_) & (1u << i)) != 0) {
      EXPECT_TRUE(work_->Space(i)->HaveChangesToWriteToLss()) << i;
    }
  }
  work_.reset();
  PersistStore* store = store_;
  store_ = nullptr;
  TracerX::Sink previous = TracerX::SetSink([](const xstring&) {});
  EXPECT_THROW(store->Close(), FileException);
  TracerX::SetSink(previous);
}

}  // namespace
}  // namespace norv
