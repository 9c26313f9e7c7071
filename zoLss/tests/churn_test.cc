// Overwrite churn: the cleaner keeps the file near the live bytes while every element is
// overwritten many times in transactions of mixed sizes, and the store reopens right after a
// Close and after a process crash at any round. ZOLSS_CHURN_ROUNDS sets the number of rounds.
#include <algorithm>
#include <random>
#include <vector>

#include "lss_fixture.h"

#ifndef ZOLSS_CHURN_ROUNDS
#define ZOLSS_CHURN_ROUNDS 12
#endif

namespace norv {
namespace {

TEST(ChurnTest, CleanerKeepsFileNearLiveBytesAcrossReopen) {
  LssSettings s = TestSettings();
  s.numSegmentsPerCheckPoint = 100000;  // checkpoints only when freed runs would grow the file
  s.maxNumSegmentsInCache = 8;
  s.cleanerUtilisationPercent = 85;
  auto disk = std::make_shared<FaultDisk>();
  ILogStructuredStore* lss = OpenOnDisk(disk, false, s);
  constexpr int kLive = 1000;
  std::mt19937 rng(17);
  Model model;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < kLive; ++i) ids.push_back(Seid(1, static_cast<SeidLow>(i)).GetValue());
  double worst = 0;
  for (int round = 0; round < ZOLSS_CHURN_ROUNDS; ++round) {
    std::vector<std::uint64_t> order = ids;
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i = 0; i < order.size();) {
      ILssTransaction* txn = lss->OpenTransaction();
      // Mostly small transactions, now and then one larger than a segment.
      std::size_t n = rng() % 16 == 0 ? 40 : 1 + rng() % 8;
      for (std::size_t k = 0; k < n && i < order.size(); ++k, ++i) {
        std::string v(150 + rng() % 100, static_cast<char>('a' + round % 26));
        v += std::to_string(i);
        WriteElement(txn, Seid::FromValue(order[i]), v);
        model[order[i]] = v;
      }
      txn->Close();
    }
    LssStats st = lss->GetStats();
    if (round > 0) {  // the first round only fills the store
      worst = std::max(worst, static_cast<double>(st.fileSize) / static_cast<double>(st.liveBytes));
    }
    if (round % 4 == 3) {  // a process crash keeps everything committed
      std::string image;
      {
        std::lock_guard<std::mutex> g(disk->mu);
        image = disk->current;
      }
      ILogStructuredStore* crashed = OpenOnDisk(DiskWith(image), false, s);
      EXPECT_EQ(model, ReadAll(crashed, ids)) << "round " << round;
      crashed->Close();
    }
    if (round % 3 == 2) {
      lss->Close();
      lss = OpenOnDisk(disk, false, s);
      ASSERT_EQ(model, ReadAll(lss, ids)) << "round " << round;
    }
  }
  // About 250 KB live in 4-KiB segments: the log at the cleaner's target plus a few segments
  // of checkpoints and freed runs waiting for one.
  EXPECT_LT(worst, 1.9) << "file bytes per live byte";
  EXPECT_EQ(model, ReadAll(lss, ids));
  lss->Close();
}

}  // namespace
}  // namespace norv
