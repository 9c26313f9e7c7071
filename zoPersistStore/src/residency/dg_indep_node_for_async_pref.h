#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_lss.h"
#include "zoPersistStore/outside/zo_object.h"

namespace norv {

class IAsyncBindRequestHandler;
class ROT;

// One asynchronous bind in progress: the dependency-graph node that computations asking for
// the OID depend on, and the resident object table's pending entry for the OID.
//
// Counted: one count for the table entry and the graph (dropped when the runtime evicts the
// node), one for the job on the store's threads (dropped by the update thread when the job has
// run). The node is freed when both are gone; the table's node users count it while it lives.
//
// Flow: AsyncBind creates it and queues it for loading; the load thread reads and builds the
// object without a space lock (AsyncLoad) and hands it over (`loaded`, `loadedObject`) under
// the table's mutex for the OID, then queues the node for the update thread, which installs the
// object under the space lock (UpdateRot) and tells the dependents. A synchronous binder that
// meets the pending entry waits for the load instead and installs the object itself.
//
// Thread-safety: `state_`, `handlerPending_`, `answeredBy_` and the table entry are used under
// the space lock; `waiter_`, `loaded_`, `loadFailed_`, `loadError_` and `loadedObject_` under the
// table's mutex for the OID;
// `abandoned_` from any thread. The last count is dropped under the space lock (eviction, or
// the update thread), so the node is always freed under it.
class NORV_API DGIndepNodeForAsyncPref : public DGIndepNode {
 public:
  // kLoadFailed: the store could not read or build the object (a damaged record, an I/O error,
  // a class that cannot be created); the dependents were told, and binds of the OID report the
  // store's exception until the node is evicted (a later bind then tries the store again).
  enum State : std::int32_t {
    kPending = 0,
    kBound = 1,
    kDoesNotExist = 2,
    kEvicted = 3,
    kLoadFailed = 4
  };

  // Under the space lock of the table's PSpace; counts the node and its job in `rot`.
  DGIndepNodeForAsyncPref(ROT& rot, OID oid);

  std::int64_t ByteSize() const override { return 4; }
  // By the runtime, under the space lock: abandons the load, installs an object already loaded,
  // erases a pending entry that still names this node, and drops the graph's count.
  void OnEvict() override;
  xstring Name() const override;
  // The installed object, while the node is registered: it outlives the collection that would
  // otherwise free it before the dependents that asked for it ran again.
  void VisitContainingObject(IObjectVisitor& visitor) override;

  OID GetOid() const { return oid_; }
  State GetState() const { return state_; }
  // Under the space lock, in state kLoadFailed: throws what the store threw for the load.
  [[noreturn]] void RethrowLoadError() const;

  // Load thread: reads and builds the object unless abandoned, then queues the update job.
  void AsyncLoad();
  // Update thread: installs the loaded object under the space lock (or, when the load failed,
  // settles the node on kLoadFailed and tells the dependents) and drops the job's count.
  void AsyncUpdateRot();
  // Under the space lock, once the object is loaded: installs it (state bound, entry resident,
  // dependents told), or asks the PSpace's bind request handler when the store has
  // none, or settles on does-not-exist (dependents are told). Acts only while pending and not
  // waiting for the handler.
  void UpdateRot();
  // Under the space lock: the object arrived by other means (the table's AddResidentObject
  // replaces the entry); abandons the load and tells the dependents.
  void SetObject(ptr<IPersistable> p);
  // Under the space lock, for a synchronous binder that met the pending entry: waits until the
  // load thread has finished, then installs the object. The resident object, or null when the
  // object does not exist (or waits for the handler). When the load failed, the OID is loaded
  // synchronously, so that the binder gets the store's exception.
  ptr<IPersistable> WaitAndInstall();

 private:
  friend class ROT;
  ~DGIndepNodeForAsyncPref() override;
  // Builds the object from the element's bytes into `out`, unregistered; false (and nothing
  // built) when the node was abandoned meanwhile.
  bool AsyncDeserialise(ptr<IPersistable>& out);
  // Under the OID mutex: records the result (`error`: the load's exception, when it failed) and
  // wakes a waiting binder.
  void HandleAsyncLoad(ptr<IPersistable> object, std::exception_ptr error);
  // Registers `p` in the PSpace's space, makes it the OID's resident object, then Bind.
  void Install(ptr<IPersistable> p);
  // State bound with `p`; dependents are told at once.
  void Bind(ptr<IPersistable> p);
  // Under the space lock: tells `answeredBy_` EndAsyncBindRequest (a failure is traced) and
  // forgets it.
  void EndRequest();
  void DecRef();

  ROT* const rot_;
  const OID oid_;
  std::atomic<std::int32_t> refCount_{2};
  IContiguousSerialElement* element_ = nullptr;  // load thread only
  const void* buffer_ = nullptr;                 // load thread only
  std::int64_t bufferSize_ = 0;                  // load thread only
  bool handlerPending_ = false;
  // The handler that answered Pending, to be told EndAsyncBindRequest once: when the node goes,
  // or, when it is replaced first, by ROT::SetAsyncBindRequestHandler (null from then on).
  IAsyncBindRequestHandler* answeredBy_ = nullptr;
  std::atomic<bool> abandoned_{false};
  State state_ = kPending;
  bool waiter_ = false;
  bool loaded_ = false;
  bool loadFailed_ = false;
  std::exception_ptr loadError_;  // set with loadFailed_
  ptr<IPersistable> loadedObject_;
  ptr<IPersistable> installed_;  // under the space lock; cleared at eviction
  // The table's list of live nodes, under the space lock.
  DGIndepNodeForAsyncPref* prevInRot_ = nullptr;
  DGIndepNodeForAsyncPref* nextInRot_ = nullptr;
};

}  // namespace norv
