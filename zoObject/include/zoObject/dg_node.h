#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "zoObject/iobject.h"
#include "zoUtils/export.h"
#include "zoUtils/xstring.h"
#include "zoUtils/xvector.h"

namespace norv {

class CSpace;
class DGComputation;

// A node of the dependency graph: something a computation (DGComputation) can depend on.
// A node belongs to a space (the thread's current one at construction, or the one given). The
// space's collector evicts a node that was offered with TryEvict, or that nobody depends on and
// nobody has read (ReadBarrier) since the previous collection; StopGcAndEvictAllDgsNodes and
// Destroy evict all of a space's nodes. Evicting a node invalidates every computation that
// depends on it (their callbacks run), removes it from its space and then calls OnEvict, the
// last thing the runtime does with the node: OnEvict may destroy it.
//
// Thread-safety: ReadBarrier, OnChange, TryEvict and eviction run under the lock of the node's
// space. A node that has not been evicted must be destroyed under that lock too; an evicted node
// may be destroyed by any thread. The graph's links are guarded by a mutex of the runtime, so
// the space lock is the only lock callers need.
class NORV_API DGBaseNode {
 public:
  // Requires: `cs`, or the thread's current space when `cs` is null, is not null (otherwise
  // NorvSystemException).
  explicit DGBaseNode(CSpace* cs = nullptr);
  virtual ~DGBaseNode();
  DGBaseNode(const DGBaseNode&) = delete;
  DGBaseNode& operator=(const DGBaseNode&) = delete;

  // Bytes the node stands for (diagnostics and GetDgNodeBytes).
  virtual int64_t ByteSize() const;
  // Called once when the runtime evicts the node, after its dependents were invalidated.
  virtual void OnEvict();
  virtual xstring Name() const;
  // Hands the object that contains the node to the visitor: the collector keeps that object
  // alive while the node is registered. The default contains nothing.
  virtual void VisitContainingObject(IObjectVisitor& visitor);

  // Offers the node for eviction: with `now`, evicts it on this thread at once (the caller
  // holds the space lock); otherwise at the space's next collection, which it requests.
  void TryEvict(bool now);

  CSpace* GetCSpace() const;
  bool IsEvicted() const;
  size_t NumDependents() const;

 protected:
  // Invalidates every dependent computation and runs their callbacks (outside the graph mutex).
  void InvalidateDependents();
  // Records that the computation running on this thread, if any, depends on this node.
  void RecordRead();

 private:
  friend class DGComputation;
  friend struct DgGraph;

  CSpace* cs_;                          // guarded by the graph mutex
  xvector<DGComputation*> dependents_;  // guarded by the graph mutex
  bool evicted_ = false;                // guarded by the graph mutex
  bool offered_ = false;                // guarded by the graph mutex
  bool readSinceGc_ = true;             // guarded by the graph mutex
  bool pendingEvict_ = false;           // guarded by the graph mutex
};

// A node whose answer comes from outside the graph (e.g. the store, for a pending load).
class NORV_API DGIndepNode : public DGBaseNode {
 public:
  explicit DGIndepNode(CSpace* cs = nullptr) : DGBaseNode(cs) {}
  ~DGIndepNode() override;
  // The computation running on this thread depends on this node from now on.
  void ReadBarrier() { RecordRead(); }
  // The node's answer changed: every dependent computation is invalidated.
  void OnChange() { InvalidateDependents(); }
};

// A computation that records the nodes it reads. Run() runs the body with this computation
// current on the thread (computations nest), replacing the previous dependencies. When a node it
// depends on changes or is evicted, the computation becomes invalid, loses all its dependencies
// and its callback runs on the thread that invalidated it; RunIfInvalid runs it again.
// Thread-safety: one thread at a time, under the locks of the spaces of its nodes; it must not
// be destroyed while another thread may invalidate it.
class NORV_API DGComputation {
 public:
  explicit DGComputation(std::function<void()> body, std::function<void()> onInvalidate = {});
  ~DGComputation();
  DGComputation(const DGComputation&) = delete;
  DGComputation& operator=(const DGComputation&) = delete;

  void Run();
  // Runs the body when the computation has never run or is invalid; true when it ran.
  bool RunIfInvalid();
  bool IsValid() const;
  size_t NumDependencies() const;
  uint64_t GetRunCount() const { return runCount_; }
  // The computation running on this thread, or null.
  static DGComputation* Current();

 private:
  friend class DGBaseNode;
  friend struct DgGraph;

  const std::function<void()> body_;
  const std::function<void()> onInvalidate_;
  uint64_t runCount_ = 0;              // touched by the running thread only
  xvector<DGBaseNode*> dependencies_;  // guarded by the graph mutex
  bool valid_ = false;                 // guarded by the graph mutex
};

// Data-source nodes: nodes that the runtime keeps for data addresses (e.g. fields). Each takes
// the space lock of the thread's current space (held by the caller).
// The running computation, if any, depends on the data at `address` (a node is created for it
// in the thread's current space). Without a running computation it does nothing.
NORV_API void DataSourceReadBarrier(const void* address);
// The data at `address` changed: its dependents are invalidated. No node: nothing.
NORV_API void DataSourceChanged(const void* address);
// Evicts the node of `address` (its dependents are invalidated and it is freed). No node:
// nothing.
NORV_API void DataSourceEvict(const void* address);

// Diagnostics: the number of registered nodes of the space and the sum of their ByteSize.
// Requires (GetDgNodeBytes): the caller holds the space lock.
NORV_API size_t GetNumDgNodes(CSpace* cs);
NORV_API int64_t GetDgNodeBytes(CSpace* cs);

}  // namespace norv
