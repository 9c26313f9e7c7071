// The full-stack crash loop. A child process runs rounds of store transactions through the
// public API, with the writer thread (and so permanent deletion) running every millisecond: each
// round changes the object graphs of a few PSpaces together (values, pref and cref fields, new
// nodes, dropped and shared references, named roots added and removed). After each commit the
// child reports the round over a pipe, and whether a flush to disk followed. The child is killed
// with SIGKILL at a random moment, round after round; the parent then reopens the store and
// compares every PSpace with the states its model computes from the reports:
//  - each PSpace holds the state after one of the rounds that reached it (or its start);
//  - a round is in all of its PSpaces or in none (else it is torn);
//  - every round up to the newest flushed one is there (else it is lost);
//  - no reference names a missing object, and once the deletion queues are drained the store
//    holds exactly the reachable nodes.
// Rounds: ZOPS_KILL_ROUNDS, else 25 x ZOPS_KILL_DEFAULT_ROUNDS.
//
// The child is this test program run again with ZOPS_CRASH_STORE and ZOPS_CRASH_FD set.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crash/crash_model.h"
#include "store/spawn_test_child.h"
#include "writer/dos_writer.h"
#include "zoPersistStore/store/persist_store_txn.h"

#ifndef ZOPS_KILL_DEFAULT_ROUNDS
#define ZOPS_KILL_DEFAULT_ROUNDS 3
#endif

namespace norv {
namespace {

using test::CrashNode;
using test::CrashSpaceModel;
using test::InPSpace;
using test::kCrashSpaces;

// One report of the child.
struct Report {
  std::int64_t round = 0;
  std::int64_t flags = 0;
};
constexpr std::int64_t kFlushed = 1;
constexpr std::int64_t kReady = 2;

PersistStore* OpenCrashStore(const std::string& path, EOpenMode mode, bool startWriter) {
  CrashNode::Class();
  PersistStoreSettings settings;
  settings.SetstartObjectDeletion(startWriter);
  return OpenPersistStore(path.c_str(), mode, settings);
}

// Changes the real nodes of one PSpace as RoundOps says; under the PSpace's lock, current.
class RealSink {
 public:
  RealSink(PSpace* ps, std::map<std::int64_t, OID>& oids) : ps_(ps), oids_(oids) {}

  void SetValue(std::int64_t id, std::int64_t v) {
    CrashNode* n = Get(id);
    AssignValue<std::int64_t>(n->AsIObject(), n->value, v);
  }
  void SetA(std::int64_t id, std::int64_t target) {
    CrashNode* n = Get(id);
    pref<IPersistable> r;
    if (target >= 0) r.Set(Get(target)->AsIPersistable());
    AssignPref(n->AsIObject(), n->a, r);
    Adopted(target);
  }
  void SetB(std::int64_t id, std::int64_t target) {
    CrashNode* n = Get(id);
    AssignPref(n->AsIObject(), n->b,
               target >= 0 ? cref<CrashNode>(Get(target)) : cref<CrashNode>());
    Adopted(target);
  }
  void Create(std::int64_t id, std::int64_t v) {
    CrashNode* n = CrashNode::New(nullptr);
    n->id = id;
    n->value = v;
    fresh_[id] = n;
  }
  void AddRoot(const std::string& name, std::int64_t id) {
    ps_->AddRoot(name.c_str(), Get(id)->AsIPersistable());
  }
  // As an application drops a root: what it held goes to deletion, unless still reachable.
  void RemoveRoot(const std::string& name) {
    const ptr<IPersistable> target = ps_->GetRoot(name.c_str());
    ps_->RemoveRoot(name.c_str());
    ps_->AsyncPermanentlyDeleteSubTree(target);
  }

 private:
  CrashNode* Get(std::int64_t id) {
    const auto it = fresh_.find(id);
    if (it != fresh_.end()) return it->second;
    return ps_->BindObject(oids_.at(id)).As<CrashNode>();
  }
  // A new node linked into a persistent one has become persistent.
  void Adopted(std::int64_t id) {
    const auto it = fresh_.find(id);
    if (it == fresh_.end()) return;
    oids_[id] = OID::FromValue(it->second->GetOid());
    fresh_.erase(it);
  }

  PSpace* ps_;
  std::map<std::int64_t, OID>& oids_;
  std::map<std::int64_t, CrashNode*> fresh_;
};

std::int64_t NextRound(const CrashSpaceModel (&models)[kCrashSpaces]) {
  std::int64_t last = 0;
  for (const CrashSpaceModel& m : models) last = std::max(last, m.LastRound());
  return last + 1;
}

// Runs only as the child of the test below.
TEST(CrashLoopChild, RunRoundsUntilKilled) {
  const char* path = std::getenv("ZOPS_CRASH_STORE");
  const char* fdText = std::getenv("ZOPS_CRASH_FD");
  if (path == nullptr || fdText == nullptr) GTEST_SKIP() << "runs as the child of CrashLoopTest";
  const int fd = std::atoi(fdText);
  PersistStore* store = OpenCrashStore(path, OM_OPEN_EXISTING, true);
  store->SetDosPeriod(1);
  PSpace* spaces[kCrashSpaces];
  CrashSpaceModel models[kCrashSpaces];
  std::map<std::int64_t, OID> oids[kCrashSpaces];
  for (int i = 0; i < kCrashSpaces; ++i) {
    spaces[i] = store->OpenPSpace(test::CrashSpaceName(i).c_str(), OM_OPEN_EXISTING);
    InPSpace in(spaces[i]);
    const std::string why = test::ReadCrashSpace(spaces[i], models[i], &oids[i]);
    if (!why.empty()) {
      std::fprintf(stderr, "child: %s: %s\n", test::CrashSpaceName(i).c_str(), why.c_str());
      _exit(4);
    }
  }
  auto report = [&](std::int64_t round, std::int64_t flags) {
    const Report r{round, flags};
    if (write(fd, &r, sizeof r) != sizeof r) _exit(3);
  };
  report(0, kReady);
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  for (std::int64_t k = NextRound(models);; ++k) {
    const unsigned members = test::CrashRoundMembers(k);
    PSpaceLockMode modes[kCrashSpaces];
    CSpace* locks[kCrashSpaces];
    int idx[kCrashSpaces];
    int n = 0;
    for (int i = 0; i < kCrashSpaces; ++i) {
      if ((members & (1u << i)) == 0) continue;
      modes[n] = {spaces[i], CSLM_WRITE};
      locks[n] = spaces[i]->GetCSpace();
      idx[n++] = i;
    }
    LockMultipleCSpaces(locks, n, CSLM_WRITE);
    PersistStoreTxn* txn = store->OpenTxn(modes, n);
    for (int j = 0; j < n; ++j) {
      DeclareThreadPSpace context(spaces[idx[j]]);
      RealSink sink(spaces[idx[j]], oids[idx[j]]);
      test::RoundOps(k, idx[j], models[idx[j]], sink);
    }
    txn->Close();
    UnlockMultipleCSpaces(locks, n);
    std::int64_t flags = 0;
    if (rng() % 6 == 0) {
      store->WriteAllDirtyObjectsToLss(true);
      flags = kFlushed;
    }
    report(k, flags);
    if (rng() % 16 == 0) {
      for (PSpace* ps : spaces) SynchronousGc(ps->GetCSpace());
    }
  }
}

// Reads what the pipe holds until `until`, or until a report with `stopAt` in its flags.
bool ReadReports(int fd, std::vector<Report>& out, std::chrono::steady_clock::time_point until,
                 std::int64_t stopAt) {
  for (;;) {
    Report r;
    const ssize_t got = read(fd, &r, sizeof r);
    if (got == sizeof r) {
      out.push_back(r);
      if ((r.flags & stopAt) != 0) return true;
      continue;
    }
    if (got == 0) return false;  // the child is gone
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

struct LoopCounts {
  int kills = 0;
  std::int64_t reported = 0;
  std::int64_t flushedCovered = 0;  // reported rounds up to the newest flush
  std::int64_t present = 0;
  std::int64_t absentUnflushed = 0;
  std::int64_t lost = 0;
  std::int64_t torn = 0;
  std::int64_t deleted = 0;  // elements the parent's drain of the deletion queues removed
};

TEST(CrashLoopTest, SigkillKeepsCommittedGroupsWholeAndFlushedGroupsThere) {
  int kills = 25 * ZOPS_KILL_DEFAULT_ROUNDS;
  if (const char* env = std::getenv("ZOPS_KILL_ROUNDS")) kills = std::atoi(env);
  test::TempDir dir;
  const std::string path = dir.File("crash.lss");
  CrashSpaceModel models[kCrashSpaces];
  {
    PersistStore* store = OpenCrashStore(path, OM_CREATE_NEW, false);
    for (int i = 0; i < kCrashSpaces; ++i) {
      PSpace* ps = store->OpenPSpace(test::CrashSpaceName(i).c_str(), OM_CREATE_NEW);
      InPSpace in(ps);
      ps->AddRoot("root", CrashNode::New(nullptr)->AsIPersistable());
      models[i].nodes[0] = {};
      models[i].roots["root"] = 0;
    }
    store->WriteAllDirtyObjectsToLss(true);
    store->Close();
  }
  std::mt19937 rng(2718);
  LoopCounts c;
  const auto started = std::chrono::steady_clock::now();
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const pid_t pid = test::SpawnTestChild(
        "CrashLoopChild.RunRoundsUntilKilled",
        {"ZOPS_CRASH_STORE=" + path, "ZOPS_CRASH_FD=" + std::to_string(fds[1])}, true);
    ASSERT_NE(pid, -1);
    close(fds[1]);

    // Mostly while rounds run; one kill in eight lands anywhere, opening and recovery included.
    std::vector<Report> reports;
    auto now = std::chrono::steady_clock::now();
    if (rng() % 8 != 0) {
      ReadReports(fds[0], reports, now + std::chrono::seconds(30), kReady);
      now = std::chrono::steady_clock::now();
    }
    ReadReports(fds[0], reports, now + std::chrono::milliseconds(rng() % 40), 0);
    const int status = test::KillTestChild(pid);
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, status " << status;
    ReadReports(fds[0], reports, std::chrono::steady_clock::now(), 0);
    close(fds[0]);
    ++c.kills;

    // Every state each PSpace went through: its start, then one per round that reached it,
    // including the round after the last reported one (committed, perhaps, but not reported).
    struct Step {
      std::int64_t round;
      CrashSpaceModel model;
    };
    std::vector<Step> lineage[kCrashSpaces];
    for (int i = 0; i < kCrashSpaces; ++i) lineage[i].push_back({0, models[i]});
    std::vector<std::int64_t> rounds;
    std::int64_t newestFlushed = 0;
    for (const Report& r : reports) {
      if ((r.flags & kReady) != 0) continue;
      rounds.push_back(r.round);
      if ((r.flags & kFlushed) != 0) newestFlushed = r.round;
    }
    const std::int64_t reportedCount = static_cast<std::int64_t>(rounds.size());
    rounds.push_back(rounds.empty() ? NextRound(models) : rounds.back() + 1);
    for (std::size_t j = 1; j < rounds.size(); ++j) {
      ASSERT_EQ(rounds[j], rounds[j - 1] + 1) << "reports out of order";
    }
    for (std::int64_t k : rounds) {
      for (int i = 0; i < kCrashSpaces; ++i) {
        if ((test::CrashRoundMembers(k) & (1u << i)) == 0) continue;
        CrashSpaceModel m = lineage[i].back().model;
        test::NoSink none;
        test::RoundOps(k, i, m, none);
        lineage[i].push_back({k, m});
      }
    }

    PersistStore* store = OpenCrashStore(path, OM_OPEN_EXISTING, false);
    PSpace* spaces[kCrashSpaces];
    std::size_t at[kCrashSpaces];
    std::int64_t nodes = 0;
    for (int i = 0; i < kCrashSpaces; ++i) {
      spaces[i] = store->OpenPSpace(test::CrashSpaceName(i).c_str(), OM_OPEN_EXISTING);
      CrashSpaceModel stored;
      {
        InPSpace in(spaces[i]);
        const std::string why = test::ReadCrashSpace(spaces[i], stored, nullptr);
        ASSERT_EQ(why, "") << test::CrashSpaceName(i);
      }
      at[i] = lineage[i].size();
      for (std::size_t j = 0; j < lineage[i].size(); ++j) {
        if (lineage[i][j].model == stored) at[i] = j;
      }
      ASSERT_LT(at[i], lineage[i].size())
          << test::CrashSpaceName(i) << " holds a state no round led to: " << stored.Describe()
          << "\nlast expected: " << lineage[i].back().model.Describe();
      nodes += static_cast<std::int64_t>(stored.nodes.size());
      models[i] = stored;
    }
    for (std::size_t j = 0; j < rounds.size(); ++j) {
      const std::int64_t k = rounds[j];
      int in = 0;
      int members = 0;
      for (int i = 0; i < kCrashSpaces; ++i) {
        for (std::size_t s = 1; s < lineage[i].size(); ++s) {
          if (lineage[i][s].round != k) continue;
          ++members;
          in += at[i] >= s ? 1 : 0;
        }
      }
      const bool reported = static_cast<std::int64_t>(j) < reportedCount;
      if (in != 0 && in != members) {
        ++c.torn;
        ADD_FAILURE() << "round " << k << " is in " << in << " of its " << members << " PSpaces";
      }
      if (!reported) continue;
      ++c.reported;
      if (k <= newestFlushed) ++c.flushedCovered;
      if (in == members) {
        ++c.present;
      } else if (k <= newestFlushed) {
        ++c.lost;
        ADD_FAILURE() << "round " << k << " was flushed but is missing";
      } else {
        ++c.absentUnflushed;
      }
    }

    // Whatever the child queued for deletion and committed is deleted now; nothing reachable
    // goes, nothing else stays.
    const std::uint64_t before = store->GetDosWriter().GetNumObjectsDeleted();
    while (store->GetDosWriter().DeleteSomeObjects()) {
    }
    c.deleted += static_cast<std::int64_t>(store->GetDosWriter().GetNumObjectsDeleted() - before);
    store->WriteAllDirtyObjectsToLss(false);
    EXPECT_EQ(store->GetNumPersistableObjects(), nodes);
    for (int i = 0; i < kCrashSpaces; ++i) {
      InPSpace in(spaces[i]);
      CrashSpaceModel after;
      ASSERT_EQ(test::ReadCrashSpace(spaces[i], after, nullptr), "");
      ASSERT_TRUE(after == models[i]) << test::CrashSpaceName(i) << " changed by deletion";
    }
    store->Close();
    if (::testing::Test::HasFailure()) break;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "crash loop: %d kills in %.1f s; %lld groups reported (%lld covered by a flush): %lld "
      "present, %lld unflushed and absent, %lld lost, %lld torn; %lld objects deleted after "
      "reopening\n",
      c.kills, seconds, static_cast<long long>(c.reported),
      static_cast<long long>(c.flushedCovered), static_cast<long long>(c.present),
      static_cast<long long>(c.absentUnflushed), static_cast<long long>(c.lost),
      static_cast<long long>(c.torn), static_cast<long long>(c.deleted));
  EXPECT_EQ(c.lost, 0);
  EXPECT_EQ(c.torn, 0);
  if (kills >= 10) {
    EXPECT_GT(c.present, 0);
  }
}

}  // namespace
}  // namespace norv
