#include "stress/stress_harness.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>
#include <tuple>

#include "pspace/pspace_map.h"
#include "store/root_persist_store_object.h"
#include "writer/dos_writer.h"
#include "zoObject/reflected_class.h"
#include "zoPersistStore/store/persist_store_txn.h"
#include "zoPersistStore/store/store_exceptions.h"
#include "zoUtils/input_archive.h"
#include "zoUtils/thread_name.h"

namespace stress {

using namespace norv;

// ---- Operation names

namespace {
const char* const kOpNames[] = {
#define STRESS_OP_NAME(name, text) #name,
    STRESS_OPS(STRESS_OP_NAME)
#undef STRESS_OP_NAME
};
const char* const kOpTexts[] = {
#define STRESS_OP_TEXT(name, text) text,
    STRESS_OPS(STRESS_OP_TEXT)
#undef STRESS_OP_TEXT
};

std::string failContext;  // set before the threads start
}  // namespace

const char* OpName(int op) { return kOpNames[op]; }
const char* OpText(int op) { return kOpTexts[op]; }

std::string ParseOps(const std::string& text, OpSet& ops) {
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    if (item == "all") {
      ops.set();
      continue;
    }
    if (item == "none") {
      ops.reset();
      continue;
    }
    bool on = true;
    if (item[0] == '-' || item[0] == '+') {
      on = item[0] == '+';
      item = item.substr(1);
    }
    int found = -1;
    for (int op = 0; op < kNumOps; ++op) {
      if (item == kOpNames[op]) found = op;
    }
    if (found < 0) return "unknown operation \"" + item + "\"";
    ops.set(static_cast<std::size_t>(found), on);
  }
  return "";
}

std::string OpsText(const OpSet& ops) {
  if (ops.all()) return "all";
  // The shorter of "-off,..." and "none,+on,...".
  std::string off, on = "none";
  for (int op = 0; op < kNumOps; ++op) {
    const bool set = ops.test(static_cast<std::size_t>(op));
    (set ? on : off) += std::string(set ? ",+" : (off.empty() ? "-" : ",-")) + kOpNames[op];
  }
  return ops.count() * 2 < static_cast<std::size_t>(kNumOps) ? on : off;
}

std::string Options::Reproduce() const {
  std::ostringstream out;
  out << "--seed=" << seed << " --threads=" << threads << " --pspaces=" << pspaces
      << " --ops=" << OpsText(ops) << " --max-objects=" << maxObjects;
  if (kills > 0) {
    out << " --kills=" << kills;
  } else {
    out << " --seconds=" << seconds;
  }
  return out.str();
}

void SetFailContext(const std::string& context) { failContext = context; }

void Fail(const std::string& what) {
  static std::mutex once;
  once.lock();  // the first failure reports; others wait for the exit
  std::fprintf(stderr, "\nstress FAILURE: %s\n  %s\n", what.c_str(), failContext.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(2);
}

std::string SpaceName(int p) { return "s" + std::to_string(p); }

PersistStore* OpenStore(const std::string& path, EOpenMode mode, bool writer, LssFaults* faults) {
  StressObj::Class();
  BPlusTree::RegisterClasses();
  PersistStoreSettings settings;
  settings.SetstartObjectDeletion(writer);
  bool created = false;
  ILogStructuredStore* lss = NewFaultingLss(
      CreateOrOpenLSS(path.c_str(), settings.deltasDirPath, created, mode, settings.lssSettings),
      path, faults);
  return OpenPersistStoreOnLss(lss, created, settings);
}

// ---- Gates

void Gate::LockShared() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return !writer_ && waitingWriters_ == 0; });
  ++readers_;
}

void Gate::UnlockShared() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--readers_ == 0) cv_.notify_all();
}

void Gate::Lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++waitingWriters_;
  cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
  --waitingWriters_;
  writer_ = true;
}

void Gate::Unlock() {
  std::lock_guard<std::mutex> lock(mutex_);
  writer_ = false;
  cv_.notify_all();
}

// The gates of one operation, taken in slot order, released at the end of the scope.
class Harness::Gates {
 public:
  explicit Gates(Harness& h) : h_(h) {}
  ~Gates() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      Gate& g = h_.slots_[static_cast<std::size_t>(it->first)]->gate;
      if (it->second) {
        g.Unlock();
      } else {
        g.UnlockShared();
      }
    }
  }
  // Requires: `wanted` (slot, exclusive) lists each slot once.
  void Take(std::vector<std::pair<int, bool>> wanted) {
    std::sort(wanted.begin(), wanted.end());
    for (const auto& [slot, exclusive] : wanted) {
      Gate& g = h_.slots_[static_cast<std::size_t>(slot)]->gate;
      if (exclusive) {
        g.Lock();
      } else {
        g.LockShared();
      }
      held_.emplace_back(slot, exclusive);
    }
  }

 private:
  Harness& h_;
  std::vector<std::pair<int, bool>> held_;
};

// ---- Segments: the changes of one store transaction, recorded while its locks are held

struct SpaceEdit {
  int p = 0;
  PSpace* ps = nullptr;
  SpaceState* cur = nullptr;
  std::int64_t txn = 0;
  std::set<std::int64_t> touched;    // changed or created
  std::set<std::int64_t> checkLive;  // changed through the mutation API: compared at the end
  // Objects whose only change in the transaction is to their set of values: no later change of
  // the transaction picks them.
  std::set<std::int64_t> setOnly;
  std::map<std::int64_t, std::set<std::int64_t>> treeKeys;
  std::set<std::int64_t> treeFull;
  bool rootsChanged = false;
  bool reset = false;
  bool transfer = false;
  // The other PSpaces whose locks the transaction holds (slot, PSpace): read, never changed,
  // through this edit (a deep copy's source may lie in one of them).
  std::vector<std::pair<int, PSpace*>> alsoLocked;

  bool Changed() const {
    return !touched.empty() || !treeKeys.empty() || !treeFull.empty() || rootsChanged || reset;
  }
  StressObj* Bind(std::int64_t id) {
    const ObjRec& rec = cur->objects.at(id);
    StressObj* o = AsStressObj(ps->TryBindObject(OID::FromValue(rec.oid)));
    if (o == nullptr) Fail(SpaceName(p) + ": live object " + rec.Describe() + " cannot be bound");
    return o;
  }
  ObjRec& Rec(std::int64_t id) { return cur->objects.at(id); }
  // Stamps an existing object with the transaction once.
  void Touch(StressObj* o) {
    if (!touched.insert(o->id).second) return;
    checkLive.insert(o->id);
    AssignValue<std::int64_t>(o->AsIObject(), o->stamp, txn);
    Rec(o->id).stamp = txn;
  }
  // Counts an object as changed without stamping it, so that the change under test is the
  // only one that marks it dirty (a later Touch in the same transaction stamps nothing).
  void NoteChanged(StressObj* o) {
    touched.insert(o->id);
    checkLive.insert(o->id);
  }
  // A new B+ tree or OID-space map `c` as root `name` of container `id`, empty in the model.
  void AddContainer(std::int64_t id, const std::string& name, ptr<IPersistable> c, bool oidMap) {
    if (!ps->AddRoot(name.c_str(), c)) Fail(SpaceName(p) + ": AddRoot refused new root " + name);
    cur->trees[id] = TreeRec{GetOid(c).GetValue(), {}, oidMap};
    cur->roots[name] = id;
    treeFull.insert(id);
    rootsChanged = true;
  }
  // Drops container `id` (root `name`, object `c`) with its sub-tree.
  void DropContainer(std::int64_t id, const std::string& name, ptr<IPersistable> c) {
    if (!ps->RemoveRoot(name.c_str())) Fail(SpaceName(p) + ": RemoveRoot " + name + " failed");
    ps->AsyncPermanentlyDeleteSubTree(c);
    cur->roots.erase(name);
    treeKeys.erase(id);
    treeFull.erase(id);
    rootsChanged = true;
    cur->Prune();
  }
};

class Segment {
 public:
  Segment(Harness& h, int thread) : h_(h), txn_(h.NextTxn()), thread_(thread) {}
  std::int64_t Txn() const { return txn_; }

  SpaceEdit& Edit(int p, PSpace* ps) {
    for (auto& e : edits_) {
      if (e->p == p) return *e;
    }
    edits_.push_back(std::make_unique<SpaceEdit>());
    SpaceEdit& e = *edits_.back();
    e.p = p;
    e.ps = ps;
    e.cur = &h_.model_.Current(p);
    e.txn = txn_;
    return e;
  }

  // Stamps the head of every changed PSpace, compares the changed objects with the model and
  // records the segment. Called while the transaction holds every lock it took.
  void Finish() {
    Record r;
    r.kind = RecKind::kSegment;
    r.txn = txn_;
    r.thread = thread_;
    for (auto& ep : edits_) {
      SpaceEdit& e = *ep;
      if (!e.Changed()) continue;
      DeclareThreadPSpace context(e.ps);
      e.Touch(e.Bind(e.cur->HeadId()));
      e.cur->Prune();
      SpaceDelta d;
      d.space = e.p;
      d.reset = e.reset;
      d.transfer = e.transfer;
      d.rootsChanged = e.rootsChanged;
      if (e.rootsChanged) d.roots = e.cur->roots;
      for (std::int64_t id : e.touched) {
        const auto it = e.cur->objects.find(id);
        if (it == e.cur->objects.end()) continue;
        d.objects.push_back(it->second);
        if (e.checkLive.count(id) != 0) h_.CheckLive(e.ps, it->second, "changed");
      }
      std::set<std::int64_t> trees = e.treeFull;
      for (const auto& [id, keys] : e.treeKeys) trees.insert(id);
      for (std::int64_t id : trees) {
        const auto it = e.cur->trees.find(id);
        if (it == e.cur->trees.end()) continue;
        TreeChange t;
        t.id = id;
        t.oid = it->second.oid;
        t.full = e.treeFull.count(id) != 0;
        t.oidMap = it->second.oidMap;
        if (t.full) {
          t.put.assign(it->second.entries.begin(), it->second.entries.end());
        } else {
          for (std::int64_t k : e.treeKeys[id]) {
            const auto entry = it->second.entries.find(k);
            if (entry == it->second.entries.end()) {
              t.erased.push_back(k);
            } else {
              t.put.emplace_back(k, entry->second);
            }
          }
        }
        d.trees.push_back(std::move(t));
      }
      r.spaces.push_back(std::move(d));
    }
    if (r.spaces.empty()) return;
    h_.model_.Add(r);
    ++h_.stats_.segments;
  }

 private:
  Harness& h_;
  std::int64_t txn_;
  int thread_;
  std::vector<std::unique_ptr<SpaceEdit>> edits_;
};

// ---- Harness

void Harness::Mark(RecKind kind, int space, std::int64_t since) {
  Record r;
  r.kind = kind;
  r.space = space;
  r.since = since;
  model_.Add(r);
}

template <class F>
bool Harness::Writing(F&& write) {
  for (int attempt = 1;; ++attempt) {
    try {
      write();
      return true;
    } catch (const PoisonError&) {
    } catch (int) {
    } catch (const std::exception& e) {
      const int kind = InjectedFaultKind(e);
      if (kind >= 0) {
        Met(kind);
        return false;
      }
      // A write of all groups reports a poisoned group that failed on another thread.
      if (std::string(e.what()).rfind(DosWriter::kRelayedFailure, 0) != 0) throw;
      ++stats_.relayedFailures;
    }
    ++stats_.poisonedWrites;
    if (attempt == 1000) Fail("a write kept failing on poisoned objects 1000 times");
  }
}

void Harness::Met(int kind) {
  ++stats_.faultsMet[kind];
  if (!options_.child) return;
  Record r;
  r.kind = RecKind::kFault;
  r.space = kind;
  r.stamp = 1;
  model_.Add(r);
}

Harness::Harness(const Options& options, Model& model, Watchdog& dog, Stats& stats)
    : options_(options),
      model_(model),
      dog_(dog),
      stats_(stats),
      nextId_(options.idBase),
      nextTxn_(options.idBase) {
  std::mt19937_64 rng(options.seed ^ 0x5eed);
  for (int p = 0; p < options.pspaces; ++p) {
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->name = SpaceName(p);
    slots_.back()->budget = 256 << (rng() % 5);  // 256 bytes to 4 KiB: constant eviction
  }
  mainSlot_ = dog_.Register("main");
  // Runs on whichever thread met the fault, perhaps under the store's locks: the model's mutex
  // is the only lock it takes, and no holder of that mutex waits for the store.
  faults_.onInjected = [this](int kind) {
    ++stats_.faultsInjected[kind];
    if (!options_.child) return;
    Record r;
    r.kind = RecKind::kFault;
    r.space = kind;
    model_.Add(r);
  };
}

Harness::~Harness() = default;

void Harness::AfterOpen(int p, PSpace* ps) {
  SetMemoryBudgetInBytes(ps->GetCSpace(), slots_[static_cast<std::size_t>(p)]->budget);
  if (On(kOp_supply)) {
    // Under the slot's exclusive gate, so op handler does not run beside it.
    Supplier& s = slots_[static_cast<std::size_t>(p)]->supplier;
    bool removed = false;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      removed = s.removed;
    }
    if (!removed) ps->SetAsyncBindRequestHandler(&s);
  }
}

MAsyncBind Supplier::BeginAsyncBindRequest(OID oid) {
  ++calls;
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{calls};
  std::lock_guard<std::mutex> lock(mutex);
  if (removed && !installing)
    Fail("BeginAsyncBindRequest of a handler that was taken off its PSpace");
  const auto it = requests.find(oid.GetValue());
  if (it == requests.end()) return MAsyncBind{DoesNotExist, nullptr};
  ++it->second.begun;
  if (it->second.later) {
    ++pendingAnswers[oid.GetValue()];
    return MAsyncBind{Pending, nullptr};
  }
  // Not registered with any space: the store registers and installs it.
  StressObj* o = new StressObj;
  o->id = it->second.id;
  o->value = it->second.value;
  if (it->second.carriesOther) {
    // Already persistent elsewhere, as far as its OID word says: it cannot stand for `oid`.
    SetOid(o->AsIPersistable(), OID(oid.GetLow() ^ 0x40000000u, oid.GetHigh()));
  }
  return MAsyncBind{Bound, o->AsIPersistable()};
}

void Supplier::EndAsyncBindRequest(OID oid) {
  std::lock_guard<std::mutex> lock(mutex);
  if (removed && !installing)
    Fail("EndAsyncBindRequest of a handler that was taken off its PSpace");
  if (--pendingAnswers[oid.GetValue()] < 0) {
    Fail("EndAsyncBindRequest(" + std::to_string(oid.GetValue()) +
         ") more often than the handler answered Pending for it");
  }
}

void Harness::Create(const std::string& path) {
  Watchdog::Scope scope(dog_, mainSlot_, "creating the store");
  store_ = OpenStore(path, OM_CREATE_NEW, true, &faults_);
  std::mt19937_64 rng(options_.seed);
  store_->SetDosPeriod(1 + static_cast<int>(rng() % 50));
  for (int p = 0; p < options_.pspaces; ++p) {
    PSpace* ps = store_->OpenPSpace(SpaceName(p).c_str(), OM_CREATE_NEW);
    AfterOpen(p, ps);
    DeclareThreadPSpace context(ps);
    CSpaceLock lock(ps->GetCSpace(), CSLM_WRITE);
    StressObj* head = StressObj::New(ps->GetCSpace());
    head->id = NextId();
    ps->AddRoot("head", head->AsIPersistable());
    SpaceState s;
    ObjRec rec;
    rec.id = head->id;
    rec.oid = head->GetOid();
    s.objects[rec.id] = rec;
    s.roots["head"] = rec.id;
    model_.SetBase(p, s);
    slots_[static_cast<std::size_t>(p)]->ps = ps;
  }
  store_->WriteAllDirtyObjectsToLss(true);
}

void Harness::OpenExisting(const std::string& path) {
  Watchdog::Scope scope(dog_, mainSlot_, "opening the store");
  store_ = OpenStore(path, OM_OPEN_EXISTING, true, &faults_);
  std::mt19937_64 rng(options_.seed);
  store_->SetDosPeriod(1 + static_cast<int>(rng() % 50));
  for (int p = 0; p < options_.pspaces; ++p) {
    PSpace* ps = store_->OpenPSpace(SpaceName(p).c_str(), OM_OPEN_EXISTING);
    AfterOpen(p, ps);
    DeclareThreadPSpace context(ps);
    CSpaceLock lock(ps->GetCSpace(), CSLM_WRITE);
    SpaceState s;
    const std::string why = ReadSpace(ps, s, nullptr);
    if (!why.empty()) Fail(SpaceName(p) + " at the child's start: " + why);
    model_.SetBase(p, s);
    slots_[static_cast<std::size_t>(p)]->ps = ps;
  }
}

void Harness::CloseStore() {
  Watchdog::Scope scope(dog_, mainSlot_, "PersistStore::Close");
  // The faults stop: whatever failed commits left pending must reach the file now. Poisoned
  // objects still pending would make the close drop their PSpaces' changes: write until every
  // poisoned object has thrown its last.
  faults_.Disarm();
  if (!Writing([&] { store_->WriteAllDirtyObjectsToLss(false); })) {
    Fail("the last write met an injected store-file failure after every fault was disarmed");
  }
  try {
    store_->Close();
  } catch (const std::exception& e) {
    Fail(std::string("PersistStore::Close after every fault was disarmed threw: ") + e.what());
  }
  store_ = nullptr;
}

void Harness::Run(std::int64_t untilMs) {
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  for (int t = 0; t < options_.threads; ++t) {
    auto w = std::make_unique<Worker>();
    w->index = t;
    w->slot = dog_.Register(("worker " + std::to_string(t)).c_str());
    w->rng.seed(options_.seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(t) + 1);
    workers.push_back(std::move(w));
  }
  for (auto& w : workers) {
    Worker* worker = w.get();
    threads.emplace_back([this, worker, untilMs] { WorkerLoop(*worker, untilMs); });
  }
  for (std::thread& t : threads) t.join();
}

void Harness::WorkerLoop(Worker& w, std::int64_t untilMs) {
  SetThreadName(("stress worker " + std::to_string(w.index)).c_str());
  // Weights of the top-level operations; the others happen inside transactions.
  struct Weighted {
    int op;
    int weight;
  };
  const Weighted table[] = {
      {kOp_txn, 40},   {kOp_open_in_txn, 6},  {kOp_transfer, 1},      {kOp_write, 6},
      {kOp_count, 1},  {kOp_close, 3},        {kOp_close_nowrite, 1}, {kOp_open, 3},
      {kOp_bind, 8},   {kOp_async_bind, 6},   {kOp_resident, 3},      {kOp_gc, 3},
      {kOp_period, 1}, {kOp_start_writer, 1}, {kOp_lss_faults, 1},    {kOp_handler, 1}};
  int total = 0;
  for (const Weighted& x : table) total += On(x.op) ? x.weight : 0;
  if (total == 0) return;
  while (untilMs == 0 || NowMs() < untilMs) {
    int r = static_cast<int>(w.rng() % static_cast<std::uint64_t>(total));
    int op = kOp_txn;
    for (const Weighted& x : table) {
      if (!On(x.op)) continue;
      if (r < x.weight) {
        op = x.op;
        break;
      }
      r -= x.weight;
    }
    RunOne(w, op);
  }
}

void Harness::RunOne(Worker& w, int op) {
  ++stats_.ops[op];
  try {
    switch (op) {
      case kOp_txn:
      case kOp_open_in_txn:
        OpTxn(w, op == kOp_open_in_txn);
        break;
      case kOp_transfer:
        OpTransfer(w);
        break;
      case kOp_write:
        OpWrite(w);
        break;
      case kOp_count: {
        Watchdog::Scope scope(dog_, w.slot, "PersistStore::GetNumPersistableObjects");
        Writing([&] { store_->GetNumPersistableObjects(); });
        break;
      }
      case kOp_close:
        OpClose(w, true);
        break;
      case kOp_close_nowrite:
        OpClose(w, false);
        break;
      case kOp_open:
        OpOpen(w);
        break;
      case kOp_bind:
        OpBind(w, false);
        break;
      case kOp_resident:
        OpMakeResident(w);
        break;
      case kOp_handler:
        OpHandler(w);
        break;
      case kOp_async_bind:
        OpBind(w, true);
        break;
      case kOp_gc:
        OpGc(w);
        break;
      case kOp_start_writer: {
        Watchdog::Scope scope(dog_, w.slot, "PersistStore::StartObjectDeletion");
        store_->StartObjectDeletion();
        break;
      }
      case kOp_lss_faults:
        OpLssFaults(w);
        break;
      case kOp_period: {
        Watchdog::Scope scope(dog_, w.slot, "PersistStore::SetDosPeriod");
        store_->SetDosPeriod(1 + static_cast<int>(w.rng() % 50));
        break;
      }
    }
  } catch (const std::exception& e) {
    Fail(std::string("operation ") + OpName(op) + " threw: " + e.what());
  } catch (...) {
    Fail(std::string("operation ") + OpName(op) + " threw something that is no std::exception");
  }
}

int Harness::PickSlot(Worker& w, bool wantOpen) {
  const int n = options_.pspaces;
  const int start = static_cast<int>(w.rng() % static_cast<std::uint64_t>(n));
  for (int i = 0; i < n; ++i) {
    const int p = (start + i) % n;
    if ((slots_[static_cast<std::size_t>(p)]->ps.load() != nullptr) == wantOpen) return p;
  }
  return -1;
}

// An open PSpace picked at random with its gate taken shared in `gates` (its slot in `p`), or
// null when none is open or it closed before the gate was taken.
PSpace* Harness::TakeOpenSpace(Worker& w, Gates& gates, int& p) {
  p = PickSlot(w, true);
  if (p < 0) return nullptr;
  gates.Take({{p, false}});
  return slots_[static_cast<std::size_t>(p)]->ps.load();
}

void Harness::CheckLive(PSpace* ps, const ObjRec& rec, const char* how) {
  StressObj* o = AsStressObj(ps->TryBindObject(OID::FromValue(rec.oid)));
  if (o == nullptr) {
    Fail(std::string(ps->GetName()) + ": live object " + rec.Describe() + " (" + how +
         ") cannot be bound");
  }
  const ObjRec live = o->ToRec();
  if (live != rec) {
    Fail(std::string(ps->GetName()) + ": object " + how + " differs from the model: expected " +
         rec.Describe() + "; found " + live.Describe());
  }
  ++stats_.liveChecks;
}

void Harness::CheckReopened(int p, PSpace* ps) {
  DeclareThreadPSpace context(ps);
  SpaceState stored;
  std::string why = ReadSpace(ps, stored, nullptr);
  if (!why.empty()) Fail(SpaceName(p) + " after reopening: " + why);
  ++stats_.reopenChecks;
  if (!model_.PendingRebase(p)) {
    why = DiffStates(model_.Current(p), stored);
    if (!why.empty()) Fail(SpaceName(p) + " reopened after a clean close: " + why);
    return;
  }
  // Closed without writing: it holds the state after one of its transactions, none lost that
  // was flushed; what came after is dropped from the model.
  int entry = 0;
  why = model_.Match(p, stored, &entry);
  if (!why.empty()) Fail(SpaceName(p) + " reopened after closing without writing: " + why);
  Record r;
  r.kind = RecKind::kReopen;
  r.space = p;
  r.stamp = stored.HeadStamp();
  model_.Add(r);  // re-bases the PSpace
  ++stats_.rebases;
}

// A store transaction: locks some open PSpaces together and opens some closed ones (in random
// order, perhaps changing the ones it has before opening the next), changes them, maybe writes
// under its locks and changes them again, maybe closes a PSpace it opened, closes.
void Harness::OpTxn(Worker& w, bool opening) {
  std::vector<int> lockSet, openSet;
  const int want = 1 + static_cast<int>(w.rng() % 3);
  for (int i = 0; i < want; ++i) {
    // An opening transaction picks a closed PSpace first, then either kind.
    const int p = PickSlot(w, !opening || (i > 0 && w.rng() % 2 == 0));
    if (p < 0) continue;
    auto& set = slots_[static_cast<std::size_t>(p)]->ps.load() != nullptr ? lockSet : openSet;
    if (std::find(lockSet.begin(), lockSet.end(), p) == lockSet.end() &&
        std::find(openSet.begin(), openSet.end(), p) == openSet.end()) {
      set.push_back(p);
    }
  }
  if (!On(kOp_open_in_txn)) openSet.clear();
  if (!On(kOp_open_several) && openSet.size() > 1) openSet.resize(1);
  if (!On(kOp_txn) && !openSet.empty()) lockSet.clear();
  if (!openSet.empty() && !lockSet.empty() && !On(kOp_open_while_locked)) {
    if (w.rng() % 2 == 0) {
      openSet.clear();
    } else {
      lockSet.clear();
    }
  }
  if (lockSet.empty() && openSet.empty()) return;
  Gates gates(*this);
  {
    std::vector<std::pair<int, bool>> wanted;
    for (int p : lockSet) wanted.emplace_back(p, false);
    for (int p : openSet) wanted.emplace_back(p, true);
    gates.Take(wanted);
  }
  // Another thread may have opened or closed them meanwhile.
  auto isOpen = [&](int p) { return slots_[static_cast<std::size_t>(p)]->ps.load() != nullptr; };
  lockSet.erase(std::remove_if(lockSet.begin(), lockSet.end(), [&](int p) { return !isOpen(p); }),
                lockSet.end());
  openSet.erase(std::remove_if(openSet.begin(), openSet.end(), isOpen), openSet.end());
  if (lockSet.empty() && openSet.empty()) return;
  std::uint64_t mask = 0;
  for (int p : lockSet) mask |= 1ull << p;
  for (int p : openSet) mask |= 1ull << p;
  Watchdog::Scope scope(dog_, w.slot, "store transaction", mask);
  if (openSet.empty() && lockSet.size() == 1 && w.rng() % 2 == 0) {
    SingleSpaceTxn(w, lockSet.front());
    return;
  }

  std::vector<CSpace*> locks;
  std::vector<PSpaceLockMode> modes;
  for (int p : lockSet) {
    PSpace* ps = slots_[static_cast<std::size_t>(p)]->ps.load();
    locks.push_back(ps->GetCSpace());
    modes.push_back(PSpaceLockMode{ps, CSLM_WRITE});
  }
  {
    Watchdog::Scope s(dog_, w.slot, "LockMultipleCSpaces", mask);
    LockMultipleCSpaces(locks.data(), static_cast<std::ptrdiff_t>(locks.size()), CSLM_WRITE);
  }
  PersistStoreTxn* txn = store_->OpenTxn(modes.data(), static_cast<ssize_t>(modes.size()));
  Segment seg(*this, w.index);
  std::vector<int> members = lockSet;
  std::shuffle(openSet.begin(), openSet.end(), w.rng);
  for (int p : openSet) {
    if (On(kOp_open_after_change) && !members.empty() && w.rng() % 2 == 0) {
      const int q = members[w.rng() % members.size()];
      SpaceEdit& e = seg.Edit(q, slots_[static_cast<std::size_t>(q)]->ps.load());
      DeclareThreadPSpace context(e.ps);
      Mutate(w, e, 1 + static_cast<int>(w.rng() % 3));
    }
    PSpace* ps = nullptr;
    {
      Watchdog::Scope s(dog_, w.slot, "PersistStoreTxn::OpenPSpace", 1ull << p);
      ps = txn->OpenPSpace(SpaceName(p).c_str(), OM_OPEN_EXISTING);
    }
    AfterOpen(p, ps);
    CheckReopened(p, ps);
    slots_[static_cast<std::size_t>(p)]->ps = ps;
    members.push_back(p);
  }
  // Changes in some of the members (at least one).
  const std::size_t first = w.rng() % members.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i != first && w.rng() % 3 == 0) continue;
    const int p = members[i];
    SpaceEdit& e = seg.Edit(p, slots_[static_cast<std::size_t>(p)]->ps.load());
    e.alsoLocked.clear();
    for (int q : members) {
      if (q != p) e.alsoLocked.emplace_back(q, slots_[static_cast<std::size_t>(q)]->ps.load());
    }
    DeclareThreadPSpace context(e.ps);
    Mutate(w, e, 1 + static_cast<int>(w.rng() % 6));
    e.alsoLocked.clear();
  }
  seg.Finish();
  if (On(kOp_write_locked) && w.rng() % 4 == 0) {
    WriteUnderLocks(w, members);
    if (w.rng() % 2 == 0) {
      Segment again(*this, w.index);
      const int p = members[w.rng() % members.size()];
      SpaceEdit& e = again.Edit(p, slots_[static_cast<std::size_t>(p)]->ps.load());
      DeclareThreadPSpace context(e.ps);
      Mutate(w, e, 1 + static_cast<int>(w.rng() % 3));
      again.Finish();
    }
  }
  if (On(kOp_count_locked) && w.rng() % 16 == 0) {
    Watchdog::Scope s(dog_, w.slot, "GetNumPersistableObjects under a transaction's locks", mask);
    WrittenUnderLocks([&] { store_->GetNumPersistableObjects(); });
  }
  // Closing a PSpace inside the transaction that opened it is refused (the thread holds space
  // locks) and leaves it open and whole; it is closed once the transaction ended.
  int closeAfter = -1;
  if (On(kOp_close_in_txn) && !openSet.empty() && w.rng() % 3 == 0) {
    const int p = openSet[w.rng() % openSet.size()];
    Slot& slot = *slots_[static_cast<std::size_t>(p)];
    const std::int64_t since = model_.Seq();
    bool closed = false;
    try {
      Watchdog::Scope s(dog_, w.slot, "PSpace::Close inside the transaction that opened it",
                        1ull << p);
      slot.ps.load()->Close();
      closed = true;
    } catch (const NorvSystemException&) {
      closeAfter = p;
    } catch (const PoisonError&) {
      closeAfter = p;  // the write failed: the PSpace stays open and whole
    } catch (int) {
      closeAfter = p;
    }
    if (closed) {
      slot.ps = nullptr;
      Mark(RecKind::kFlushSpace, p, since);
    }
  }
  {
    Watchdog::Scope s(dog_, w.slot, "PersistStoreTxn::Close", mask);
    txn->Close();
  }
  UnlockMultipleCSpaces(locks.data(), static_cast<std::ptrdiff_t>(locks.size()));
  if (closeAfter >= 0) {
    Slot& slot = *slots_[static_cast<std::size_t>(closeAfter)];
    const std::int64_t since = model_.Seq();
    bool closed = false;
    {
      Watchdog::Scope s(dog_, w.slot, "PSpace::Close after the transaction that opened it",
                        1ull << closeAfter);
      closed = Writing([&] { slot.ps.load()->Close(); });
    }
    if (!closed) {
      ++stats_.closesFailed;  // its write failed: it stays open and whole
      return;
    }
    slot.ps = nullptr;
    Mark(RecKind::kFlushSpace, closeAfter, since);
  }
}

// A write, or GetNumPersistableObjects, under a transaction's locks. Two threads that hold
// members of one group and both wait for the whole group would deadlock: one of them is refused
// (NorvSystemException "... would deadlock ...") and wrote nothing.
bool Harness::WrittenUnderLocks(const std::function<void()>& call) {
  try {
    return Writing(call);
  } catch (const NorvSystemException& e) {
    if (std::string(e.what()).find("would deadlock") == std::string::npos) throw;
    ++stats_.refusedUnderLocks;
    return false;
  }
}

// A transaction over one PSpace through the short forms: the scope of OpenPSpaceTxn
// (PSpaceTxn), or a transaction of the runtime (BeginTransaction), which opens a store
// transaction of its own.
void Harness::SingleSpaceTxn(Worker& w, int p) {
  PSpace* ps = slots_[static_cast<std::size_t>(p)]->ps.load();
  DeclareThreadPSpace context(ps);
  Segment seg(*this, w.index);
  SpaceEdit& e = seg.Edit(p, ps);
  if (w.rng() % 2 == 0) {
    PSpaceTxn txn(CSLM_WRITE);
    Mutate(w, e, 1 + static_cast<int>(w.rng() % 6));
    seg.Finish();
  } else {
    BeginTransaction(ps->GetCSpace(), CSLM_WRITE);
    Mutate(w, e, 1 + static_cast<int>(w.rng() % 6));
    seg.Finish();
    EndTransaction(ps->GetCSpace());
  }
}

void Harness::WriteUnderLocks(Worker& w, const std::vector<int>& members) {
  const bool flush = On(kOp_flush) && w.rng() % 2 == 0;
  const std::int64_t since = model_.Seq();
  ++stats_.writes;
  std::vector<int> covered;
  if (w.rng() % 3 == 0) {
    Watchdog::Scope s(dog_, w.slot, "WriteAllDirtyObjectsToLss under a transaction's locks");
    if (!WrittenUnderLocks([&] { store_->WriteAllDirtyObjectsToLss(flush); })) return;
    // Groups that other threads hold are left to the writer thread: only those of the PSpaces
    // this transaction holds are sure to be written.
    covered = members;
  } else {
    const int p = members[w.rng() % members.size()];
    Watchdog::Scope s(dog_, w.slot, "PSpace::WriteDirtyObjectsToLss under a transaction's locks",
                      1ull << p);
    PSpace* ps = slots_[static_cast<std::size_t>(p)]->ps.load();
    if (!WrittenUnderLocks([&] { ps->WriteDirtyObjectsToLss(flush); })) return;
    covered.push_back(p);
  }
  if (!flush) return;
  for (int p : covered) Mark(RecKind::kFlushSpace, p, since);
  ++stats_.flushes;
}

void Harness::OpWrite(Worker& w) {
  const bool flush = On(kOp_flush) && w.rng() % 2 == 0;
  Record r;
  ++stats_.writes;
  if (w.rng() % 2 == 0) {
    r.since = model_.Seq();
    Watchdog::Scope s(dog_, w.slot, "PersistStore::WriteAllDirtyObjectsToLss");
    // A failed flush or commit promises nothing: no mark.
    if (!Writing([&] { store_->WriteAllDirtyObjectsToLss(flush); })) return;
    r.kind = RecKind::kFlushAll;
  } else {
    Gates gates(*this);
    int p = -1;
    PSpace* const ps = TakeOpenSpace(w, gates, p);
    if (ps == nullptr) return;
    r.since = model_.Seq();
    Watchdog::Scope s(dog_, w.slot, "PSpace::WriteDirtyObjectsToLss", 1ull << p);
    if (!Writing([&] { ps->WriteDirtyObjectsToLss(flush); })) return;
    r.kind = RecKind::kFlushSpace;
    r.space = p;
  }
  if (flush) {
    model_.Add(r);
    ++stats_.flushes;
  }
}

void Harness::OpClose(Worker& w, bool write) {
  const int p = PickSlot(w, true);
  if (p < 0) return;
  Gates gates(*this);
  gates.Take({{p, true}});
  Slot& slot = *slots_[static_cast<std::size_t>(p)];
  PSpace* ps = slot.ps.load();
  if (ps == nullptr) return;
  if (write) {
    const std::int64_t since = model_.Seq();
    bool closed = false;
    {
      Watchdog::Scope s(dog_, w.slot, "PSpace::Close", 1ull << p);
      closed = Writing([&] { ps->Close(); });
    }
    if (!closed) {
      ++stats_.closesFailed;  // its write failed: it stays open and whole
      return;
    }
    slot.ps = nullptr;
    Mark(RecKind::kFlushSpace, p, since);
  } else {
    if (model_.UndurableTransfer(p)) {
      // Dropping one side of a transfer is the application's mistake: write it first.
      const std::int64_t since = model_.Seq();
      bool written = false;
      {
        Watchdog::Scope s(dog_, w.slot, "PSpace::WriteDirtyObjectsToLss", 1ull << p);
        written = Writing([&] { ps->WriteDirtyObjectsToLss(true); });
      }
      if (!written) return;  // not durable: it stays open
      Mark(RecKind::kFlushSpace, p, since);
    }
    Mark(RecKind::kCloseNoWrite, p, 0);
    {
      Watchdog::Scope s(dog_, w.slot, "PSpace::CloseWithoutWriting", 1ull << p);
      ps->CloseWithoutWriting();
    }
    slot.ps = nullptr;
  }
}

void Harness::OpOpen(Worker& w) {
  const int p = PickSlot(w, false);
  if (p < 0) return;
  Gates gates(*this);
  gates.Take({{p, true}});
  Slot& slot = *slots_[static_cast<std::size_t>(p)];
  if (slot.ps.load() != nullptr) return;
  PSpace* ps = nullptr;
  {
    Watchdog::Scope s(dog_, w.slot, "opening a PSpace", 1ull << p);
    ps = w.rng() % 2 == 0 ? store_->OpenPSpace(SpaceName(p).c_str(), OM_OPEN_EXISTING)
                          : OpenPSpace(store_, SpaceName(p).c_str(), OM_OPEN_EXISTING, nullptr);
  }
  AfterOpen(p, ps);
  {
    Watchdog::Scope s(dog_, w.slot, "checking a reopened PSpace", 1ull << p);
    CSpaceLock lock(ps->GetCSpace(), CSLM_WRITE);
    CheckReopened(p, ps);
  }
  slot.ps = ps;
}

// Moves everything of one PSpace into another in one store transaction: the destination adds
// the source's roots (the source's roots are cleared) and queues the source's old head for
// deletion; the source gets a new head.
void Harness::OpTransfer(Worker& w) {
  const int dst = PickSlot(w, true);
  const int src = PickSlot(w, true);
  if (dst < 0 || src < 0 || dst == src) return;
  Gates gates(*this);
  gates.Take({{dst, false}, {src, false}});
  PSpace* dps = slots_[static_cast<std::size_t>(dst)]->ps.load();
  PSpace* sps = slots_[static_cast<std::size_t>(src)]->ps.load();
  if (dps == nullptr || sps == nullptr) return;
  const std::uint64_t mask = (1ull << dst) | (1ull << src);
  Watchdog::Scope scope(dog_, w.slot, "transfer transaction", mask);
  CSpace* locks[] = {dps->GetCSpace(), sps->GetCSpace()};
  LockMultipleCSpaces(locks, 2, CSLM_WRITE);
  const PSpaceLockMode modes[] = {{dps, CSLM_WRITE}, {sps, CSLM_WRITE}};
  PersistStoreTxn* txn = store_->OpenTxn(modes, 2);
  Segment seg(*this, w.index);
  SpaceEdit& de = seg.Edit(dst, dps);
  SpaceEdit& se = seg.Edit(src, sps);
  // Transfers add up: keep a PSpace within twice the objects and three trees.
  if (de.cur->objects.size() + se.cur->objects.size() >
          2 * static_cast<std::size_t>(options_.maxObjects) ||
      de.cur->trees.size() + se.cur->trees.size() > 3) {
    txn->Close();
    UnlockMultipleCSpaces(locks, 2);
    return;
  }
  const SpaceState moved = *se.cur;
  const std::uint64_t oldHead = moved.objects.at(moved.HeadId()).oid;
  {
    Watchdog::Scope s(dog_, w.slot, "PSpace::Transfer", mask);
    txn->TransferPSpace(dps, sps);
  }
  {
    DeclareThreadPSpace context(dps);
    for (const auto& [name, id] : moved.roots) {
      if (name == "head") continue;
      const std::uint64_t oid =
          IsContainerRoot(name) ? moved.trees.at(id).oid : moved.objects.at(id).oid;
      const ptr<IPersistable> p = dps->TryBindObject(OID::FromValue(oid));
      if (!p) Fail("transferred root " + name + " cannot be bound in " + SpaceName(dst));
      if (!dps->AddRoot(name.c_str(), p))
        Fail("root " + name + " exists already in " + SpaceName(dst));
      de.cur->roots[name] = id;
    }
    const ptr<IPersistable> head = dps->TryBindObject(OID::FromValue(oldHead));
    if (!head) Fail("the transferred head of " + SpaceName(src) + " cannot be bound");
    dps->AsyncPermanentlyDeleteObject(head);
    for (const auto& [id, o] : moved.objects) {
      if (id == moved.HeadId()) continue;
      de.cur->objects[id] = o;
      de.touched.insert(id);
    }
    for (const auto& [id, t] : moved.trees) {
      de.cur->trees[id] = t;
      de.treeFull.insert(id);
    }
    de.rootsChanged = true;
    de.transfer = true;
  }
  {
    DeclareThreadPSpace context(sps);
    StressObj* h = StressObj::New(sps->GetCSpace());
    h->id = NextId();
    h->stamp = seg.Txn();
    if (!sps->AddRoot("head", h->AsIPersistable()))
      Fail("the transfer left a head in " + SpaceName(src));
    ObjRec rec;
    rec.id = h->id;
    rec.oid = h->GetOid();
    rec.stamp = seg.Txn();
    *se.cur = SpaceState();
    se.cur->objects[rec.id] = rec;
    se.cur->roots["head"] = rec.id;
    se.touched.insert(rec.id);
    se.reset = true;
    se.transfer = true;
    se.rootsChanged = true;
  }
  seg.Finish();
  {
    Watchdog::Scope s(dog_, w.slot, "PersistStoreTxn::Close", mask);
    txn->Close();
  }
  UnlockMultipleCSpaces(locks, 2);
}

void Harness::OpBind(Worker& w, bool async) {
  Gates gates(*this);
  int p = -1;
  PSpace* const ps = TakeOpenSpace(w, gates, p);
  if (ps == nullptr) return;
  Watchdog::Scope scope(dog_, w.slot, async ? "asynchronous binds" : "binds", 1ull << p);
  DeclareThreadPSpace context(ps);
  CSpaceLock lock(ps->GetCSpace(), CSLM_WRITE);
  const SpaceState& cur = model_.Current(p);
  if (cur.objects.empty()) return;
  for (int i = 0; i < 6; ++i) {
    auto it = cur.objects.lower_bound(static_cast<std::int64_t>(
        w.rng() % static_cast<std::uint64_t>(cur.objects.rbegin()->first + 1)));
    if (it == cur.objects.end()) it = cur.objects.begin();
    const ObjRec& rec = it->second;
    if (!async) {
      CheckLive(ps, rec, "bound");
      ++stats_.boundChecked;
      continue;
    }
    const MAsyncBind b = ps->AsyncBind2(OID::FromValue(rec.oid));
    if (b.result == Pending) {
      ++stats_.asyncPending;
    } else if (b.result == Bound) {
      StressObj* o = AsStressObj(b.po);
      if (o == nullptr || o->ToRec() != rec) {
        Fail(SpaceName(p) + ": an asynchronous bind gave another object than the model's " +
             rec.Describe() + (o == nullptr ? std::string() : "; found " + o->ToRec().Describe()));
      }
      ++stats_.asyncBound;
    } else {
      Fail(SpaceName(p) + ": an asynchronous bind of live object " + rec.Describe() +
           " says it does not exist");
    }
  }
  // Now and then a whole tree or OID-space map against the model.
  if (!cur.trees.empty() && w.rng() % 8 == 0) {
    const auto& [id, tree] = *std::next(cur.trees.begin(), w.rng() % cur.trees.size());
    if (tree.oidMap) {
      OidSpaceMap* m = AsOidMap(ps->TryBindObject(OID::FromValue(tree.oid)));
      if (m == nullptr)
        Fail(SpaceName(p) + ": OID-space map " + std::to_string(id) + " cannot be bound");
      TreeRec found;
      found.oid = tree.oid;
      const std::string bad = ReadOidMap(id, m, found);
      if (!bad.empty()) Fail(SpaceName(p) + ": " + bad);
      if (found != tree) {
        SpaceState expected, seen;
        expected.trees[id] = tree;
        seen.trees[id] = found;
        Fail(SpaceName(p) + ": " + DiffStates(expected, seen));
      }
      ++stats_.treeChecks;
      return;
    }
    BPlusTree* t = AsTree(ps->TryBindObject(OID::FromValue(tree.oid)));
    if (t == nullptr) Fail(SpaceName(p) + ": tree " + std::to_string(id) + " cannot be bound");
    t->Validate();
    std::map<std::int64_t, std::int64_t> entries;
    for (BPlusTree::Iterator i = t->begin(); i.can_dereference(); i.next()) {
      entries[*static_cast<const std::int64_t*>(i.key())] =
          *static_cast<const std::int64_t*>(i.payload());
    }
    if (entries != tree.entries) {
      SpaceState expected, found;
      expected.trees[id] = tree;
      found.trees[id] = TreeRec{tree.oid, entries, false};
      Fail(SpaceName(p) + ": " + DiffStates(expected, found));
    }
    ++stats_.treeChecks;
  }
}

// Loads live objects with MakeMemoryResident, which reads the store without the PSpace's lock
// while the other threads change, write, delete and evict; then each object still live in the
// model must bind as the model has it (never a copy older than the store, never a deleted one).
void Harness::OpMakeResident(Worker& w) {
  Gates gates(*this);
  int p = -1;
  PSpace* const ps = TakeOpenSpace(w, gates, p);
  if (ps == nullptr) return;
  Watchdog::Scope scope(dog_, w.slot, "PSpace::MakeMemoryResident", 1ull << p);
  DeclareThreadPSpace context(ps);
  std::vector<std::pair<std::int64_t, std::uint64_t>> picked;
  {
    CSpaceLock lock(ps->GetCSpace(), CSLM_WRITE);
    const SpaceState& cur = model_.Current(p);
    if (cur.objects.empty()) return;
    for (int i = 0; i < 4; ++i) {
      auto it = cur.objects.lower_bound(static_cast<std::int64_t>(
          w.rng() % static_cast<std::uint64_t>(cur.objects.rbegin()->first + 1)));
      if (it == cur.objects.end()) it = cur.objects.begin();
      picked.emplace_back(it->first, it->second.oid);
    }
  }
  for (const auto& [id, oid] : picked) ps->MakeMemoryResident(OID::FromValue(oid));
  CSpaceLock lock(ps->GetCSpace(), CSLM_WRITE);
  const SpaceState& cur = model_.Current(p);
  for (const auto& [id, oid] : picked) {
    const auto it = cur.objects.find(id);
    if (it == cur.objects.end() || it->second.oid != oid) continue;
    CheckLive(ps, it->second, "made resident");
    ++stats_.boundChecked;
  }
}

// Takes a PSpace's bind request handler off, or puts it back, without the PSpace's lock, while
// the store's threads may be calling it: once the setter returns, the handler taken off is not
// in a call and is never called again until it is back (Supplier fails the run otherwise).
void Harness::OpHandler(Worker& w) {
  if (!On(kOp_supply)) return;
  Gates gates(*this);
  int p = -1;
  PSpace* const ps = TakeOpenSpace(w, gates, p);
  if (ps == nullptr) return;
  Supplier& s = slots_[static_cast<std::size_t>(p)]->supplier;
  Watchdog::Scope scope(dog_, w.slot, "PSpace::SetAsyncBindRequestHandler", 1ull << p);
  std::lock_guard<std::mutex> swap(s.swapMutex);
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    removed = s.removed;
  }
  if (removed) {
    {
      // Until the setter returns, a bind may still find no handler, or already find this one.
      std::lock_guard<std::mutex> lock(s.mutex);
      s.installing = true;
    }
    ps->SetAsyncBindRequestHandler(&s);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.installing = false;
    s.removed = false;
    return;
  }
  {
    // Counted first: a bind asked for from now on may find no handler.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.removing = true;
    ++s.removals;
  }
  ps->SetAsyncBindRequestHandler(nullptr);
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.calls.load() != 0) Fail(SpaceName(p) + ": the handler taken off is still in a call");
  // Each of its Pending answers was ended, by it, before the setter returned.
  for (const auto& [oid, open] : s.pendingAnswers) {
    if (open != 0) {
      Fail(SpaceName(p) + ": the handler was taken off with " + std::to_string(open) +
           " Pending answer(s) for OID " + std::to_string(oid) + " not ended");
    }
  }
  s.pendingAnswers.clear();
  s.removing = false;
  s.removed = true;
}

void Harness::OpGc(Worker& w) {
  Gates gates(*this);
  int p = -1;
  PSpace* const ps = TakeOpenSpace(w, gates, p);
  if (ps == nullptr) return;
  Watchdog::Scope scope(dog_, w.slot, "SynchronousGc", 1ull << p);
  SynchronousGc(ps->GetCSpace());
}

// Arms one store-file fault, unless one of its kind is still armed; whichever thread commits or
// flushes next meets it (mostly the writer thread, for it commits most).
void Harness::OpLssFaults(Worker& w) {
  const int r = static_cast<int>(w.rng() % 20);
  int kind = kFaultCommit;
  bool armed = false;
  if (r < 9) {
    armed = faults_.FailCommits(1 + static_cast<int>(w.rng() % 3));
  } else if (r < 11) {
    kind = kFaultWindow;
    armed = faults_.FailCommitsUntil(NowMs() + 5 + static_cast<std::int64_t>(w.rng() % 46));
  } else if (r < 16) {
    kind = kFaultSync;
    armed = faults_.FailFlushes(1 + static_cast<int>(w.rng() % 2));
  } else {
    kind = kFaultTooLarge;
    armed = faults_.RefuseNextElement();
  }
  if (armed) ++stats_.faultsArmed[kind];
}

// ---- Changes, through the mutation API, mirrored in the model

// Whether a change that may add or drop objects adds: mostly while the PSpace is small, never
// once it holds the maximum.
bool Harness::Grow(Worker& w, SpaceEdit& e) {
  const int n = static_cast<int>(e.cur->objects.size());
  if (n >= options_.maxObjects) return false;
  return static_cast<int>(w.rng() % 4) < (n < options_.maxObjects / 2 ? 3 : 2);
}

std::int64_t Harness::PickObject(Worker& w, SpaceEdit& e, bool nonRootOnly) {
  const auto& objects = e.cur->objects;
  const std::int64_t head = e.cur->HeadId();
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto it = objects.lower_bound(static_cast<std::int64_t>(
        w.rng() % static_cast<std::uint64_t>(objects.rbegin()->first + 1)));
    if (it == objects.end()) it = objects.begin();
    if (it->first == head || e.setOnly.count(it->first) != 0) continue;
    if (nonRootOnly && e.cur->OwnerOf(it->first) < 0) continue;
    return it->first;
  }
  return -1;
}

namespace {
void AssignBundle(StressObj* o, Bundle value) {
  AssignValue<Bundle>(o->AsIObject(), o->bundle, std::move(value), &VisitBundlePrefs);
}
}  // namespace

StressObj* Harness::NewSubTree(Worker& w, SpaceEdit& e, int max, std::vector<StressObj*>& created) {
  const int n = 1 + static_cast<int>(w.rng() % static_cast<std::uint64_t>(max));
  CSpace* cs = e.ps->GetCSpace();
  for (int i = 0; i < n; ++i) {
    StressObj* o = StressObj::New(cs);
    o->id = NextId();
    o->stamp = e.txn;
    o->value = static_cast<std::int64_t>(w.rng() % 1000000);
    for (int k = static_cast<int>(w.rng() % 3); k > 0; --k) {
      o->ints.push_back(static_cast<std::int64_t>(w.rng() % 100));
    }
    if (w.rng() % 2 == 0) o->tags.insert(static_cast<std::int64_t>(w.rng() % 32));
    if (i > 0) {
      // Hung off an earlier new object: transient owners, so nothing is marked yet.
      StressObj* owner = created[w.rng() % created.size()];
      Ref r;
      r.Set(o->AsIPersistable());
      switch (w.rng() % (On(kOp_bundle) ? 4 : 3)) {
        case 0:
          if (!owner->a) {
            AssignPref(owner->AsIObject(), owner->a, r);
            break;
          }
          [[fallthrough]];
        case 1:
          PushBackIntoMVector(owner->AsIObject(), owner->kids, r);
          break;
        case 2:
          InsertIntoMSet(owner->AsIObject(), owner->set, r);
          break;
        default: {
          Bundle b = owner->bundle;
          b.many.push_back(r);
          AssignBundle(owner, std::move(b));
          break;
        }
      }
    }
    created.push_back(o);
  }
  return created.front();
}

void Harness::Adopted(SpaceEdit& e, const std::vector<StressObj*>& created) {
  for (StressObj* o : created) {
    if (o->GetOid() == 0) {
      Fail(SpaceName(e.p) + ": new object #" + std::to_string(o->id) +
           " reachable from a persistent owner did not become persistent");
    }
  }
  for (StressObj* o : created) {
    e.cur->objects[o->id] = o->ToRec();
    e.touched.insert(o->id);
  }
}

void Harness::Mutate(Worker& w, SpaceEdit& e, int count) {
  static const int kinds[] = {kOp_value,   kOp_ints,  kOp_tags,   kOp_tags_only,
                              kOp_ref,     kOp_vec,   kOp_set,    kOp_bundle,
                              kOp_move,    kOp_copy,  kOp_roots,  kOp_supply,
                              kOp_foreign, kOp_btree, kOp_oidmap, kOp_poison};
  std::vector<int> on;
  for (int k : kinds) {
    if (On(k)) on.push_back(k);
  }
  if (on.empty()) on.push_back(kOp_value);  // a transaction changes at least its heads
  for (int i = 0; i < count; ++i) {
    int k = on[w.rng() % on.size()];
    if (k == kOp_poison && w.rng() % 8 != 0) k = on.front();
    ++stats_.ops[k];
    ++stats_.changes;
    switch (k) {
      case kOp_value:
        MutateValue(w, e);
        break;
      case kOp_ints:
        MutateInts(w, e);
        break;
      case kOp_tags:
        MutateTags(w, e);
        break;
      case kOp_tags_only:
        MutateTagsOnly(w, e);
        break;
      case kOp_ref:
        MutateRef(w, e);
        break;
      case kOp_vec:
        MutateVec(w, e);
        break;
      case kOp_set:
        MutateSet(w, e);
        break;
      case kOp_bundle:
        MutateBundle(w, e);
        break;
      case kOp_move:
        MutateMove(w, e);
        break;
      case kOp_copy:
        MutateCopy(w, e);
        break;
      case kOp_roots:
        MutateRoots(w, e);
        break;
      case kOp_supply:
        MutateSupply(w, e);
        break;
      case kOp_foreign:
        MutateForeign(w, e);
        break;
      case kOp_btree:
        MutateTree(w, e);
        break;
      case kOp_oidmap:
        MutateOidMap(w, e);
        break;
      case kOp_poison: {
        // One poisoned object at a time: a failed write fails its whole group, so several
        // would keep every group from being written.
        const std::int64_t id = PickObject(w, e, false);
        const std::int64_t now = NowMs();
        if (id < 0 || (StressObj::poisonOutstanding.load() > 0 && now < poisonedAt_ + 2000)) break;
        StressObj* o = e.Bind(id);
        e.Touch(o);
        poisonedAt_ = now;
        o->poison = 1 + static_cast<int>(w.rng() % 3);
        o->poisonWithInt = w.rng() % 2 == 0;
        StressObj::poisonOutstanding = o->poison;
        break;
      }
    }
  }
}

void Harness::MutateValue(Worker& w, SpaceEdit& e) {
  const std::int64_t id = PickObject(w, e, false);
  if (id < 0) return;
  StressObj* o = e.Bind(id);
  e.Touch(o);
  if (w.rng() % 4 == 0) {
    OffsetValue<std::int64_t>(o->AsIObject(), o->value, 1);
  } else {
    AssignValue<std::int64_t>(o->AsIObject(), o->value,
                              static_cast<std::int64_t>(w.rng() % 1000000));
  }
  e.Rec(id).value = o->value;
}

void Harness::MutateInts(Worker& w, SpaceEdit& e) {
  const std::int64_t id = PickObject(w, e, false);
  if (id < 0) return;
  StressObj* o = e.Bind(id);
  e.Touch(o);
  auto& model = e.Rec(id).ints;
  if (o->ints.size() < 12 && (o->ints.empty() || w.rng() % 2 == 0)) {
    const std::size_t at = w.rng() % (o->ints.size() + 1);
    const std::int64_t v = static_cast<std::int64_t>(w.rng() % 100);
    InsertIntoVector(o->AsIObject(), o->ints, at, &v, 1);
    model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), v);
  } else {
    const std::size_t at = w.rng() % o->ints.size();
    const std::size_t n = std::min<std::size_t>(1 + w.rng() % 2, o->ints.size() - at);
    EraseFromVector(o->AsIObject(), o->ints, at, n);
    model.erase(model.begin() + static_cast<std::ptrdiff_t>(at),
                model.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
}

namespace {
// Inserts or erases a random tag (either may find nothing to do).
void ChangeTags(std::mt19937_64& rng, StressObj* o) {
  const std::int64_t v = static_cast<std::int64_t>(rng() % 32);
  if (rng() % 2 == 0) {
    InsertIntoSet(o->AsIObject(), o->tags, v);
  } else {
    EraseFromSet(o->AsIObject(), o->tags, v);
  }
}
}  // namespace

void Harness::MutateTags(Worker& w, SpaceEdit& e) {
  const std::int64_t id = PickObject(w, e, false);
  if (id < 0) return;
  StressObj* o = e.Bind(id);
  e.Touch(o);
  ChangeTags(w.rng, o);
  e.Rec(id).tags.assign(o->tags.begin(), o->tags.end());
}

// One to three set changes that are the only change of their object in the transaction: it is
// not stamped, it was not changed before in the transaction and no later change picks it, so
// nothing but the set changes marks it dirty. A set change that the writer misses is lost, and
// the comparison of the stored object with the model finds it.
void Harness::MutateTagsOnly(Worker& w, SpaceEdit& e) {
  const std::int64_t id = PickObject(w, e, false);
  if (id < 0 || e.touched.count(id) != 0) return;
  StressObj* o = e.Bind(id);
  e.NoteChanged(o);
  e.setOnly.insert(id);
  for (int n = 1 + static_cast<int>(w.rng() % 3); n > 0; --n) ChangeTags(w.rng, o);
  e.Rec(id).tags.assign(o->tags.begin(), o->tags.end());
}

namespace {
Ref RefTo(StressObj* o) {
  Ref r;
  r.Set(o->AsIPersistable());
  return r;
}
}  // namespace

void Harness::MutateRef(Worker& w, SpaceEdit& e) {
  const std::int64_t id = PickObject(w, e, false);
  if (id < 0) return;
  StressObj* o = e.Bind(id);
  e.Touch(o);
  if (Grow(w, e) || (!o->a && static_cast<int>(e.cur->objects.size()) < options_.maxObjects)) {
    // A new sub-tree; one already there is replaced (and so dropped).
    std::vector<StressObj*> created;
    StressObj* top = NewSubTree(w, e, 4, created);
    AssignPref(o->AsIObject(), o->a, RefTo(top));
    Adopted(e, created);
    e.Rec(id).a = top->id;
  } else if (o->a) {
    AssignPref(o->AsIObject(), o->a, Ref());
    e.Rec(id).a = -1;
  }
  e.cur->Prune();
}

void Harness::MutateVec(Worker& w, SpaceEdit& e) {
  const std::int64_t id = PickObject(w, e, false);
  if (id < 0) return;
  StressObj* o = e.Bind(id);
  e.Touch(o);
  auto& model = e.Rec(id).kids;
  if (o->kids.size() < 6 && Grow(w, e)) {
    std::vector<StressObj*> created;
    std::vector<Ref> refs;
    std::vector<std::int64_t> ids;
    for (int n = 1 + static_cast<int>(w.rng() % 2); n > 0; --n) {
      std::vector<StressObj*> one;
      StressObj* top = NewSubTree(w, e, 3, one);
      refs.push_back(RefTo(top));
      ids.push_back(top->id);
      created.insert(created.end(), one.begin(), one.end());
    }
    const std::size_t at = w.rng() % (o->kids.size() + 1);
    InsertIntoMVector(o->AsIObject(), o->kids, at, refs.data(), refs.size());
    Adopted(e, created);
    model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), ids.begin(), ids.end());
  } else if (!o->kids.empty()) {
    const std::size_t at = w.rng() % o->kids.size();
    const std::size_t n = std::min<std::size_t>(1 + w.rng() % 2, o->kids.size() - at);
    EraseFromMVector(o->AsIObject(), o->kids, at, n);
    model.erase(model.begin() + static_cast<std::ptrdiff_t>(at),
                model.begin() + static_cast<std::ptrdiff_t>(at + n));
    e.cur->Prune();
  }
}

void Harness::MutateSet(Worker& w, SpaceEdit& e) {
  const std::int64_t id = PickObject(w, e, false);
  if (id < 0) return;
  StressObj* o = e.Bind(id);
  e.Touch(o);
  if (o->set.size() < 6 && Grow(w, e)) {
    std::vector<StressObj*> created;
    StressObj* top = NewSubTree(w, e, 3, created);
    if (!InsertIntoMSet(o->AsIObject(), o->set, RefTo(top))) {
      Fail(SpaceName(e.p) + ": InsertIntoMSet refused a new object");
    }
    Adopted(e, created);
    auto& set = e.Rec(id).set;
    set.insert(std::upper_bound(set.begin(), set.end(), top->id), top->id);
  } else if (!o->set.empty()) {
    auto& set = e.Rec(id).set;
    if (w.rng() % 2 == 0) {
      const std::size_t at = w.rng() % o->set.size();
      StressObj* child = AsStressObj(o->SetElements()[at].Get());
      if (child == nullptr) Fail(SpaceName(e.p) + ": a set element is no stress object");
      const std::int64_t gone = child->id;
      EraseFromMSetAt(o->AsIObject(), o->set, at, 1);
      set.erase(std::find(set.begin(), set.end(), gone));
    } else {
      const std::int64_t gone = set[w.rng() % set.size()];
      if (!EraseFromMSet(o->AsIObject(), o->set, RefTo(e.Bind(gone)))) {
        Fail(SpaceName(e.p) + ": EraseFromMSet did not find element #" + std::to_string(gone));
      }
      set.erase(std::find(set.begin(), set.end(), gone));
    }
    e.cur->Prune();
  }
}

// Assigns an object's bundle whole. Mostly a new value: each old target kept (in any place of the
// new value) or dropped, new sub-trees added, a new label; else the same value again, which must
// change no ownership. Dropped targets leave the model with their sub-trees (deletion must take
// them from the store); kept ones must stay, each stored once and owned once. Half of the
// assignments are the only change of their object, so the assignment alone must mark it.
void Harness::MutateBundle(Worker& w, SpaceEdit& e) {
  const std::int64_t id = PickObject(w, e, false);
  if (id < 0) return;
  StressObj* o = e.Bind(id);
  if (w.rng() % 2 == 0) {
    e.Touch(o);
  } else {
    e.NoteChanged(o);
  }
  ObjRec& rec = e.Rec(id);
  if (w.rng() % 5 == 0) {
    AssignBundle(o, o->bundle);
    return;
  }
  std::vector<std::pair<Ref, std::int64_t>> targets;
  if (o->bundle.one && w.rng() % 3 != 0) targets.emplace_back(o->bundle.one, rec.one);
  for (std::size_t i = 0; i < o->bundle.many.size(); ++i) {
    if (w.rng() % 3 != 0) targets.emplace_back(o->bundle.many[i], rec.many[i]);
  }
  std::vector<StressObj*> created;
  if (Grow(w, e)) {
    for (int n = 1 + static_cast<int>(w.rng() % 2); n > 0 && targets.size() < 6; --n) {
      std::vector<StressObj*> one;
      StressObj* top = NewSubTree(w, e, 3, one);
      targets.emplace_back(RefTo(top), top->id);
      created.insert(created.end(), one.begin(), one.end());
    }
  }
  std::shuffle(targets.begin(), targets.end(), w.rng);
  Bundle next;
  next.label = static_cast<std::int64_t>(w.rng() % 1000);
  rec.label = next.label;
  rec.one = -1;
  rec.many.clear();
  std::size_t i = 0;
  if (!targets.empty() && w.rng() % 4 != 0) {
    next.one = targets[0].first;
    rec.one = targets[0].second;
    i = 1;
  }
  for (; i < targets.size(); ++i) {
    next.many.push_back(targets[i].first);
    rec.many.push_back(targets[i].second);
  }
  AssignBundle(o, std::move(next));
  Adopted(e, created);
  e.cur->Prune();
}

// Links an owned object to a second owner and drops it from the first, in either order: the
// deletion that the drop requests must keep it (it is reachable). Dropped first, it is linked
// again from a pointer the application kept, with nothing but the new link to say so. With
// bundles, a move may also stay within one owner, between its bundle and its other fields: an
// assigned value then takes up (or lets go of) a target that the same object holds elsewhere.
void Harness::MutateMove(Worker& w, SpaceEdit& e) {
  const std::int64_t x = PickObject(w, e, true);
  std::int64_t to = PickObject(w, e, false);
  if (x < 0 || to < 0) return;
  const std::int64_t from = e.cur->OwnerOf(x);
  if (from < 0 || e.setOnly.count(from) != 0) return;
  enum Field { kA, kKids, kSet, kBundle };
  const ObjRec& fr = e.Rec(from);
  auto holds = [x](const std::vector<std::int64_t>& v) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  Field at = kSet;
  if (fr.one == x || holds(fr.many)) {
    at = kBundle;
  } else if (fr.a == x) {
    at = kA;
  } else if (holds(fr.kids)) {
    at = kKids;
  }
  const bool within = On(kOp_bundle) && w.rng() % 4 == 0;
  if (within) to = from;
  if (e.cur->InSubTree(x, to) || (from == to && !within)) return;
  StressObj* xo = e.Bind(x);
  StressObj* target = e.Bind(to);
  StressObj* source = e.Bind(from);
  e.Touch(target);
  e.Touch(source);
  auto link = [&] {
    ObjRec& t = e.Rec(to);
    const bool intoBundle =
        within ? at != kBundle
               : On(kOp_bundle) && w.rng() % 3 == 0 && target->bundle.many.size() < 8;
    if (intoBundle) {
      // A persistent target new to the value: one reference more, not a new object.
      Bundle b = target->bundle;
      const std::size_t i = w.rng() % (b.many.size() + 1);
      b.many.insert(b.many.begin() + static_cast<std::ptrdiff_t>(i), RefTo(xo));
      AssignBundle(target, std::move(b));
      t.many.insert(t.many.begin() + static_cast<std::ptrdiff_t>(i), x);
    } else if (!target->a) {
      if (w.rng() % 3 == 0) {
        // Written through the pointer, as an application does around the mutation API, and
        // marked to be traced: the reference counts as stored only when the next write traces
        // it, and deletion must keep x (dropped from its old owner below) all the same.
        target->a = RefTo(xo);
        e.ps->MarkPersistableAsDirtyWithTrace(target->AsIPersistable());
        ++stats_.tracedLinks;
      } else {
        AssignPref(target->AsIObject(), target->a, RefTo(xo));
      }
      t.a = x;
    } else if (target->kids.size() < 8) {
      PushBackIntoMVector(target->AsIObject(), target->kids, RefTo(xo));
      t.kids.push_back(x);
    } else {
      InsertIntoMSet(target->AsIObject(), target->set, RefTo(xo));
      t.set.insert(std::upper_bound(t.set.begin(), t.set.end(), x), x);
    }
  };
  auto drop = [&] {
    ObjRec& f = e.Rec(from);
    switch (at) {
      case kBundle: {
        // A new value without it (the rest kept as they were).
        Bundle b = source->bundle;
        if (f.one == x) {
          b.one = Ref();
          f.one = -1;
        } else {
          const auto i = std::find(f.many.begin(), f.many.end(), x);
          b.many.erase(b.many.begin() + (i - f.many.begin()));
          f.many.erase(i);
        }
        AssignBundle(source, std::move(b));
        break;
      }
      case kA:
        AssignPref(source->AsIObject(), source->a, Ref());
        f.a = -1;
        break;
      case kKids: {
        const auto i = std::find(f.kids.begin(), f.kids.end(), x) - f.kids.begin();
        EraseFromMVector(source->AsIObject(), source->kids, static_cast<std::size_t>(i), 1);
        f.kids.erase(f.kids.begin() + i);
        break;
      }
      case kSet:
        if (!EraseFromMSet(source->AsIObject(), source->set, RefTo(xo))) {
          Fail(SpaceName(e.p) + ": EraseFromMSet did not find moved element #" + std::to_string(x));
        }
        f.set.erase(std::find(f.set.begin(), f.set.end(), x));
        break;
    }
  };
  if (w.rng() % 2 == 0) {
    link();
    drop();
  } else {
    drop();
    link();
  }
  e.cur->Prune();
}

// Deep-copies a live sub-tree (loading what was evicted of it) and hangs the copy off an object
// of the same PSpace in place of what that object's `a` held. Before it is linked, every copy
// must be transient and hold what its source holds (its references leading to the copies of the
// source's targets); once linked, the copies are new objects of their own, and the sources stay
// as they were (or go to deletion when the link replaced them).
void Harness::MutateCopy(Worker& w, SpaceEdit& e) {
  const std::int64_t to = PickObject(w, e, false);
  if (to < 0) return;
  // The source: an object of this PSpace, or of another one the transaction holds (whose
  // objects the copy then binds in their own PSpace, while the copies come to this one).
  int from = e.p;
  PSpace* fromPs = e.ps;
  const SpaceState* src = e.cur;
  if (!e.alsoLocked.empty() && w.rng() % 2 == 0) {
    std::tie(from, fromPs) = e.alsoLocked[w.rng() % e.alsoLocked.size()];
    src = &model_.Current(from);
  }
  if (src->objects.empty()) return;
  const auto picked = src->objects.lower_bound(static_cast<std::int64_t>(
      w.rng() % static_cast<std::uint64_t>(src->objects.rbegin()->first + 1)));
  const std::int64_t x = picked == src->objects.end() ? src->objects.begin()->first : picked->first;
  if (from == e.p && e.setOnly.count(x) != 0) return;
  std::vector<std::int64_t> subTree;
  std::vector<std::int64_t> work{x};
  while (!work.empty() && subTree.size() <= 16) {
    const std::int64_t id = work.back();
    work.pop_back();
    subTree.push_back(id);
    src->objects.at(id).ForEachChild([&](std::int64_t c) { work.push_back(c); });
  }
  const std::size_t size = subTree.size();
  if (size > 16 || static_cast<int>(e.cur->objects.size() + size) > options_.maxObjects) return;
  // What this PSpace's table holds under the source's OIDs before the copy: mostly nothing, but
  // a Transfer may have brought it a clean object a bind request handler supplied under the same
  // OID. The copy must not change any of it.
  std::vector<const void*> residentHere;
  if (from != e.p) {
    for (std::int64_t id : subTree) {
      const OID oid = OID::FromValue(src->objects.at(id).oid);
      residentHere.push_back(e.ps->BindObjectIfMemoryResident(oid).object());
    }
  }
  StressObj* source = nullptr;
  {
    DeclareThreadPSpace context(fromPs);
    const ObjRec& rec = src->objects.at(x);
    source = AsStressObj(fromPs->TryBindObject(OID::FromValue(rec.oid)));
    if (source == nullptr) {
      Fail(SpaceName(from) + ": live object " + rec.Describe() + " cannot be bound");
    }
  }
  ptr<IPersistable> copied;
  try {
    copied = SynchronousDeepCopyPersistableObject(source->AsIPersistable());
  } catch (const PoisonError&) {
    return;  // copied through Serialise, which a poisoned object fails; nothing changed yet
  } catch (int) {
    return;
  }
  StressObj* top = AsStressObj(copied);
  if (top == nullptr) Fail(SpaceName(from) + ": no deep copy of " + src->objects.at(x).Describe());
  // The copies still carry their sources' ids, so each is matched with its source's record.
  std::vector<StressObj*> copies;
  std::set<StressObj*> seen{top};
  std::vector<StressObj*> next{top};
  while (!next.empty()) {
    StressObj* c = next.back();
    next.pop_back();
    copies.push_back(c);
    if (GetAssociatedPSpace(c->AsIPersistable()) != e.ps) {
      Fail(SpaceName(e.p) + ": the copy of #" + std::to_string(c->id) + " from " + SpaceName(from) +
           " does not lie in the current PSpace's space");
    }
    const auto it = src->objects.find(c->id);
    if (it == src->objects.end() || !src->InSubTree(x, c->id)) {
      Fail(SpaceName(e.p) + ": the copy of #" + std::to_string(x) + " holds a copy of #" +
           std::to_string(c->id) + ", which its sub-tree does not hold");
    }
    ObjRec got = c->ToRec();
    if (got.oid != 0) {
      Fail(SpaceName(e.p) + ": the copy of " + it->second.Describe() + " has OID " +
           std::to_string(got.oid));
    }
    got.oid = it->second.oid;
    if (got != it->second) {
      Fail(SpaceName(e.p) + ": a deep copy differs from its source: expected " +
           it->second.Describe() + ", found " + got.Describe());
    }
    auto visit = [&](const Ref& r) {
      StressObj* k = AsStressObj(r.GetBoundPtr());
      if (k == nullptr || k->GetOid() != 0) {
        Fail(SpaceName(e.p) + ": a reference of the copy of #" + std::to_string(c->id) +
             " does not lead to a copy");
      }
      if (seen.insert(k).second) next.push_back(k);
    };
    if (c->a) visit(c->a);
    for (const Ref& k : c->kids) visit(k);
    for (const Ref& k : c->SetElements()) visit(k);
    if (c->bundle.one) visit(c->bundle.one);
    for (const Ref& k : c->bundle.many) visit(k);
  }
  if (copies.size() != size) {
    Fail(SpaceName(e.p) + ": the copy of #" + std::to_string(x) + " has " +
         std::to_string(copies.size()) + " objects, its source " + std::to_string(size));
  }
  if (from != e.p) {
    // The source's objects were bound in their own PSpace: none is resident in this one, and
    // the source still binds as the model has it.
    for (std::size_t i = 0; i < subTree.size(); ++i) {
      const ObjRec& rec = src->objects.at(subTree[i]);
      if (e.ps->BindObjectIfMemoryResident(OID::FromValue(rec.oid)).object() != residentHere[i]) {
        Fail(SpaceName(e.p) + ": copying from " + SpaceName(from) + " made its object " +
             rec.Describe() + " resident here");
      }
      DeclareThreadPSpace context(fromPs);
      CheckLive(fromPs, rec, "copied into another PSpace");
    }
    ++stats_.copiedAcross;
  }
  stats_.copiedObjects += copies.size();
  // New objects of their own: written directly, as they are still transient.
  for (StressObj* c : copies) {
    c->id = NextId();
    c->stamp = e.txn;
    c->poison = 0;
  }
  StressObj* owner = e.Bind(to);
  e.Touch(owner);
  AssignPref(owner->AsIObject(), owner->a, RefTo(top));
  Adopted(e, copies);
  e.Rec(to).a = top->id;
  e.cur->Prune();
}

// Asks a PSpace for an object only its bind request handler has (Supplier), and on a later visit
// adopts what the handler supplied as a named root: the object the handler answered with, or,
// after a Pending answer, one the harness gives through MakeObjectPersistWithGivenOID, which
// must complete the bind. Until adopted, a supplied object is resident and clean (evicted and
// supplied again at will); adopted, it is changed (stamped) and so written like any other.
void Harness::MutateSupply(Worker& w, SpaceEdit& e) {
  if (w.rng() % 8 == 0) {
    // An OID that a resident object holds is refused, and the object given stays transient.
    const std::int64_t id = PickObject(w, e, false);
    if (id < 0) return;
    const OID taken = OID::FromValue(e.Rec(id).oid);
    if (!e.ps->BindObjectIfMemoryResident(taken)) return;
    StressObj* other = StressObj::New(e.ps->GetCSpace());
    other->id = NextId();
    if (e.ps->MakeObjectPersistWithGivenOID(other->AsIPersistable(), taken, w.rng() % 2 == 0) ||
        other->GetOid() != 0) {
      Fail(SpaceName(e.p) + ": MakeObjectPersistWithGivenOID took the OID of resident object " +
           e.Rec(id).Describe());
    }
    CheckLive(e.ps, e.Rec(id), "whose OID was given to another object");
    return;
  }
  Supplier& s = slots_[static_cast<std::size_t>(e.p)]->supplier;
  std::uint64_t oid = 0;
  Supplier::Request req;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.oidHigh == 0) s.oidHigh = GetLss(store_)->AllocateSeidHigh();
    if (s.requests.size() < 4 && (s.requests.empty() || w.rng() % 2 == 0)) {
      if (static_cast<int>(e.cur->objects.size()) >= options_.maxObjects) return;
      req.id = NextId();
      req.value = static_cast<std::int64_t>(w.rng() % 1000000);
      req.later = w.rng() % 2 == 0;
      req.carriesOther = !req.later && w.rng() % 4 == 0;
      req.removals = s.removed || s.removing ? -1 : s.removals;  // -1: it may be off
      oid = OID(static_cast<OidLow>(req.id), s.oidHigh).GetValue();
      s.requests[oid] = req;
      fresh = true;
    } else if (!s.requests.empty()) {
      const auto it =
          std::next(s.requests.begin(), static_cast<std::ptrdiff_t>(w.rng() % s.requests.size()));
      oid = it->first;
      req = it->second;
    } else {
      return;
    }
  }
  const OID o = OID::FromValue(oid);
  const std::string what = SpaceName(e.p) + ": supplied object #" + std::to_string(req.id) +
                           " (OID " + std::to_string(oid) + ")";
  if (fresh) {
    const MAsyncBind b = e.ps->AsyncBind2(o);
    if (b.result != Pending) {
      Fail(what + ": the first asynchronous bind answered " + std::to_string(b.result) +
           ", not Pending");
    }
    ++stats_.supplyAsked;
    return;
  }
  StressObj* obj = nullptr;
  const bool given = req.later && req.begun > 0;
  if (given) {
    obj = StressObj::New(e.ps->GetCSpace());
    obj->id = req.id;
    obj->value = req.value;
    obj->stamp = e.txn;
    if (!e.ps->MakeObjectPersistWithGivenOID(obj->AsIPersistable(), o, w.rng() % 2 == 0)) {
      Fail(what + ": MakeObjectPersistWithGivenOID refused it");
    }
    const MAsyncBind b = e.ps->AsyncBind2(o);
    if (b.result != Bound || b.po.object() != obj) {
      Fail(what + ": MakeObjectPersistWithGivenOID did not complete its bind (answer " +
           std::to_string(b.result) + ")");
    }
  } else {
    const MAsyncBind b = e.ps->AsyncBind2(o);
    if (b.result == Pending) return;  // not answered yet
    if (req.carriesOther) {
      // The handler's object carried another OID: taken as not existing, nothing installed,
      // whether the handler was on or off when asked.
      if (b.result != DoesNotExist || e.ps->BindObjectIfMemoryResident(o)) {
        Fail(what + ": an object that carries another OID was installed for it (answer " +
             std::to_string(b.result) + ")");
      }
      std::lock_guard<std::mutex> lock(s.mutex);
      s.requests.erase(oid);
      if (s.removals == req.removals) ++stats_.suppliedOtherRefused;
      return;
    }
    if (b.result == DoesNotExist) {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.removals != req.removals) {
        // Asked while the handler was off: nothing supplied it. Asked no more.
        s.requests.erase(oid);
        return;
      }
    }
    if (b.result != Bound || req.later) {
      SerialElementBytes bytes;
      std::lock_guard<std::mutex> lock(s.mutex);
      Fail(what + ": an asynchronous bind answered " + std::to_string(b.result) +
           (req.later ? " (a Pending request" : " (a Bound request") + ", handler asked " +
           std::to_string(req.begun) + " times; taken off " + std::to_string(s.removals) +
           " times, at the request " + std::to_string(req.removals) +
           (s.removed ? "; off now)" : "; on now)") +
           (e.ps->BindObjectIfMemoryResident(o) ? "; resident" : "; not resident") +
           (GetLss(store_)->ReadSerialElement(o.AsSeid(), bytes) ? "; stored" : "; not stored"));
    }
    obj = AsStressObj(b.po);
    if (obj == nullptr || obj->id != req.id || obj->value != req.value || obj->GetOid() != oid) {
      Fail(what + ": the bind gave another object");
    }
    AssignValue<std::int64_t>(obj->AsIObject(), obj->stamp, e.txn);
  }
  const std::string name = ObjRootName(req.id);
  if (!e.ps->AddRoot(name.c_str(), obj->AsIPersistable())) {
    Fail(what + ": AddRoot refused " + name);
  }
  e.cur->objects[req.id] = obj->ToRec();
  e.cur->roots[name] = req.id;
  e.touched.insert(req.id);
  e.checkLive.insert(req.id);
  e.rootsChanged = true;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.requests.erase(oid);
  }
  ++(given ? stats_.suppliedLater : stats_.suppliedBound);
}

// Assigns a transient object of another PSpace that the transaction holds into a reference, a
// model vector or a value of references of this one's object, or adds it as a named root:
// refused with ObjectOfAnotherPSpaceException, and nothing changes: the
// reference keeps its old target, which stays stored (the final check finds it reachable and
// present), and the stranger stays transient (its own space's collector frees it).
void Harness::MutateForeign(Worker& w, SpaceEdit& e) {
  if (e.alsoLocked.empty()) return;
  const std::int64_t id = PickObject(w, e, false);
  if (id < 0) return;
  PSpace* other = e.alsoLocked[w.rng() % e.alsoLocked.size()].second;
  StressObj* o = e.Bind(id);
  StressObj* stranger = StressObj::New(other->GetCSpace());
  stranger->id = NextId();
  // Half the time the stranger lies one or two references below new objects of this PSpace:
  // the refusal comes after the objects above it were made persistent, which it takes back.
  StressObj* given = stranger;
  std::vector<StressObj*> above;
  for (int depth = w.rng() % 2 == 0 ? 0 : 1 + static_cast<int>(w.rng() % 2); depth > 0; --depth) {
    StressObj* up = StressObj::New(e.ps->GetCSpace());
    up->id = NextId();
    up->a = RefTo(given);
    above.push_back(up);
    given = up;
  }
  bool refused = false;
  const std::string rootName = ObjRootName(given->id);
  try {
    switch (w.rng() % 4) {
      case 3:
        e.ps->AddRoot(rootName.c_str(), given->AsIPersistable());
        break;
      case 0:
        AssignPref(o->AsIObject(), o->a, RefTo(given));
        break;
      case 1:
        PushBackIntoMVector(o->AsIObject(), o->kids, RefTo(given));
        break;
      default: {
        // A whole value whose new reference is refused: the old value stays, with its targets.
        Bundle b = o->bundle;
        b.label += 1;
        b.many.push_back(RefTo(given));
        AssignBundle(o, std::move(b));
        break;
      }
    }
  } catch (const ObjectOfAnotherPSpaceException&) {
    refused = true;
  }
  if (!refused) {
    Fail(SpaceName(e.p) + ": an object of " + other->GetName() + "'s space was assigned into " +
         e.Rec(id).Describe());
  }
  if (stranger->GetOid() != 0) Fail(SpaceName(e.p) + ": a refused object became persistent");
  for (StressObj* up : above) {
    if (up->GetOid() != 0) {
      Fail(SpaceName(e.p) + ": an object above a refused one stayed persistent");
    }
  }
  if (e.ps->GetRoot(rootName.c_str())) Fail(SpaceName(e.p) + ": a refused root was added");
  ObjRec now = o->ToRec();
  if (now != e.Rec(id)) {
    Fail(SpaceName(e.p) + ": a refused assignment changed " + e.Rec(id).Describe() + " to " +
         now.Describe());
  }
  ++stats_.foreignRefused;
}

void Harness::MutateRoots(Worker& w, SpaceEdit& e) {
  std::vector<std::string> names;
  for (const auto& [name, id] : e.cur->roots) {
    if (name[0] == 'r') names.push_back(name);
  }
  if (names.size() < 10 && (names.empty() || Grow(w, e))) {
    std::vector<StressObj*> created;
    StressObj* top = NewSubTree(w, e, 4, created);
    const std::string name = ObjRootName(top->id);
    const bool added = w.rng() % 2 == 0 ? e.ps->AddRoot(name.c_str(), top->AsIPersistable())
                                        : AddPSpaceRoot(name.c_str(), top->AsIPersistable());
    if (!added) Fail(SpaceName(e.p) + ": AddRoot refused new root " + name);
    Adopted(e, created);
    e.cur->roots[name] = top->id;
    e.rootsChanged = true;
  } else if (!names.empty()) {
    const std::string name = names[w.rng() % names.size()];
    const ptr<IPersistable> target = e.ps->GetRoot(name.c_str());
    if (!target) Fail(SpaceName(e.p) + ": root " + name + " is gone");
    const bool leaf = e.Rec(e.cur->roots.at(name)).IsLeaf();
    if (!e.ps->RemoveRoot(name.c_str())) Fail(SpaceName(e.p) + ": RemoveRoot " + name + " failed");
    // As an application drops a root: what it held goes to deletion.
    if (leaf && w.rng() % 2 == 0) {
      e.ps->AsyncPermanentlyDeleteObject(target);
    } else {
      e.ps->AsyncPermanentlyDeleteSubTree(target);
    }
    e.cur->roots.erase(name);
    e.rootsChanged = true;
    e.cur->Prune();
  }
}

void Harness::MutateTree(Worker& w, SpaceEdit& e) {
  std::vector<std::int64_t> trees;
  for (const auto& [id, t] : e.cur->trees) {
    if (!t.oidMap) trees.push_back(id);
  }
  if (trees.empty() || (trees.size() < 2 && w.rng() % 32 == 0)) {
    const std::int64_t id = NextId();
    e.AddContainer(id, TreeRootName(id), NewTree(e.ps->GetCSpace())->AsIPersistable(), false);
    return;
  }
  const std::int64_t id = trees[w.rng() % trees.size()];
  TreeRec& model = e.cur->trees.at(id);
  BPlusTree* t = AsTree(e.ps->TryBindObject(OID::FromValue(model.oid)));
  if (t == nullptr) Fail(SpaceName(e.p) + ": tree " + std::to_string(id) + " cannot be bound");
  std::set<std::int64_t>& keys = e.treeKeys[id];
  const int r = static_cast<int>(w.rng() % 100);
  const bool full = model.entries.size() > 3000;
  if (r < 65 && !full) {
    for (int n = 1 + static_cast<int>(w.rng() % 20); n > 0; --n) {
      const std::int64_t key = static_cast<std::int64_t>(w.rng() % 4000);
      const std::int64_t payload = e.txn;
      const bool replace = w.rng() % 2 == 0;
      const bool isNew = model.entries.count(key) == 0;
      if (w.rng() % 8 == 0) {
        // Through the payload pointer, which marks the leaf without an Insert.
        *static_cast<std::int64_t*>((*t)[&key]) = payload;
        model.entries[key] = payload;
        keys.insert(key);
        continue;
      }
      if (t->Insert(&key, &payload, replace) != isNew) {
        Fail(SpaceName(e.p) + ": tree " + std::to_string(id) + " Insert of key " +
             std::to_string(key) + " disagrees with the model on whether it is new");
      }
      if (isNew || replace) model.entries[key] = payload;
      keys.insert(key);
    }
  } else if (r < 85 || (full && r < 97)) {
    for (int n = 1 + static_cast<int>(w.rng() % 10); n > 0; --n) {
      std::int64_t key = static_cast<std::int64_t>(w.rng() % 4000);
      const auto near = model.entries.lower_bound(key);
      if (near != model.entries.end() && w.rng() % 2 == 0) key = near->first;
      if (t->erase(&key) != model.entries.erase(key)) {
        Fail(SpaceName(e.p) + ": tree " + std::to_string(id) + " erase of key " +
             std::to_string(key) + " disagrees with the model");
      }
      keys.insert(key);
    }
  } else if (r < 95) {
    const std::int64_t key = static_cast<std::int64_t>(w.rng() % 4000);
    BPlusTree::Iterator it = t->lower_bound(&key);
    if (!it.can_dereference()) return;
    const std::int64_t found = *static_cast<const std::int64_t*>(it.key());
    t->erase(it);
    if (model.entries.erase(found) != 1) {
      Fail(SpaceName(e.p) + ": tree " + std::to_string(id) + " held key " + std::to_string(found) +
           " that the model lacks");
    }
    keys.insert(found);
  } else if (r < 97) {
    t->clear();
    model.entries.clear();
    e.treeFull.insert(id);
  } else {
    e.DropContainer(id, TreeRootName(id), t->AsIPersistable());
  }
}

// An OID-space map learns the OID spaces StressGuid(id, 0), (id, 1), ... in order, each from the
// store (a fresh OidHigh) under the transaction's lock of its PSpace; asked again, a known space
// keeps its OidHigh. A map holds at most 48 spaces; now and then one is dropped.
void Harness::MutateOidMap(Worker& w, SpaceEdit& e) {
  DeclareThreadPSpace context(e.ps);
  std::vector<std::int64_t> maps;
  for (const auto& [id, t] : e.cur->trees) {
    if (t.oidMap) maps.push_back(id);
  }
  if (maps.empty() || (maps.size() < 2 && w.rng() % 32 == 0)) {
    const std::int64_t id = NextId();
    e.AddContainer(id, MapRootName(id), OidSpaceMap::New(e.ps->GetCSpace())->AsIPersistable(),
                   true);
    return;
  }
  const std::int64_t id = maps[w.rng() % maps.size()];
  TreeRec& model = e.cur->trees.at(id);
  OidSpaceMap* m = AsOidMap(e.ps->TryBindObject(OID::FromValue(model.oid)));
  if (m == nullptr)
    Fail(SpaceName(e.p) + ": OID-space map " + std::to_string(id) + " cannot be bound");
  const int r = static_cast<int>(w.rng() % 100);
  if (r < 70 && model.entries.size() < 48) {
    for (int n = 1 + static_cast<int>(w.rng() % 3); n > 0; --n) {
      const std::int64_t k = static_cast<std::int64_t>(model.entries.size());
      const OidHigh h = m->GetOrCreateOidHigh(StressGuid(id, k));
      if (h == 0 || h == e.ps->GetPersistStore()->GetOidHighForOidAllocations()) {
        Fail(SpaceName(e.p) + ": OID-space map " + std::to_string(id) + " gave space " +
             std::to_string(k) + " the OidHigh " + std::to_string(h));
      }
      for (const auto& [other, t] : e.cur->trees) {
        if (!t.oidMap) continue;
        for (const auto& [j, known] : t.entries) {
          if (known == static_cast<std::int64_t>(h)) {
            Fail(SpaceName(e.p) + ": a new OID space of map " + std::to_string(id) +
                 " got OidHigh " + std::to_string(h) + ", which space " + std::to_string(j) +
                 " of map " + std::to_string(other) + " holds already");
          }
        }
      }
      model.entries[k] = static_cast<std::int64_t>(h);
    }
    e.treeFull.insert(id);
  } else if (r < 97) {
    if (model.entries.empty()) return;
    const auto& [k, h] = *std::next(model.entries.begin(), w.rng() % model.entries.size());
    const OidHigh again = m->GetOrCreateOidHigh(StressGuid(id, k));
    if (static_cast<std::int64_t>(again) != h) {
      Fail(SpaceName(e.p) + ": OID-space map " + std::to_string(id) + " gave known space " +
           std::to_string(k) + " the OidHigh " + std::to_string(again) + ", the model " +
           std::to_string(h));
    }
  } else {
    e.DropContainer(id, MapRootName(id), m->AsIPersistable());
  }
}

// ---- Checking a closed store

StoreChecker::StoreChecker(const std::string& path, int pspaces, Watchdog& dog, int slot)
    : dog_(dog), slot_(slot) {
  Watchdog::Scope scope(dog_, slot_, "reopening the store for the check");
  store_ = OpenStore(path, OM_OPEN_EXISTING, false);
  for (int p = 0; p < pspaces; ++p) {
    spaces_.push_back(store_->OpenPSpace(SpaceName(p).c_str(), OM_OPEN_EXISTING));
  }
  stored.resize(static_cast<std::size_t>(pspaces));
  entries.assign(static_cast<std::size_t>(pspaces), -1);
}

StoreChecker::~StoreChecker() {
  if (store_ != nullptr) Close();
}

void StoreChecker::Close() {
  Watchdog::Scope scope(dog_, slot_, "closing the checked store");
  store_->Close();
  store_ = nullptr;
}

std::string StoreChecker::MatchAll(Model& model, bool exact) {
  Watchdog::Scope scope(dog_, slot_, "matching the stored PSpaces with the model");
  for (std::size_t p = 0; p < spaces_.size(); ++p) {
    PSpace* ps = spaces_[p];
    DeclareThreadPSpace context(ps);
    CSpaceLock lock(ps->GetCSpace(), CSLM_WRITE);
    std::string why = ReadSpace(ps, stored[p], &reachable);
    if (!why.empty()) return SpaceName(static_cast<int>(p)) + ": " + why;
    const int pi = static_cast<int>(p);
    if (exact && !model.PendingRebase(pi)) {
      why = DiffStates(model.Current(pi), stored[p]);
      if (!why.empty()) return SpaceName(pi) + " after a clean close: " + why;
    }
    why = model.Match(pi, stored[p], &entries[p]);
    if (!why.empty()) return SpaceName(pi) + ": " + why;
  }
  return "";
}

std::string StoreChecker::Atomicity(Model& model) {
  std::ostringstream why;
  for (const SegmentInfo& seg : model.Segments()) {
    int in = 0, out = 0;
    std::string where;
    for (int p : seg.members) {
      SpaceModel& m = model.Space(p);
      if (m.abandoned.count(seg.txn) != 0) continue;
      bool here = m.confirmed.count(seg.txn) != 0;
      if (!here) {
        int pos = -1;
        for (std::size_t i = 0; i < m.log.size(); ++i) {
          if (m.log[i].txn == seg.txn) pos = static_cast<int>(i);
        }
        if (pos < 0) {
          here = true;  // folded into the base: stored before this round's checks
        } else if (pos <= entries[static_cast<std::size_t>(p)]) {
          here = true;
        } else if (m.pendingRebase) {
          continue;  // dropped by closing without writing
        }
      }
      (here ? in : out) += 1;
      where += " " + SpaceName(p) + (here ? ":in" : ":out");
    }
    if (in > 0 && out > 0) {
      why << "transaction " << seg.txn << " is torn:" << where;
      return why.str();
    }
    if (in > 0) ++present;
    if (out > 0) ++absent;
    if (in == 0 && out == 0) ++abandoned;
  }
  return "";
}

// Reads every element of the file and checks that each object record starts with a class id
// that the root store record holds, of a class this program registered. The library's records
// (the root store record, the PSpace directory, each PSpace's roots and deletion-queue records)
// are told apart through the open PSpaces, which are all of the store's.
std::string StoreChecker::ClassIds() {
  Watchdog::Scope scope(dog_, slot_, "checking the class ids of every element");
  std::set<std::uint64_t> library = {OID(RootPersistStoreObject::kSeid).GetValue(),
                                     OID(PSpaceMap::kSeid).GetValue()};
  for (const auto& [name, oid] : store_->GetPSpaceMap().GetCommittedEntries()) {
    library.insert(oid.GetValue());
  }
  for (PSpace* ps : spaces_) library.insert(ps->GetRoots().GetDeletionQueueOid().GetValue());
  CidMap& classes = store_->GetRootObject().GetCidMap();
  const std::int64_t numClasses = classes.GetNumEntries();
  ILogStructuredStore* lss = store_->GetLss();
  for (const Seid seid : lss->ListSerialElements()) {
    const OID oid(seid);
    if (library.count(oid.GetValue()) != 0) continue;
    IContiguousSerialElement* element = lss->OpenSerialElement(seid);
    if (element == nullptr) {
      return "element " + std::to_string(oid.GetValue()) + " is listed but does not open";
    }
    const auto [data, size] = element->GetBuffer();
    std::int64_t cid = -1;
    try {
      InputArchive ar(data, static_cast<std::size_t>(size));
      cid = ar.ReadVarUint32();
    } catch (const std::exception&) {
    }
    element->Close();
    ++classChecked;
    if (cid < 0 || cid > numClasses) {
      return "object record " + std::to_string(oid.GetValue()) +
             (cid < 0 ? std::string(" has no class id")
                      : " names class id " + std::to_string(cid) +
                            ", which the root store record lacks (it holds ids 1 to " +
                            std::to_string(numClasses) + ")");
    }
    if (cid != 0 && TryFindReflectedClass(classes.GetClassName(cid)) == nullptr) {
      return "object record " + std::to_string(oid.GetValue()) + " names class id " +
             std::to_string(cid) + " (" + classes.GetClassName(cid).c_str() +
             "), a class this program does not know";
    }
  }
  return "";
}

std::string StoreChecker::DrainAndCount(const std::vector<std::uint64_t>& candidates) {
  const std::int64_t start = NowMs();
  for (;;) {
    Watchdog::Scope scope(dog_, slot_, "DosWriter::DeleteSomeObjects (draining the queues)");
    if (!store_->GetDosWriter().DeleteSomeObjects()) break;
  }
  drainMs = NowMs() - start;
  Watchdog::Scope scope(dog_, slot_, "counting the stored objects");
  deleted = store_->GetDosWriter().GetNumObjectsDeleted();
  batches = store_->GetDosWriter().GetNumDeletionBatches();
  storedObjects = store_->GetNumPersistableObjects();
  std::ostringstream why;
  if (storedObjects != static_cast<std::int64_t>(reachable.size())) {
    why << "the store holds " << storedObjects << " objects but " << reachable.size()
        << " are reachable from the roots (after " << deleted << " deletions)";
    return why.str();
  }
  for (std::size_t p = 0; p < spaces_.size(); ++p) {
    PSpace* ps = spaces_[p];
    DeclareThreadPSpace context(ps);
    CSpaceLock lock(ps->GetCSpace(), CSLM_WRITE);
    SpaceState after;
    std::string bad = ReadSpace(ps, after, nullptr);
    if (bad.empty()) bad = DiffStates(stored[p], after);
    if (!bad.empty()) return SpaceName(static_cast<int>(p)) + " changed by deletion: " + bad;
  }
  PSpace* ps = spaces_.front();
  DeclareThreadPSpace context(ps);
  CSpaceLock lock(ps->GetCSpace(), CSLM_WRITE);
  std::vector<std::uint64_t> dead;
  for (std::uint64_t oid : candidates) {
    if (oid != 0 && reachable.count(oid) == 0) dead.push_back(oid);
  }
  std::sort(dead.begin(), dead.end());
  dead.erase(std::unique(dead.begin(), dead.end()), dead.end());
  const std::size_t step = dead.size() > 20000 ? dead.size() / 20000 + 1 : 1;
  for (std::size_t i = 0; i < dead.size(); i += step) {
    if (ps->TryBindObject(OID::FromValue(dead[i]))) {
      why << "object " << dead[i]
          << " is not reachable, yet it still binds after every deletion ran";
      return why.str();
    }
    ++deadChecked;
  }
  return "";
}

}  // namespace stress
