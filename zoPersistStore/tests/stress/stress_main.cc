// zoPersistStore_stress: T application threads over P PSpaces of one store run random operations
// for a given time and seed, and a model of what every store transaction wrote checks the store.
//
// What runs (stress_harness.cc; every kind can be switched off: --ops=-close_in_txn,-transfer):
// store transactions that lock several open PSpaces together and open closed ones in random order
// (changing an opened one before opening the next included), changes through the mutation API
// (values, references, model vectors and sets, vectors and sets of values, set changes that are
// their object's only change, values of references assigned whole that keep, drop and add targets
// or are assigned again unchanged, new objects, dropped, moved (also through a pointer, marked with
// trace) and deep-copied sub-trees (also from another PSpace of the transaction), objects of
// another PSpace refused (also below new objects), objects supplied by bind
// request handlers (taken off and put back without the lock now and then; an object that
// carries another OID refused), named roots added and
// removed), B+ tree inserts, erases and clears, OID-space maps learning new OID spaces (every new
// OidHigh unlike those the PSpace's maps hold), explicit writes with and without flush (also under
// a transaction's locks, followed by further changes), GetNumPersistableObjects, PSpace close and
// reopen, CloseWithoutWriting, Transfer, synchronous and asynchronous binds and MakeMemoryResident
// without the lock, checked against the model, collections, and changes of the writer's period.
// Every PSpace has a memory budget of 256 bytes to 4 KiB, so objects are evicted and reloaded all
// the time; the writer's period starts at 1 to 50 ms.
// The store file itself fails now and then (stress_lss_faults.h; op lss_faults): the next 1 to 3
// commits, every commit for 5 to 50 ms, the next 1 or 2 flushes to disk, or the next transaction
// that writes an element (refused as too large). Whoever commits or flushes meets the fault: the
// writer thread keeps the group pending and tries again; an explicit write, a flush or a
// PSpace::Close of an application thread throws, which the harness counts as expected. A failed
// flush or close adds no mark (it promised nothing), and a PSpace whose Close failed stays open.
//
// The model (stress_model.h): each store transaction gets a number N and stamps N into every
// object it changes and into the head object of every PSpace it changes. While it still holds
// all its locks (so no writer can have stored it yet) it records its changes, per PSpace, as one
// segment in a single ordered log. The head's stamp thus names the last transaction a stored
// PSpace holds, and the state it must hold is the model's state after exactly that segment.
// Flushes add marks (a write with flushToDisk, a PSpace's Close: every segment logged before
// the call started); a PSpace closed without writing is marked before the call and re-based
// when it is reopened. The checks:
//  - at every reopen of a PSpace: after Close, the stored state is the model's current state;
//    after CloseWithoutWriting, the state after one of its transactions, none lost that a flush
//    covered;
//  - every change is compared with the object in memory, every bind with the model;
//  - at the end (faults disarmed, everything written, clean close, reopen): every PSpace holds
//    exactly the model's state, so nothing a failed commit left pending was lost; after every
//    queued deletion ran, the store holds exactly the objects reachable from the roots (B+ tree
//    nodes included), deletion changed nothing reachable, no dropped or deleted object binds,
//    and the store reopens; every object record of the file (ListSerialElements) names a class
//    id that the root store record holds. The same record check runs after every kill.
//  - the summary counts the faults armed, injected (per kind) and met by application calls.
// Kill mode (--kills=K): the stressing child journals its records to a file (one write per
// record, before its locks are released) and the parent SIGKILLs it at a random moment, K
// times. After each kill the parent replays the journal and checks the reopened store: each
// PSpace holds the state after one of its transactions and none that a flush covered is
// missing; every transaction is in all of its PSpaces or in none (a PSpace that dropped it by
// closing without writing aside); then the deletion and reachability checks above.
//
// A watchdog (stress_watchdog.h) turns any call that does not return within --watchdog seconds
// into a failure that names the call, thread and seed and prints every thread's stack.
// The seed is printed first; --seed with the same options repeats the same random choices (the
// interleaving of the threads is the machine's).

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress_harness.h"

#if defined(__SANITIZE_THREAD__)
#define STRESS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STRESS_TSAN 1
#endif
#endif
#ifndef STRESS_TSAN
#define STRESS_TSAN 0
#endif

extern char** environ;

namespace stress {
namespace {

void Usage() {
  std::printf(
      "zoPersistStore_stress [options]\n"
      "  --seconds=S      how long the threads run (default %d)\n"
      "  --seed=N         random seed (default: from the clock; printed)\n"
      "  --threads=T      application threads (default 4)\n"
      "  --pspaces=P      PSpaces (default 5, at most 64)\n"
      "  --ops=LIST       switch operations: -name off, +name on, all, none (default all)\n"
      "  --kills=K        kill mode: SIGKILL a stressing child K times, checking after each\n"
      "  --watchdog=S     bound on any one call, in seconds (default %d)\n"
      "  --max-objects=N  objects per PSpace before changes only drop (default 250)\n"
      "  --dir=PATH       work directory (default: a new one in /tmp, removed on success)\n"
      "  --keep           keep the work directory\n"
      "operations:\n",
      STRESS_TSAN ? 20 : 60, STRESS_TSAN ? 300 : 60);
  for (int op = 0; op < kNumOps; ++op) std::printf("  %-18s %s\n", OpName(op), OpText(op));
}

bool Arg(const char* arg, const char* name, std::string& value) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  value = arg + n + 1;
  return true;
}

void PrintStats(const Stats& s, double seconds) {
  std::uint64_t total = 0;
  for (int op = 0; op < kNumOps; ++op) total += s.ops[op].load();
  std::printf("  %llu operations in %.1f s:", static_cast<unsigned long long>(total), seconds);
  for (int op = 0; op < kNumOps; ++op) {
    if (s.ops[op].load() != 0) {
      std::printf(" %s %llu", OpName(op), static_cast<unsigned long long>(s.ops[op].load()));
    }
  }
  std::printf(
      "\n  %llu store transactions recorded (%llu changes), %llu explicit writes (%llu flushed),"
      " %llu failed on poisoned objects (%llu of them on another thread), %llu refused under locks "
      "(would deadlock), %llu reopens "
      "checked (%llu after closing without "
      "writing), %llu changed objects and "
      "%llu bound objects checked, %llu asynchronous binds bound (%llu pending), %llu trees "
      "checked, %llu objects deep-copied (%llu copies from another PSpace), %llu assignments of "
      "another PSpace's objects refused, %llu moves linked through a pointer and traced; %llu "
      "objects asked of bind request handlers, %llu adopted as supplied, %llu as given later, %llu "
      "refused as carrying another OID\n",
      static_cast<unsigned long long>(s.segments.load()),
      static_cast<unsigned long long>(s.changes.load()),
      static_cast<unsigned long long>(s.writes.load()),
      static_cast<unsigned long long>(s.flushes.load()),
      static_cast<unsigned long long>(s.poisonedWrites.load()),
      static_cast<unsigned long long>(s.relayedFailures.load()),
      static_cast<unsigned long long>(s.refusedUnderLocks.load()),
      static_cast<unsigned long long>(s.reopenChecks.load()),
      static_cast<unsigned long long>(s.rebases.load()),
      static_cast<unsigned long long>(s.liveChecks.load() - s.boundChecked.load()),
      static_cast<unsigned long long>(s.boundChecked.load()),
      static_cast<unsigned long long>(s.asyncBound.load()),
      static_cast<unsigned long long>(s.asyncPending.load()),
      static_cast<unsigned long long>(s.treeChecks.load()),
      static_cast<unsigned long long>(s.copiedObjects.load()),
      static_cast<unsigned long long>(s.copiedAcross.load()),
      static_cast<unsigned long long>(s.foreignRefused.load()),
      static_cast<unsigned long long>(s.tracedLinks.load()),
      static_cast<unsigned long long>(s.supplyAsked.load()),
      static_cast<unsigned long long>(s.suppliedBound.load()),
      static_cast<unsigned long long>(s.suppliedLater.load()),
      static_cast<unsigned long long>(s.suppliedOtherRefused.load()));
  std::printf("  store-file faults armed:");
  for (int k = 0; k < kNumLssFaultKinds; ++k) {
    std::printf(" %s %llu", LssFaultName(k),
                static_cast<unsigned long long>(s.faultsArmed[k].load()));
  }
  std::printf("; injected:");
  for (int k = 0; k < kNumLssFaultKinds; ++k) {
    std::printf(" %s %llu", LssFaultName(k),
                static_cast<unsigned long long>(s.faultsInjected[k].load()));
  }
  std::printf("; met by application calls:");
  for (int k = 0; k < kNumLssFaultKinds; ++k) {
    std::printf(" %s %llu", LssFaultName(k),
                static_cast<unsigned long long>(s.faultsMet[k].load()));
  }
  std::printf(
      " (%llu PSpace closes failed and left them open); %llu failures traced by the writer "
      "thread\n",
      static_cast<unsigned long long>(s.closesFailed.load()),
      static_cast<unsigned long long>(InjectedTraces()));
}

int RunInProcess(const Options& o, const std::string& path) {
  Watchdog dog(o.watchdogSeconds, "seed " + std::to_string(o.seed) + "; " + o.Reproduce());
  Model model(o.pspaces, true, nullptr, false);
  Stats stats;
  const std::int64_t start = NowMs();
  {
    Harness h(o, model, dog, stats);
    h.Create(path);
    h.Run(start + static_cast<std::int64_t>(o.seconds * 1000));
    h.CloseStore();
  }
  const double ran = static_cast<double>(NowMs() - start) / 1000;
  const int slot = dog.Register("checker");
  StoreChecker check(path, o.pspaces, dog, slot);
  std::string why = check.MatchAll(model, true);
  if (why.empty()) why = check.ClassIds();
  if (!why.empty()) Fail("after the clean close: " + why);
  why = check.DrainAndCount(model.SeenOids());
  if (!why.empty()) Fail("after the clean close: " + why);
  const std::vector<SpaceState> stored = check.stored;
  check.Close();
  StoreChecker again(path, o.pspaces, dog, slot);
  why = again.MatchAll(model, true);
  if (!why.empty()) Fail("reopened after the deletions: " + why);
  for (std::size_t p = 0; p < stored.size(); ++p) {
    why = DiffStates(stored[p], again.stored[p]);
    if (!why.empty())
      Fail("reopened after the deletions, " + SpaceName(static_cast<int>(p)) + ": " + why);
  }
  again.Close();
  std::printf("stress: passed\n");
  PrintStats(stats, ran);
  std::printf(
      "  final check: %d PSpaces equal to the model, %lld objects stored and reachable, %llu "
      "deleted at the end (%llu batches, %.1f s), %llu unreachable OIDs checked not to bind, "
      "%llu object records' class ids known to the store\n",
      o.pspaces, static_cast<long long>(check.storedObjects),
      static_cast<unsigned long long>(check.deleted),
      static_cast<unsigned long long>(check.batches), static_cast<double>(check.drainMs) / 1000,
      static_cast<unsigned long long>(check.deadChecked),
      static_cast<unsigned long long>(check.classChecked));
  return 0;
}

// ---- Kill mode

int RunChild(const Options& o) {
  SetFailContext("kill-mode child, seed " + std::to_string(o.seed));
  Watchdog dog(o.watchdogSeconds,
               "kill-mode child, seed " + std::to_string(o.seed) + "; " + o.Reproduce());
  JournalFile journal(o.journal);
  Model model(o.pspaces, true, &journal, false);
  Stats stats;
  Harness h(o, model, dog, stats);
  h.OpenExisting(o.store);
  Record ready;
  ready.kind = RecKind::kReady;
  model.Add(ready);
  h.Run(0);
  return 0;
}

pid_t SpawnChild(const Options& o, std::uint64_t seed, const std::string& path,
                 const std::string& journal, std::int64_t idBase) {
  std::vector<std::string> args = {"/proc/self/exe",
                                   "--child",
                                   "--store=" + path,
                                   "--journal=" + journal,
                                   "--seed=" + std::to_string(seed),
                                   "--threads=" + std::to_string(o.threads),
                                   "--pspaces=" + std::to_string(o.pspaces),
                                   "--ops=" + OpsText(o.ops),
                                   "--max-objects=" + std::to_string(o.maxObjects),
                                   "--watchdog=" + std::to_string(o.watchdogSeconds),
                                   "--id-base=" + std::to_string(idBase)};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

bool JournalReady(const std::string& journal) {
  for (const Record& r : ReadJournal(journal)) {
    if (r.kind == RecKind::kReady) return true;
  }
  return false;
}

int RunKills(const Options& o, const std::string& path, const std::string& dir) {
  Watchdog dog(o.watchdogSeconds,
               "kill mode, seed " + std::to_string(o.seed) + "; " + o.Reproduce());
  const int slot = dog.Register("parent");
  std::vector<SpaceState> base;
  {
    Model model(o.pspaces, false, nullptr, false);
    Stats stats;
    Harness h(o, model, dog, stats);
    h.Create(path);
    h.CloseStore();
    StoreChecker check(path, o.pspaces, dog, slot);
    const std::string why = check.MatchAll(model, true);
    if (!why.empty()) Fail("the new store: " + why);
    base = check.stored;
  }
  std::vector<std::uint64_t> oids;
  std::mt19937_64 rng(o.seed);
  std::uint64_t records = 0, segments = 0, present = 0, absent = 0, abandoned = 0, deleted = 0,
                dead = 0, unready = 0, classChecked = 0;
  std::uint64_t injected[kNumLssFaultKinds] = {}, met[kNumLssFaultKinds] = {};
  const std::int64_t start = NowMs();
  const std::string journal = dir + "/journal";
  for (int kill = 0; kill < o.kills; ++kill) {
    SetFailContext("after kill " + std::to_string(kill) + " of " + std::to_string(o.kills) +
                   "; seed " + std::to_string(o.seed) + "; reproduce with " + o.Reproduce());
    std::remove(journal.c_str());
    const std::uint64_t childSeed = o.seed + 1000003ull * static_cast<std::uint64_t>(kill + 1);
    const pid_t pid =
        SpawnChild(o, childSeed, path, journal, static_cast<std::int64_t>(kill + 2) << 36);
    if (pid < 0) Fail("cannot start the child");
    // Mostly while it runs; one kill in eight at any moment, opening and recovery included.
    if (rng() % 8 != 0) {
      const std::int64_t until = NowMs() + o.watchdogSeconds * 1000;
      while (!JournalReady(journal)) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
          Fail("the child ended before it was ready, status " + std::to_string(status));
        }
        if (NowMs() > until) Fail("the child did not get ready within the watchdog's bound");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 1500));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 80));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) Fail("cannot reap the child");
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      Fail("the child ended by itself (status " + std::to_string(status) +
           "); its failure is printed above");
    }
    const std::vector<Record> journaled = ReadJournal(journal);
    Model model(o.pspaces, false, nullptr, true);
    for (int p = 0; p < o.pspaces; ++p) model.SetBase(p, base[static_cast<std::size_t>(p)]);
    bool ready = false;
    try {
      for (const Record& r : journaled) {
        ready = ready || r.kind == RecKind::kReady;
        if (r.kind == RecKind::kFault && r.space >= 0 && r.space < kNumLssFaultKinds) {
          ++(r.stamp == 0 ? injected : met)[r.space];
        }
        model.Add(r);
      }
    } catch (const std::exception& e) {
      Fail(std::string("the child's journal is inconsistent: ") + e.what());
    }
    unready += ready ? 0 : 1;
    records += journaled.size();
    segments += model.NumSegments();
    StoreChecker check(path, o.pspaces, dog, slot);
    std::string why = check.MatchAll(model, false);
    if (why.empty()) why = check.ClassIds();
    if (why.empty()) why = check.Atomicity(model);
    oids.insert(oids.end(), model.SeenOids().begin(), model.SeenOids().end());
    if (why.empty()) why = check.DrainAndCount(oids);
    if (!why.empty()) Fail(why);
    present += check.present;
    absent += check.absent;
    abandoned += check.abandoned;
    deleted += check.deleted;
    dead += check.deadChecked;
    classChecked += check.classChecked;
    base = check.stored;
    check.Close();
    if (o.verbose) {
      std::printf("kill %d: %zu records, %llu segments\n", kill, journaled.size(),
                  static_cast<unsigned long long>(model.NumSegments()));
    }
  }
  std::printf(
      "stress: passed\n  kill mode: %d kills in %.1f s (%llu before the child was ready); %llu "
      "records journaled, %llu store transactions: %llu found whole in the store, %llu absent "
      "(not flushed), %llu dropped by closing without writing, 0 torn, 0 lost; %llu objects "
      "deleted after the reopens, %llu unreachable OIDs checked not to bind\n",
      o.kills, static_cast<double>(NowMs() - start) / 1000,
      static_cast<unsigned long long>(unready), static_cast<unsigned long long>(records),
      static_cast<unsigned long long>(segments), static_cast<unsigned long long>(present),
      static_cast<unsigned long long>(absent), static_cast<unsigned long long>(abandoned),
      static_cast<unsigned long long>(deleted), static_cast<unsigned long long>(dead));
  std::printf(
      "  %llu object records' class ids known to the store; store-file faults in the "
      "children, injected:",
      static_cast<unsigned long long>(classChecked));
  for (int k = 0; k < kNumLssFaultKinds; ++k) {
    std::printf(" %s %llu", LssFaultName(k), static_cast<unsigned long long>(injected[k]));
  }
  std::printf("; met by application calls:");
  for (int k = 0; k < kNumLssFaultKinds; ++k) {
    std::printf(" %s %llu", LssFaultName(k), static_cast<unsigned long long>(met[k]));
  }
  std::printf("\n");
  return 0;
}

}  // namespace
}  // namespace stress

int main(int argc, char** argv) {
  using namespace stress;
  Options o;
  o.ops.set();
  o.seconds = STRESS_TSAN ? 20 : 60;
  o.watchdogSeconds = STRESS_TSAN ? 300 : 60;
  bool seeded = false;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0) {
      Usage();
      return 0;
    } else if (std::strcmp(a, "--child") == 0) {
      o.child = true;
    } else if (std::strcmp(a, "--keep") == 0) {
      o.keep = true;
    } else if (std::strcmp(a, "--verbose") == 0) {
      o.verbose = true;
    } else if (Arg(a, "--seconds", v)) {
      o.seconds = std::atof(v.c_str());
    } else if (Arg(a, "--seed", v)) {
      o.seed = std::strtoull(v.c_str(), nullptr, 10);
      seeded = true;
    } else if (Arg(a, "--threads", v)) {
      o.threads = std::max(1, std::atoi(v.c_str()));
    } else if (Arg(a, "--pspaces", v)) {
      o.pspaces = std::min(64, std::max(2, std::atoi(v.c_str())));
    } else if (Arg(a, "--ops", v)) {
      const std::string why = ParseOps(v, o.ops);
      if (!why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        Usage();
        return 1;
      }
    } else if (Arg(a, "--kills", v)) {
      o.kills = std::atoi(v.c_str());
    } else if (Arg(a, "--watchdog", v)) {
      o.watchdogSeconds = std::max(1, std::atoi(v.c_str()));
    } else if (Arg(a, "--max-objects", v)) {
      o.maxObjects = std::max(10, std::atoi(v.c_str()));
    } else if (Arg(a, "--dir", v)) {
      o.dir = v;
    } else if (Arg(a, "--store", v)) {
      o.store = v;
    } else if (Arg(a, "--journal", v)) {
      o.journal = v;
    } else if (Arg(a, "--id-base", v)) {
      o.idBase = std::strtoll(v.c_str(), nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a);
      Usage();
      return 1;
    }
  }
  if (!seeded) {
    o.seed =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) %
            1000000000ull ^
        static_cast<std::uint64_t>(getpid());
  }
  QuietInjectedTraces();
  if (o.child) return RunChild(o);

  std::printf("stress: seed %llu (reproduce with --seed=%llu); %s%s\n",
              static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(o.seed),
              o.Reproduce().c_str(), STRESS_TSAN ? " [tsan]" : "");
  std::fflush(stdout);
  SetFailContext("seed " + std::to_string(o.seed) + "; reproduce with " + o.Reproduce());
  std::string dir = o.dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/zops_stress_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
  } else {
    mkdir(dir.c_str(), 0755);
  }
  const std::string path = dir + "/stress.lss";
  std::remove(path.c_str());
  const int rc = o.kills > 0 ? RunKills(o, path, dir) : RunInProcess(o, path);
  if (rc == 0 && !o.keep && o.dir.empty()) {
    std::remove(path.c_str());
    std::remove((dir + "/journal").c_str());
    rmdir(dir.c_str());
  }
  return rc;
}
