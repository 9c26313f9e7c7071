#pragma once
// The application threads of the stress run, the operations they pick at random, and the checks
// of a closed store against the model.

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "stress/stress_lss_faults.h"
#include "stress/stress_model.h"
#include "stress/stress_objects.h"
#include "stress/stress_watchdog.h"
#include "zoPersistStore/residency/async_bind.h"

namespace stress {

// The operation kinds; each can be switched off with --ops=-name.
#define STRESS_OPS(X)                                                                          \
  X(txn, "store transactions that lock open PSpaces together and change them")                 \
  X(open_in_txn, "store transactions that open closed PSpaces, in random order")               \
  X(open_several, "store transactions that open two or more closed PSpaces")                   \
  X(open_while_locked, "opening PSpaces in a transaction that holds other PSpaces' locks")     \
  X(open_after_change, "changing an opened PSpace before the transaction opens the next")      \
  X(close_in_txn, "PSpace::Close inside the transaction that opened it (refused), then after") \
  X(write, "explicit writes (a PSpace's group, or all) without locks")                         \
  X(flush, "writes that flush to disk")                                                        \
  X(write_locked, "explicit writes while holding a transaction's locks, then more changes")    \
  X(count, "PersistStore::GetNumPersistableObjects")                                           \
  X(count_locked, "GetNumPersistableObjects while holding a transaction's locks")              \
  X(close, "PSpace::Close")                                                                    \
  X(close_nowrite, "PSpace::CloseWithoutWriting")                                              \
  X(open, "reopening closed PSpaces outside transactions")                                     \
  X(transfer, "PSpace::Transfer, the source's roots re-added to the destination")              \
  X(bind, "synchronous binds of live objects, checked against the model")                      \
  X(async_bind, "asynchronous binds of live objects, checked against the model")               \
  X(resident, "PSpace::MakeMemoryResident without the lock, the objects then checked")          \
  X(gc, "collections of a PSpace's space")                                                     \
  X(period, "changing the writer's period (1 to 50 ms)")                                       \
  X(start_writer, "PersistStore::StartObjectDeletion again, from any thread")                  \
  X(value, "AssignValue and OffsetValue")                                                      \
  X(ints, "InsertIntoVector and EraseFromVector")                                              \
  X(tags, "InsertIntoSet and EraseFromSet, the object stamped too")                            \
  X(tags_only, "InsertIntoSet and EraseFromSet as their object's only change (no stamp)")      \
  X(ref, "AssignPref: new sub-trees, dropped and replaced ones")                               \
  X(vec, "InsertIntoMVector and EraseFromMVector")                                             \
  X(set, "InsertIntoMSet and EraseFromMSet")                                                   \
  X(bundle, "a value of references assigned whole: kept, dropped, new targets; same again")    \
  X(move, "moving a sub-tree to another owner (linked first, then dropped)")                   \
  X(copy, "deep copies of live sub-trees (evicted parts loaded), hung off an object as new ones") \
  X(roots, "named roots added and removed (AsyncPermanentlyDeleteObject / SubTree)")           \
  X(foreign, "a transient object of another PSpace of the transaction assigned, inserted or "    \
             "added as a root (refused; nothing changes, old targets stay)")                   \
  X(supply, "objects a bind request handler supplies (at once, or later through "               \
            "MakeObjectPersistWithGivenOID), then adopted as named roots; given OIDs that a "  \
            "resident object holds (refused)")                                                  \
  X(handler, "bind request handlers removed and installed again without the lock, while the "    \
             "store's threads may be calling them")                                            \
  X(btree, "B+ tree inserts, erases, clears, new and dropped trees")                           \
  X(oidmap, "OID-space maps: new OID spaces learned, known ones asked again, maps dropped")     \
  X(poison, "a changed object's Serialise throws (a std::exception or an int) 1 to 3 times")   \
  X(lss_faults, "store-file commit, sync and element-too-large failures, transient and lasting")

enum Op : int {
#define STRESS_OP_ENUM(name, text) kOp_##name,
  STRESS_OPS(STRESS_OP_ENUM)
#undef STRESS_OP_ENUM
      kNumOps
};
const char* OpName(int op);
const char* OpText(int op);
using OpSet = std::bitset<kNumOps>;
// Applies "-a,+b,c,none,all" to `ops`; "" or the error.
std::string ParseOps(const std::string& text, OpSet& ops);
std::string OpsText(const OpSet& ops);

struct Options {
  double seconds = 60;
  std::uint64_t seed = 0;
  int threads = 4;
  int pspaces = 5;
  OpSet ops;
  int kills = 0;
  int watchdogSeconds = 60;
  int maxObjects = 250;  // per PSpace
  std::string dir;
  bool keep = false;
  bool verbose = false;
  // The child of the kill mode.
  bool child = false;
  std::string store;
  std::string journal;
  std::int64_t idBase = 1;
  // Every option that changes the run, as command-line text.
  std::string Reproduce() const;
};

struct Stats {
  std::atomic<std::uint64_t> ops[kNumOps] = {};
  std::atomic<std::uint64_t> segments{0};
  std::atomic<std::uint64_t> changes{0};
  std::atomic<std::uint64_t> writes{0};
  std::atomic<std::uint64_t> flushes{0};
  std::atomic<std::uint64_t> reopenChecks{0};
  std::atomic<std::uint64_t> rebases{0};
  std::atomic<std::uint64_t> boundChecked{0};
  std::atomic<std::uint64_t> asyncBound{0};
  std::atomic<std::uint64_t> asyncPending{0};
  std::atomic<std::uint64_t> liveChecks{0};
  std::atomic<std::uint64_t> treeChecks{0};
  std::atomic<std::uint64_t> copiedObjects{0};  // checked against their sources, then linked
  std::atomic<std::uint64_t> copiedAcross{0};   // copies from another PSpace of the transaction
  std::atomic<std::uint64_t> foreignRefused{0};  // assignments of another PSpace's objects
  std::atomic<std::uint64_t> tracedLinks{0};     // moves linked through a pointer, traced
  // Objects of the bind request handlers: asked for, adopted as the handler's answer, adopted
  // after MakeObjectPersistWithGivenOID completed a pending bind.
  std::atomic<std::uint64_t> supplyAsked{0};
  std::atomic<std::uint64_t> suppliedBound{0};
  std::atomic<std::uint64_t> suppliedLater{0};
  std::atomic<std::uint64_t> suppliedOtherRefused{0};  // objects carrying another OID, refused
  std::atomic<std::uint64_t> poisonedWrites{0};
  // Of those, failures of another thread's write reported by a flushed write of all groups.
  std::atomic<std::uint64_t> relayedFailures{0};
  std::atomic<std::uint64_t> refusedUnderLocks{0};
  // Store-file faults: armed by lss_faults, injected by the store file, and met by the calls
  // of the application threads (the writer thread meets the others).
  std::atomic<std::uint64_t> faultsArmed[kNumLssFaultKinds] = {};
  std::atomic<std::uint64_t> faultsInjected[kNumLssFaultKinds] = {};
  std::atomic<std::uint64_t> faultsMet[kNumLssFaultKinds] = {};
  std::atomic<std::uint64_t> closesFailed{0};
};

// Prints the failure with what reproduces it and ends the process (exit status 2).
[[noreturn]] void Fail(const std::string& what);
void SetFailContext(const std::string& context);

// Shared or exclusive use of a PSpace slot by the harness threads, taken before any library
// lock, in slot order; waiting exclusive users go first.
class Gate {
 public:
  void LockShared();
  void UnlockShared();
  void Lock();
  void Unlock();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

// The bind request handler of a slot's PSpaces: it supplies, as an application's handler would,
// objects the store does not hold. For each OID the harness asked for it answers with a new
// StressObj at once (Bound), or Pending, the object then given by the harness through
// PSpace::MakeObjectPersistWithGivenOID. The store's threads call it under the PSpace's space
// lock; it takes only its own mutex, which no holder waits for the store under.
class Supplier final : public norv::IAsyncBindRequestHandler {
 public:
  struct Request {
    std::int64_t id = 0;
    std::int64_t value = 0;
    bool later = false;  // answered Pending
    bool carriesOther = false;  // answered with an object that carries another OID: refused
    int begun = 0;       // BeginAsyncBindRequest calls
    int removals = 0;    // `removals` when it was asked for (-1: asked while it was off)
  };
  norv::MAsyncBind BeginAsyncBindRequest(norv::OID oid) override;
  void EndAsyncBindRequest(norv::OID oid) override;

  std::mutex mutex;
  std::map<std::uint64_t, Request> requests;  // by OID; until the harness adopts the object
  // Pending answers whose end was not heard yet, by OID: never below 0.
  std::map<std::uint64_t, int> pendingAnswers;
  // The OID space of the requests: a store OidHigh no PSpace allocates from (0 until the first).
  std::uint32_t oidHigh = 0;
  // Times the handler was taken off its PSpace (op handler): a bind asked for meanwhile may
  // find no handler and answer DoesNotExist. `calls` counts the calls in progress, which must
  // be none once the setter has returned.
  int removals = 0;
  bool removing = false;    // being taken off: it may still be called until the setter returns
  bool installing = false;  // being put back (`removed` still set): it may be called already
  bool removed = false;
  std::atomic<int> calls{0};
  // Held by op handler through a whole removal or installation, so that two of them do not
  // interleave; never taken under a space lock.
  std::mutex swapMutex;
};

struct Slot {
  Gate gate;
  Supplier supplier;
  std::atomic<norv::PSpace*> ps{nullptr};  // null while closed; changed under the exclusive gate
  std::string name;
  std::int64_t budget = 0;
};

class Segment;
struct SpaceEdit;

class Harness {
 public:
  Harness(const Options& options, Model& model, Watchdog& dog, Stats& stats);
  ~Harness();

  // Creates the store at `path` with its PSpaces, each holding a head, flushed; sets the
  // model's bases.
  void Create(const std::string& path);
  // Opens the store at `path` and every PSpace; the model's bases are what they hold.
  void OpenExisting(const std::string& path);
  // Runs the application threads until `untilMs` (NowMs), or until killed when it is 0.
  void Run(std::int64_t untilMs);
  void CloseStore();

 private:
  friend class Segment;
  struct Worker {
    int index = 0;
    int slot = 0;
    std::mt19937_64 rng;
  };
  class Gates;

  bool On(int op) const { return options_.ops.test(static_cast<std::size_t>(op)); }
  // Records a flush mark (kFlushAll, kFlushSpace) or kCloseNoWrite.
  void Mark(RecKind kind, int space, std::int64_t since);
  // Runs a call that writes, again while a poisoned object makes it throw. False when an
  // injected store-file failure ended it (counted): what it was to write stays pending.
  template <class F>
  bool Writing(F&& write);
  // Counts a store-file failure an application call met.
  void Met(int kind);
  void WorkerLoop(Worker& w, std::int64_t untilMs);
  void RunOne(Worker& w, int op);
  int PickSlot(Worker& w, bool wantOpen);
  norv::PSpace* TakeOpenSpace(Worker& w, Gates& gates, int& p);
  std::int64_t NextId() { return nextId_++; }
  std::int64_t NextTxn() { return nextTxn_++; }

  // Top-level operations.
  void OpTxn(Worker& w, bool opening);
  void SingleSpaceTxn(Worker& w, int p);
  void OpTransfer(Worker& w);
  void OpWrite(Worker& w);
  void OpClose(Worker& w, bool write);
  void OpOpen(Worker& w);
  void OpBind(Worker& w, bool async);
  void OpMakeResident(Worker& w);
  void OpHandler(Worker& w);
  void OpGc(Worker& w);
  void OpLssFaults(Worker& w);

  // Within a transaction.
  void AfterOpen(int p, norv::PSpace* ps);
  void CheckReopened(int p, norv::PSpace* ps);
  void Mutate(Worker& w, SpaceEdit& e, int count);
  void MutateValue(Worker& w, SpaceEdit& e);
  void MutateInts(Worker& w, SpaceEdit& e);
  void MutateTags(Worker& w, SpaceEdit& e);
  void MutateTagsOnly(Worker& w, SpaceEdit& e);
  void MutateRef(Worker& w, SpaceEdit& e);
  void MutateVec(Worker& w, SpaceEdit& e);
  void MutateSet(Worker& w, SpaceEdit& e);
  void MutateBundle(Worker& w, SpaceEdit& e);
  void MutateMove(Worker& w, SpaceEdit& e);
  void MutateCopy(Worker& w, SpaceEdit& e);
  void MutateSupply(Worker& w, SpaceEdit& e);
  void MutateForeign(Worker& w, SpaceEdit& e);
  void MutateRoots(Worker& w, SpaceEdit& e);
  void MutateTree(Worker& w, SpaceEdit& e);
  void MutateOidMap(Worker& w, SpaceEdit& e);
  void WriteUnderLocks(Worker& w, const std::vector<int>& members);
  // True when the call wrote; false when it was refused because waiting for its group would
  // deadlock, or when an injected store-file failure ended it.
  bool WrittenUnderLocks(const std::function<void()>& call);
  // A new transient sub-tree of 1..`max` objects stamped with the segment's transaction.
  StressObj* NewSubTree(Worker& w, SpaceEdit& e, int max, std::vector<StressObj*>& created);
  // Records objects that became persistent through their new owner.
  void Adopted(SpaceEdit& e, const std::vector<StressObj*>& created);
  bool Grow(Worker& w, SpaceEdit& e);
  std::int64_t PickObject(Worker& w, SpaceEdit& e, bool nonRootOnly);
  void CheckLive(norv::PSpace* ps, const ObjRec& rec, const char* how);

  const Options& options_;
  Model& model_;
  Watchdog& dog_;
  Stats& stats_;
  norv::PersistStore* store_ = nullptr;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<std::int64_t> nextId_;
  std::atomic<std::int64_t> nextTxn_;
  std::atomic<std::int64_t> poisonedAt_{0};
  int mainSlot_ = 0;
  // Read by the store file of store_, which is closed before the harness goes.
  LssFaults faults_;
};

// Opens a closed store without its writer and checks it against the model.
class StoreChecker {
 public:
  StoreChecker(const std::string& path, int pspaces, Watchdog& dog, int slot);
  ~StoreChecker();
  // Reads every PSpace and matches it with the model: the state after one of its logged
  // transactions, none lost that was flushed; with `exact` (after a clean close) the current
  // state, except for PSpaces closed without writing.
  std::string MatchAll(Model& model, bool exact);
  // After a kill: every transaction is in all of its PSpaces or in none (PSpaces that dropped
  // it by closing without writing aside).
  std::string Atomicity(Model& model);
  // Runs every queued deletion, then: the store holds exactly the reachable objects, deletion
  // changed no reachable state, and no OID of `candidates` that is not reachable binds.
  std::string DrainAndCount(const std::vector<std::uint64_t>& candidates);
  // Every object record of the file names a class id of the root store record, of a class this
  // program knows. Call before anything writes the reopened store.
  std::string ClassIds();
  void Close();

  std::vector<SpaceState> stored;
  std::vector<int> entries;
  std::set<std::uint64_t> reachable;
  std::uint64_t present = 0, absent = 0, abandoned = 0, deleted = 0, batches = 0, deadChecked = 0,
                classChecked = 0;
  std::int64_t drainMs = 0;
  std::int64_t storedObjects = 0;

 private:
  Watchdog& dog_;
  int slot_;
  norv::PersistStore* store_ = nullptr;
  std::vector<norv::PSpace*> spaces_;
};

std::string SpaceName(int p);
// Opens the store through the faulting store file (stress_lss_faults.h) armed by `faults`, which
// may be null.
norv::PersistStore* OpenStore(const std::string& path, norv::EOpenMode mode, bool writer,
                              LssFaults* faults = nullptr);

}  // namespace stress
