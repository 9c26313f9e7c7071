#include "zoObject/cspace.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "cspace_internal.h"
#include "zoObject/operation_callbacks.h"
#include "zoUtils/norv_system_exception.h"
#include "zoUtils/thread_name.h"
#include "zoUtils/tracer.h"

namespace norv {

namespace {
NORV_HOT_TLS thread_local CSpace* tThreadCSpace = nullptr;
std::atomic<PersistableCollectHook> gPersistableCollectHook{nullptr};

ObjSysState& SysState(ptr<const IObject> p) { return p.table()->GetSysState(p.object()); }

void AddEvictableBytes(CSpace* cs, int64_t delta) {
  if (delta == 0) return;
  const int64_t before = cs->evictableBytes_.fetch_add(delta);
  const int64_t budget = cs->budget_.load();
  if (before <= budget && before + delta > budget) RequestGc(cs);
}

void CheckSlot(ptrdiff_t i) {
  if (i < 0 || i >= kNumCSpacePtrSlots) {
    throw NorvSystemException("CSpace pointer slot " + std::to_string(i) + " out of range");
  }
}

void GcThreadMain(CSpace* cs) {
  SetThreadName("CSpace GC");
  SetThreadCSpace(cs);
  try {
    if (IOperationCallBacks* cb = GetOperationCallBacks()) cb->SetThreadLocalStorage(cs);
    if (cs->gcThreadFn_.fn != nullptr) {
      cs->gcThreadFn_.fn(cs->gcThreadFn_.context, cs);
    } else {
      while (WaitForGarbageCollect(cs)) SynchronousGc(cs);
    }
  } catch (const std::exception& e) {
    TracerX t;
    t << "CSpace GC: collector thread stopped by an exception: " << e.what();
  } catch (...) {
    TracerX t;
    t << "CSpace GC: collector thread stopped by an unknown exception";
  }
  SetThreadCSpace(nullptr);
}

// Starts the space's collector thread when it is armed and not running or stopped. A thread
// that cannot be started is traced; the next request or period change tries again.
void StartCollectorLocked(CSpace* cs) NORV_REQUIRES(cs->gcMu_) {
  if (cs->gcThread_.joinable() || !cs->gcArmed_ || cs->stop_) return;
  try {
    cs->gcThread_ = std::thread(GcThreadMain, cs);
  } catch (const std::system_error& e) {
    TracerX t;
    t << "CSpace GC: the collector thread could not be started: " << e.what();
    return;
  }
  cs->gcThreadId_ = cs->gcThread_.get_id();
}

// One thread for the process ("CSpace GC start") that starts each armed space's collector
// thread when its first periodic collection is due, so that a space closed before then (a
// short session) never starts or joins one. Created with the first armed space and never
// stopped: it holds no space between two starts, and Disarm waits for a start under way, so
// a space is never touched after its StopGc.
//
// Lock order: a space's gcMu_, then mu_ (Arm); the thread takes gcMu_ only without mu_.
class CollectorStarter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static CollectorStarter& Get() {
    // Never destroyed: spaces may be stopped during static destruction.
    static CollectorStarter* const starter = new CollectorStarter;
    return *starter;
  }

  // Starts `cs`'s collector at `due`. Throws std::system_error when the starter's own thread
  // cannot be started (nothing is armed then).
  void Arm(CSpace* cs, TimePoint due) {
    MutexLock lk(mu_);
    if (!running_) {
      std::thread([this] { Run(); }).detach();
      running_ = true;
    }
    armed_[cs] = due;
    cv_.NotifyAll();
  }

  // After it returns, the starter does not touch `cs`.
  void Disarm(CSpace* cs) {
    MutexLock lk(mu_);
    armed_.erase(cs);
    while (starting_ == cs) cv_.Wait(lk);
  }

 private:
  void Run() {
    SetThreadName("CSpace GC start");
    MutexLock lk(mu_);
    for (;;) {
      if (armed_.empty()) {
        cv_.Wait(lk);
        continue;
      }
      auto first = armed_.begin();
      for (auto it = armed_.begin(); it != armed_.end(); ++it) {
        if (it->second < first->second) first = it;
      }
      // A copy: the entry may be erased while the thread waits.
      const TimePoint due = first->second;
      if (std::chrono::steady_clock::now() < due) {
        cv_.WaitUntil(lk, due);
        continue;
      }
      CSpace* cs = first->first;
      armed_.erase(first);
      starting_ = cs;
      lk.Unlock();
      {
        MutexLock g(cs->gcMu_);
        StartCollectorLocked(cs);
      }
      lk.Lock();
      starting_ = nullptr;
      cv_.NotifyAll();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::unordered_map<CSpace*, TimePoint> armed_ NORV_GUARDED_BY(mu_);
  CSpace* starting_ NORV_GUARDED_BY(mu_) = nullptr;  // its start is under way without mu_
  bool running_ NORV_GUARDED_BY(mu_) = false;
};
}  // namespace

CSpace* CreateCSpace(int tag, GCThreadFn gcThreadFn) {
  const uint32_t index = SpaceRegistry::Take();
  CSpace* cs;
  try {
    cs = new CSpace(tag, gcThreadFn, index);
  } catch (...) {
    SpaceRegistry::GiveBack(index);
    throw;
  }
  SpaceRegistry::Publish(index, cs);
  return cs;
}

int GetCSpaceTag(CSpace* cs) {
  CheckSpace(cs, "GetCSpaceTag");
  return cs->tag_;
}

void Destroy(CSpace* cs) {
  CheckSpace(cs, "Destroy");
  StopGc(cs);
  if (cs->HeldByThisThread()) {
    throw NorvSystemException("Destroy: the calling thread still holds the CSpace lock");
  }
  Lock(cs, CSLM_COLLECT);
  try {
    EvictDgNodesForCollection(cs, true);
    FreeAllObjects(cs);
  } catch (...) {
    Unlock(cs);
    throw;
  }
  cs->roots_.clear();
  Unlock(cs);
  // The thread that held the lock before may still be inside its Unlock (notifying waiters).
  while (cs->unlocking_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  if (tThreadCSpace == cs) tThreadCSpace = nullptr;
  // A thread looking for a cycle of waits may have reached this space through this thread's
  // wait for it above; it is freed once no such walk is under way.
  AwaitWaitChainWalks();
  // Every object that held the index was freed above (invariant (4)).
  SpaceRegistry::GiveBack(cs->index_);
  delete cs;
}

void SetMilliSecsPerGc(CSpace* cs, int64_t milliSecs) {
  CheckSpace(cs, "SetMilliSecsPerGc");
  MutexLock lk(cs->gcMu_);
  cs->msPerGc_ = milliSecs;
  cs->gcCv_.NotifyAll();
  // An armed collector waiting for its first period starts now and keeps the new one.
  StartCollectorLocked(cs);
}

void StartGc(CSpace* cs) {
  CheckSpace(cs, "StartGc");
  MutexLock lk(cs->gcMu_);
  if (cs->gcThread_.joinable() || (cs->gcArmed_ && !cs->stop_)) return;
  cs->stop_ = false;
  cs->gcArmed_ = true;
  cs->lastGc_ = std::chrono::steady_clock::now();
  // Without a period only a request starts the thread (RequestGc, or memory over budget).
  if (cs->requested_) {
    StartCollectorLocked(cs);
  } else if (cs->msPerGc_ > 0) {
    try {
      CollectorStarter::Get().Arm(cs, cs->lastGc_ + std::chrono::milliseconds(cs->msPerGc_));
    } catch (const std::system_error&) {
      cs->gcThread_ = std::thread(GcThreadMain, cs);  // throws when this fails too
      cs->gcThreadId_ = cs->gcThread_.get_id();
    }
  }
}

void StopGc(CSpace* cs) {
  CheckSpace(cs, "StopGc");
  std::thread thread;
  {
    MutexLock lk(cs->gcMu_);
    if (!cs->gcArmed_ && !cs->gcThread_.joinable()) return;
    if (cs->gcThread_.joinable() && cs->gcThreadId_ == std::this_thread::get_id()) {
      throw NorvSystemException("StopGc called on the space's own collector thread");
    }
    cs->gcArmed_ = false;
    cs->stop_ = true;
    cs->gcCv_.NotifyAll();
    thread = std::move(cs->gcThread_);
  }
  // A start that the starter has under way sees the space stopped (or started the thread,
  // joined below); afterwards the starter no longer holds the space.
  CollectorStarter::Get().Disarm(cs);
  if (!thread.joinable()) return;
  WakeLockWaiters(cs);
  thread.join();
  MutexLock lk(cs->gcMu_);
  cs->gcThreadId_ = std::thread::id();
}

void StopGcAndEvictAllDgsNodes(CSpace* cs) {
  StopGc(cs);
  ScopedCSpaceLock lock(cs, CSLM_COLLECT);
  EvictDgNodesForCollection(cs, true);
}

bool WaitForGarbageCollect(CSpace* cs) {
  CheckSpace(cs, "WaitForGarbageCollect");
  MutexLock lk(cs->gcMu_);
  for (;;) {
    if (cs->stop_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (cs->requested_) {
      cs->requested_ = false;
      cs->lastGc_ = now;
      return true;
    }
    if (cs->msPerGc_ > 0) {
      const auto due = cs->lastGc_ + std::chrono::milliseconds(cs->msPerGc_);
      if (now >= due) {
        cs->lastGc_ = now;
        return true;
      }
      cs->gcCv_.WaitUntil(lk, due);
    } else {
      cs->gcCv_.Wait(lk);
    }
  }
}

void RequestGc(CSpace* cs) {
  CheckSpace(cs, "RequestGc");
  MutexLock lk(cs->gcMu_);
  cs->requested_ = true;
  cs->gcCv_.NotifyAll();
  StartCollectorLocked(cs);
}

void SynchronousGc(CSpace* cs) {
  CheckSpace(cs, "SynchronousGc");
  bool onGcThread;
  {
    MutexLock lk(cs->gcMu_);
    onGcThread = cs->gcThreadId_ == std::this_thread::get_id();
  }
  if (!LockSpace(cs, CSLM_WRITE, onGcThread ? &cs->stop_ : nullptr)) return;
  try {
    EvictDgNodesForCollection(cs, false);
    RunCollection(cs);
  } catch (...) {
    Unlock(cs);
    throw;
  }
  Unlock(cs);
  cs->numGcs_.fetch_add(1);
  MutexLock lk(cs->gcMu_);
  cs->lastGc_ = std::chrono::steady_clock::now();
}

uint64_t GetNumGcs(CSpace* cs) {
  CheckSpace(cs, "GetNumGcs");
  return cs->numGcs_.load();
}

void TransferCSpace(CSpace* from, CSpace* to) {
  CheckSpace(from, "TransferCSpace");
  CheckSpace(to, "TransferCSpace");
  if (from == to) return;
  CSpace* both[2] = {from, to};
  LockMultipleCSpaces(both, 2, CSLM_WRITE);
  for (size_t i = 0; i < from->objects_.size(); ++i) {
    const ObjectTable::Entry entry = from->objects_.entry(i);  // entries hold in every space
    ObjSysState& s = SysState(ObjectTable::Decode(entry));
    s.spaceIndex.store(to->index_);
    s.gcState = 0;
    to->objects_.push_entry(entry);
  }
  from->objects_.clear();
  from->numObjects_ = 0;
  to->numObjects_ = to->objects_.size();
  for (auto& [key, root] : from->roots_) {
    auto [it, inserted] = to->roots_.try_emplace(key, root.first, 0);
    it->second.second += root.second;
  }
  from->roots_.clear();
  const int64_t bytes = from->evictableBytes_.exchange(0);
  TransferDgNodes(from, to);
  UnlockMultipleCSpaces(both, 2);
  AddEvictableBytes(to, bytes);
}

size_t GetNumObjects(CSpace* cs) {
  CheckSpace(cs, "GetNumObjects");
  return cs->numObjects_.load();
}

void** GetPtrSlotArray(CSpace* cs) {
  CheckSpace(cs, "GetPtrSlotArray");
  return cs->slots_;
}

void* GetPtrSlot(CSpace* cs, ptrdiff_t i) {
  CheckSpace(cs, "GetPtrSlot");
  CheckSlot(i);
  return cs->slots_[i];
}

void SetPtrSlot(CSpace* cs, ptrdiff_t i, void* value) {
  CheckSpace(cs, "SetPtrSlot");
  CheckSlot(i);
  cs->slots_[i] = value;
}

CSpace* GetAssociatedCSpace(ptr<const IObject> object) {
  if (!object) return nullptr;
  return SpaceRegistry::Find(SysState(object).spaceIndex.load());
}

void* GetAssociatedPtrSlot(ptr<const IObject> object, ptrdiff_t i) {
  CheckSlot(i);
  CSpace* const cs = GetAssociatedCSpace(object);
  return cs != nullptr ? cs->slots_[i] : nullptr;
}

CSpace* GetThreadCSpace() { return tThreadCSpace; }
void SetThreadCSpace(CSpace* cs) { tThreadCSpace = cs; }

void RegisterGcObject(ptr<IObject> object) {
  CSpace* cs = tThreadCSpace;
  if (cs == nullptr) throw NorvSystemException("RegisterGcObject: the thread has no CSpace");
  RegisterGcObject(cs, object);
}

void RegisterGcObject(CSpace* cs, ptr<IObject> object) {
  CheckSpace(cs, "RegisterGcObject");
  if (!object) throw NorvSystemException("RegisterGcObject: null object");
  ObjSysState& s = SysState(object);
  ScopedCSpaceLock lock(cs, CSLM_WRITE);
  // Everything that can fail comes before the object is marked registered: an object refused
  // here stays unregistered, not registered with a space that does not hold it.
  const ObjectTable::Entry entry = cs->objects_.Encode(object);
  cs->objects_.reserve_one();
  uint32_t expected = 0;
  if (!s.spaceIndex.compare_exchange_strong(expected, cs->index_)) {
    throw NorvSystemException("RegisterGcObject: the object is already registered");
  }
  s.gcState = 0;
  cs->objects_.push_entry(entry);
  cs->numObjects_.store(cs->objects_.size(), std::memory_order_relaxed);
  AddEvictableBytes(cs, s.evictableSize);
}

void AddGcRoot(CSpace* cs, ptr<IObject> object) {
  CheckSpace(cs, "AddGcRoot");
  if (!object) throw NorvSystemException("AddGcRoot: null object");
  ScopedCSpaceLock lock(cs, CSLM_WRITE);
  auto [it, inserted] = cs->roots_.try_emplace(object.object(), object, 0);
  ++it->second.second;
}

void AddGcRoot(ptr<IObject> object) {
  CSpace* cs = GetAssociatedCSpace(object);
  if (cs == nullptr) throw NorvSystemException("AddGcRoot: the object has no CSpace");
  AddGcRoot(cs, object);
}

void RemoveGcRoot(CSpace* cs, ptr<IObject> object) {
  CheckSpace(cs, "RemoveGcRoot");
  ScopedCSpaceLock lock(cs, CSLM_WRITE);
  auto it = cs->roots_.find(object.object());
  if (it == cs->roots_.end()) throw NorvSystemException("RemoveGcRoot: the object is not a root");
  if (--it->second.second == 0) cs->roots_.erase(it);
}

void RemoveGcRoot(ptr<IObject> object) {
  CSpace* cs = GetAssociatedCSpace(object);
  if (cs == nullptr) throw NorvSystemException("RemoveGcRoot: the object has no CSpace");
  RemoveGcRoot(cs, object);
}

void SetTouched(ptr<IObject> object) {
  if (!object) return;
  std::atomic<uint32_t>& flags = SysState(object).flags;
  if ((flags.load(std::memory_order_relaxed) & kObjFlagTouched) == 0) {
    flags.fetch_or(kObjFlagTouched, std::memory_order_relaxed);
  }
}

void SetEvictableObjectSizeInBytes(ptr<const IObject> object, int64_t bytes) {
  if (!object) throw NorvSystemException("SetEvictableObjectSizeInBytes: null object");
  if (bytes < 0) throw NorvSystemException("SetEvictableObjectSizeInBytes: negative size");
  ObjSysState& s = SysState(object);
  const auto size = static_cast<int32_t>(std::min<int64_t>(bytes, INT32_MAX));
  const int64_t delta = int64_t{size} - s.evictableSize;
  s.evictableSize = size;
  if (CSpace* cs = SpaceRegistry::Find(s.spaceIndex.load())) AddEvictableBytes(cs, delta);
}

EvictableSizeBatch::EvictableSizeBatch(CSpace* cs)
    : cs_(cs), index_(cs != nullptr ? cs->index_ : 0) {
  CheckSpace(cs, "EvictableSizeBatch");
}

EvictableSizeBatch::~EvictableSizeBatch() {
  try {
    Flush();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the total stands; only the request failed
  }
}

void EvictableSizeBatch::Set(ptr<const IObject> object, int64_t bytes) {
  if (!object || bytes < 0) {
    SetEvictableObjectSizeInBytes(object, bytes);  // refuses them
    return;
  }
  ObjSysState& s = SysState(object);
  if (s.spaceIndex.load() != index_) {
    SetEvictableObjectSizeInBytes(object, bytes);  // another space's, or none: counted at once
    return;
  }
  const auto size = static_cast<int32_t>(std::min<int64_t>(bytes, INT32_MAX));
  delta_ += int64_t{size} - s.evictableSize;
  s.evictableSize = size;
}

void EvictableSizeBatch::Flush() {
  const int64_t delta = delta_;
  delta_ = 0;
  AddEvictableBytes(cs_, delta);
}

void SetMemoryBudgetInBytes(CSpace* cs, int64_t bytes) {
  CheckSpace(cs, "SetMemoryBudgetInBytes");
  if (bytes < 0) throw NorvSystemException("SetMemoryBudgetInBytes: negative budget");
  const int64_t old = cs->budget_.exchange(bytes);
  if (bytes < old && cs->evictableBytes_.load() > bytes) RequestGc(cs);
}

int64_t GetMemoryBudgetInBytes(CSpace* cs) {
  CheckSpace(cs, "GetMemoryBudgetInBytes");
  return cs->budget_.load();
}

int64_t GetEvictableBytes(CSpace* cs) {
  CheckSpace(cs, "GetEvictableBytes");
  return cs->evictableBytes_.load();
}

PersistableCollectHook SetPersistableCollectHook(PersistableCollectHook hook) {
  return gPersistableCollectHook.exchange(hook);
}

PersistableCollectHook GetPersistableCollectHook() { return gPersistableCollectHook.load(); }

}  // namespace norv
