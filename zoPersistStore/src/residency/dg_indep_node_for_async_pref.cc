#include "residency/dg_indep_node_for_async_pref.h"

#include <exception>

#include "residency/async_job_queue.h"
#include "residency/rot.h"
#include "zoPersistStore/residency/async_bind.h"
#include "store/pspace_host.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

DGIndepNodeForAsyncPref::DGIndepNodeForAsyncPref(ROT& rot, OID oid)
    : DGIndepNode(rot.cspace_), rot_(&rot), oid_(oid) {
  ++rot.nodeUsers_;
  ++rot.jobUsers_;
  nextInRot_ = rot.nodes_;
  if (nextInRot_ != nullptr) nextInRot_->prevInRot_ = this;
  rot.nodes_ = this;
}

DGIndepNodeForAsyncPref::~DGIndepNodeForAsyncPref() {
  // Loaded but never installed: not registered with any space.
  if (loadedObject_) loadedObject_.table()->Destroy(loadedObject_.object());
  if (answeredBy_ != nullptr) {
    PSpace& ps = rot_->pspace_;
    try {
      DeclareThreadPSpace context(&ps);
      CSpaceLock lock(rot_->cspace_, CSLM_WRITE);  // re-entrant: held on every path here
      EndRequest();
    } catch (const std::exception& e) {
      TracerX trace;
      trace << "DGIndepNodeForAsyncPref: EndAsyncBindRequest failed: " << e.what() << "\n";
    }
  }
  if (element_ != nullptr) {
    try {
      element_->Close();
    } catch (...) {
    }
  }
  (prevInRot_ != nullptr ? prevInRot_->nextInRot_ : rot_->nodes_) = nextInRot_;
  if (nextInRot_ != nullptr) nextInRot_->prevInRot_ = prevInRot_;
  --rot_->nodeUsers_;  // last use of the table: its Close may return now
}

void DGIndepNodeForAsyncPref::EndRequest() {
  IAsyncBindRequestHandler* const handler = answeredBy_;
  answeredBy_ = nullptr;
  try {
    handler->EndAsyncBindRequest(oid_);
  } catch (const std::exception& e) {
    TracerX trace;
    trace << "DGIndepNodeForAsyncPref: EndAsyncBindRequest failed: " << e.what() << "\n";
  }
}

xstring DGIndepNodeForAsyncPref::Name() const {
  StringStream os;
  os << "DGIndepNodeForAsyncPref:oid=" << oid_;
  return os.str();
}

void DGIndepNodeForAsyncPref::DecRef() {
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void DGIndepNodeForAsyncPref::OnEvict() {
  abandoned_.store(true, std::memory_order_relaxed);
  // An object loaded but not installed yet is dropped with the node: nothing asks for it.
  if (state_ == kPending || state_ == kDoesNotExist || state_ == kLoadFailed) {
    rot_->ErasePendingEntry(oid_, this);
  }
  state_ = kEvicted;
  installed_ = nullptr;
  DecRef();
}

void DGIndepNodeForAsyncPref::AsyncLoad() {
  PSpace& ps = rot_->pspace_;
  {
    DeclareThreadPSpace context(&ps);  // no lock: the object is built unregistered
    if (!abandoned_.load(std::memory_order_relaxed)) {
      ptr<IPersistable> object;
      std::exception_ptr error;
      bool abandonedMeanwhile = false;
      try {
        element_ = rot_->host_.Lss()->OpenSerialElement(oid_.AsSeid());
        if (element_ != nullptr) {
          const auto [data, size] = element_->GetBuffer();
          buffer_ = data;
          bufferSize_ = size;
          abandonedMeanwhile = !AsyncDeserialise(object);
        }
      } catch (const std::exception& e) {
        // A damaged or unreadable record: the bind settles on the failure, and binds of the
        // OID report it (a synchronous one reads the record again).
        error = std::current_exception();
        TracerX trace;
        trace << "AsyncJobQueue: loading " << oid_ << " failed: " << e.what() << "\n";
      } catch (...) {
        error = std::current_exception();
        TracerX trace;
        trace << "AsyncJobQueue: loading " << oid_ << " failed\n";
      }
      if (element_ != nullptr) {
        IContiguousSerialElement* e = element_;
        element_ = nullptr;
        try {
          e->Close();
        } catch (...) {
        }
      }
      if (abandonedMeanwhile) {
        if (object) object.table()->Destroy(object.object());
      } else {
        HandleAsyncLoad(object, error);
      }
    }
  }
  // The job's count passes on: the update thread drops it under the space lock.
  rot_->host_.QueueBindInstall(this);
}

bool DGIndepNodeForAsyncPref::AsyncDeserialise(ptr<IPersistable>& out) {
  if (abandoned_.load(std::memory_order_relaxed)) return false;
  const auto* first = static_cast<const std::uint8_t*>(buffer_);
  InputArchive begin(first, static_cast<std::size_t>(bufferSize_));
  InputArchive end(first, static_cast<std::size_t>(bufferSize_));
  end.SetPosition(first + bufferSize_);
  rot_->host_.DeserialiseObject(begin, end, out, oid_, false);
  return true;
}

void DGIndepNodeForAsyncPref::HandleAsyncLoad(ptr<IPersistable> object, std::exception_ptr error) {
  bool waiter = false;
  {
    MutexLock lock(rot_->GetMutexForOid(oid_));
    loadedObject_ = object;
    loaded_ = true;
    loadFailed_ = error != nullptr;
    loadError_ = error;
    waiter = waiter_;
  }
  if (waiter) rot_->loadDone_.Signal();
}

void DGIndepNodeForAsyncPref::AsyncUpdateRot() {
  ROT& rot = *rot_;
  PSpace& ps = rot.pspace_;
  std::exception_ptr failure;
  {
    DeclareThreadPSpace context(&ps);
    CSpaceLock lock(rot_->cspace_, CSLM_WRITE);
    bool ready = false;
    bool failed = false;
    {
      MutexLock guard(rot.GetMutexForOid(oid_));
      ready = loaded_ && !loadFailed_;
      failed = loaded_ && loadFailed_;
    }
    try {
      if (!abandoned_.load(std::memory_order_relaxed)) {
        if (ready) {
          UpdateRot();
        } else if (failed && state_ == kPending && !handlerPending_) {
          // The waiters learn of the failure now instead of waiting for good.
          state_ = kLoadFailed;
          OnChange();
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    DecRef();
  }
  --rot.jobUsers_;  // last use of the table by this job
  if (failure) std::rethrow_exception(failure);
}

void DGIndepNodeForAsyncPref::UpdateRot() {
  if (state_ != kPending || handlerPending_) return;
  ptr<IPersistable> object;
  {
    MutexLock lock(rot_->GetMutexForOid(oid_));
    object = loadedObject_;
    loadedObject_ = nullptr;
  }
  if (!object) {
    IAsyncBindRequestHandler* handler = rot_->handler_;
    MAsyncBind answer;
    if (handler != nullptr) answer = handler->BeginAsyncBindRequest(oid_);
    if (handler != nullptr && answer.result == Bound && answer.po) {
      object = answer.po;
      PersistObjState& state = object.table()->GetPersistObjState(object.object());
      if (state.oid == 0) state.oid = oid_.GetValue();
      if (state.oid != oid_.GetValue()) {
        // An object that carries another OID cannot stand for this one: the table would hold
        // it under a key it does not carry, and its writes would go to its own OID.
        TracerX t;
        t << "Asynchronous bind of " << oid_ << ": the request handler gave an object of OID "
          << OID::FromValue(state.oid) << "; taken as not existing\n";
        object.table()->Destroy(object.object());
        state_ = kDoesNotExist;
        OnChange();
        return;
      }
    } else if (handler != nullptr && answer.result == Pending) {
      handlerPending_ = true;
      answeredBy_ = handler;
      return;
    } else {
      state_ = kDoesNotExist;
      OnChange();
      return;
    }
  }
  Install(object);
}

void DGIndepNodeForAsyncPref::Install(ptr<IPersistable> p) {
  if (!rot_->HoldsPendingEntry(oid_, this)) {
    // The entry went meanwhile: installing would make a second object for the OID.
    p.table()->Destroy(p.object());
    state_ = kDoesNotExist;
    OnChange();
    return;
  }
  RegisterGcObject(rot_->cspace_, p);
  rot_->ReplacePendingEntry(oid_, this, p);
  Bind(p);
}

void DGIndepNodeForAsyncPref::Bind(ptr<IPersistable> p) {
  state_ = kBound;
  installed_ = p;
  // Dependents run again now and find the object resident; the node keeps it alive until the
  // collector evicts the node, which takes two collections once nothing reads it.
  OnChange();
}

void DGIndepNodeForAsyncPref::VisitContainingObject(IObjectVisitor& visitor) {
  if (installed_) visitor.VisitObject(installed_);
}

void DGIndepNodeForAsyncPref::SetObject(ptr<IPersistable> p) {
  abandoned_.store(true, std::memory_order_relaxed);
  Bind(p);
}

void DGIndepNodeForAsyncPref::RethrowLoadError() const {
  std::exception_ptr error;
  {
    MutexLock lock(rot_->GetMutexForOid(oid_));
    error = loadError_;
  }
  if (error) std::rethrow_exception(error);
  throw NorvSystemException("Asynchronous load failed");
}

ptr<IPersistable> DGIndepNodeForAsyncPref::WaitAndInstall() {
  Mutex& mutex = rot_->GetMutexForOid(oid_);
  bool loaded = false;
  {
    MutexLock lock(mutex);
    loaded = loaded_;
    if (!loaded) {
      rot_->loadDone_.Reset();
      waiter_ = true;
    }
  }
  // The load thread takes no space lock, so waiting here with the lock held cannot block it.
  if (!loaded) rot_->loadDone_.Wait();
  bool failed = false;
  {
    MutexLock lock(mutex);
    waiter_ = false;
    failed = loadFailed_;
  }
  if (failed && (state_ == kPending || state_ == kLoadFailed) && !handlerPending_) {
    const ptr<IPersistable> p = rot_->SyncLoadObject(oid_, rot_->cspace_);
    if (!p) {
      state_ = kDoesNotExist;
      OnChange();
      return nullptr;
    }
    rot_->ReplacePendingEntry(oid_, this, p);
    SetObject(p);
    return p;
  }
  UpdateRot();
  return rot_->FindResidentObject(oid_);
}

}  // namespace norv
