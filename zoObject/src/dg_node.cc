#include "zoObject/dg_node.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "cspace_internal.h"
#include "zoUtils/norv_system_exception.h"

namespace norv {

namespace {
// Guards every node's and computation's links, every space's node set and the data-source map.
// Never held while user code (callbacks, OnEvict, bodies) runs.
std::mutex gGraphMu;
NORV_HOT_TLS thread_local DGComputation* tCurrentComputation = nullptr;

template <class T>
void EraseOne(xvector<T*>& v, T* x) {
  auto it = std::find(v.begin(), v.end(), x);
  if (it != v.end()) {
    *it = v.back();
    v.pop_back();
  }
}

// A node the runtime keeps for a data address; freed when evicted.
class DataSourceNode final : public DGIndepNode {
 public:
  DataSourceNode(CSpace* cs, const void* address) : DGIndepNode(cs), address_(address) {}
  int64_t ByteSize() const override { return sizeof(*this); }
  xstring Name() const override { return "DataSourceNode"; }
  void OnEvict() override;

 private:
  const void* const address_;
};

std::unordered_map<const void*, DataSourceNode*> gDataSources;  // guarded by gGraphMu

void DataSourceNode::OnEvict() {
  {
    std::lock_guard<std::mutex> lk(gGraphMu);
    auto it = gDataSources.find(address_);
    if (it != gDataSources.end() && it->second == this) gDataSources.erase(it);
  }
  delete this;
}
}  // namespace

// The graph operations that need both classes' private members.
struct DgGraph {
  // Drops every link of `c` and marks it invalid; the caller runs its callback later.
  static void InvalidateLocked(DGComputation* c) {
    for (DGBaseNode* n : c->dependencies_) EraseOne(n->dependents_, c);
    c->dependencies_.clear();
    c->valid_ = false;
  }

  static void RunCallbacks(const xvector<DGComputation*>& invalidated) {
    for (DGComputation* c : invalidated) {
      if (c->onInvalidate_) c->onInvalidate_();
    }
  }

  // Takes the node's dependents, invalidating them. Requires gGraphMu.
  static xvector<DGComputation*> TakeDependentsLocked(DGBaseNode* n) {
    xvector<DGComputation*> deps;
    deps.swap(n->dependents_);
    for (DGComputation* c : deps) InvalidateLocked(c);
    return deps;
  }

  // Evicts a node that is registered in `cs` (checked under the mutex by address, so a node
  // destroyed meanwhile is never touched).
  // With `requirePending`, only a node that the collector chose (pendingEvict_) is evicted: a
  // new node at the address of a destroyed victim is left alone.
  static void Evict(CSpace* cs, DGBaseNode* n, bool requirePending = false) {
    xvector<DGComputation*> invalidated;
    {
      std::lock_guard<std::mutex> lk(gGraphMu);
      auto it = cs->dgNodes_.find(n);
      if (it == cs->dgNodes_.end() || (requirePending && !n->pendingEvict_)) return;
      cs->dgNodes_.erase(it);
      n->evicted_ = true;
      n->pendingEvict_ = false;
      invalidated = TakeDependentsLocked(n);
    }
    n->OnEvict();  // may destroy n
    RunCallbacks(invalidated);
  }

  static void EvictForCollection(CSpace* cs, bool all);
  static void Transfer(CSpace* from, CSpace* to);
};

// ---- DGBaseNode

DGBaseNode::DGBaseNode(CSpace* cs) : cs_(cs ? cs : GetThreadCSpace()) {
  if (cs_ == nullptr) throw NorvSystemException("DGBaseNode: the thread has no CSpace");
  std::lock_guard<std::mutex> lk(gGraphMu);
  cs_->dgNodes_.insert(this);
}

DGBaseNode::~DGBaseNode() {
  std::lock_guard<std::mutex> lk(gGraphMu);
  if (!evicted_) {
    cs_->dgNodes_.erase(this);
    // Dependents lose this node; they stay valid but can no longer hear of its changes, so
    // they are invalidated (their callbacks are not run from a destructor).
    for (DGComputation* c : dependents_) DgGraph::InvalidateLocked(c);
  }
}

int64_t DGBaseNode::ByteSize() const { return sizeof(*this); }
void DGBaseNode::OnEvict() {}
xstring DGBaseNode::Name() const { return "DGBaseNode"; }
void DGBaseNode::VisitContainingObject(IObjectVisitor&) {}

void DGBaseNode::TryEvict(bool now) {
  CSpace* cs;
  {
    std::lock_guard<std::mutex> lk(gGraphMu);
    if (evicted_) return;
    offered_ = true;
    cs = cs_;
  }
  if (now) {
    DgGraph::Evict(cs, this);
  } else {
    RequestGc(cs);
  }
}

CSpace* DGBaseNode::GetCSpace() const {
  std::lock_guard<std::mutex> lk(gGraphMu);
  return cs_;
}

bool DGBaseNode::IsEvicted() const {
  std::lock_guard<std::mutex> lk(gGraphMu);
  return evicted_;
}

size_t DGBaseNode::NumDependents() const {
  std::lock_guard<std::mutex> lk(gGraphMu);
  return dependents_.size();
}

void DGBaseNode::InvalidateDependents() {
  xvector<DGComputation*> invalidated;
  {
    std::lock_guard<std::mutex> lk(gGraphMu);
    invalidated = DgGraph::TakeDependentsLocked(this);
  }
  DgGraph::RunCallbacks(invalidated);
}

void DGBaseNode::RecordRead() {
  DGComputation* c = tCurrentComputation;
  std::lock_guard<std::mutex> lk(gGraphMu);
  readSinceGc_ = true;
  if (c == nullptr || evicted_) return;
  if (std::find(dependents_.begin(), dependents_.end(), c) != dependents_.end()) return;
  dependents_.push_back(c);
  c->dependencies_.push_back(this);
}

DGIndepNode::~DGIndepNode() = default;

// ---- DGComputation

DGComputation::DGComputation(std::function<void()> body, std::function<void()> onInvalidate)
    : body_(std::move(body)), onInvalidate_(std::move(onInvalidate)) {}

DGComputation::~DGComputation() {
  std::lock_guard<std::mutex> lk(gGraphMu);
  DgGraph::InvalidateLocked(this);
}

void DGComputation::Run() {
  {
    std::lock_guard<std::mutex> lk(gGraphMu);
    DgGraph::InvalidateLocked(this);
    valid_ = true;
  }
  DGComputation* outer = tCurrentComputation;
  tCurrentComputation = this;
  ++runCount_;
  try {
    if (body_) body_();
  } catch (...) {
    tCurrentComputation = outer;
    throw;
  }
  tCurrentComputation = outer;
}

bool DGComputation::RunIfInvalid() {
  if (runCount_ > 0 && IsValid()) return false;
  Run();
  return true;
}

bool DGComputation::IsValid() const {
  std::lock_guard<std::mutex> lk(gGraphMu);
  return valid_;
}

size_t DGComputation::NumDependencies() const {
  std::lock_guard<std::mutex> lk(gGraphMu);
  return dependencies_.size();
}

DGComputation* DGComputation::Current() { return tCurrentComputation; }

// ---- Data sources

void DataSourceReadBarrier(const void* address) {
  if (tCurrentComputation == nullptr) return;
  DataSourceNode* node = nullptr;
  {
    std::lock_guard<std::mutex> lk(gGraphMu);
    auto it = gDataSources.find(address);
    if (it != gDataSources.end()) node = it->second;
  }
  if (node == nullptr) {
    node = new DataSourceNode(nullptr, address);
    std::lock_guard<std::mutex> lk(gGraphMu);
    gDataSources[address] = node;
  }
  node->ReadBarrier();
}

void DataSourceChanged(const void* address) {
  DataSourceNode* node = nullptr;
  {
    std::lock_guard<std::mutex> lk(gGraphMu);
    auto it = gDataSources.find(address);
    if (it == gDataSources.end()) return;
    node = it->second;
  }
  node->OnChange();
}

void DataSourceEvict(const void* address) {
  DataSourceNode* node = nullptr;
  {
    std::lock_guard<std::mutex> lk(gGraphMu);
    auto it = gDataSources.find(address);
    if (it == gDataSources.end()) return;
    node = it->second;
  }
  node->TryEvict(true);
}

size_t GetNumDgNodes(CSpace* cs) {
  CheckSpace(cs, "GetNumDgNodes");
  std::lock_guard<std::mutex> lk(gGraphMu);
  return cs->dgNodes_.size();
}

int64_t GetDgNodeBytes(CSpace* cs) {
  CheckSpace(cs, "GetDgNodeBytes");
  xvector<DGBaseNode*> nodes;
  {
    std::lock_guard<std::mutex> lk(gGraphMu);
    nodes.assign(cs->dgNodes_.begin(), cs->dgNodes_.end());
  }
  int64_t bytes = 0;  // the caller holds the space lock, so the nodes stay
  for (DGBaseNode* n : nodes) bytes += n->ByteSize();
  return bytes;
}

// ---- The collector's side

void EvictDgNodesForCollection(CSpace* cs, bool all) { DgGraph::EvictForCollection(cs, all); }

void DgGraph::EvictForCollection(CSpace* cs, bool all) {
  xvector<DGBaseNode*> victims;
  {
    std::lock_guard<std::mutex> lk(gGraphMu);
    for (DGBaseNode* n : cs->dgNodes_) {
      if (all || n->offered_ || (n->dependents_.empty() && !n->readSinceGc_)) {
        n->pendingEvict_ = true;
        victims.push_back(n);
      } else {
        n->readSinceGc_ = false;
      }
    }
  }
  for (DGBaseNode* n : victims) DgGraph::Evict(cs, n, true);
  if (all) {
    // OnEvict may have created nodes; evict until none is left.
    for (;;) {
      DGBaseNode* n = nullptr;
      {
        std::lock_guard<std::mutex> lk(gGraphMu);
        if (cs->dgNodes_.empty()) break;
        n = *cs->dgNodes_.begin();
      }
      DgGraph::Evict(cs, n);
    }
  }
}

void VisitDgContainingObjects(CSpace* cs, IObjectVisitor& visitor) {
  xvector<DGBaseNode*> nodes;
  {
    std::lock_guard<std::mutex> lk(gGraphMu);
    nodes.assign(cs->dgNodes_.begin(), cs->dgNodes_.end());
  }
  for (DGBaseNode* n : nodes) n->VisitContainingObject(visitor);
}

void TransferDgNodes(CSpace* from, CSpace* to) { DgGraph::Transfer(from, to); }

void DgGraph::Transfer(CSpace* from, CSpace* to) {
  std::lock_guard<std::mutex> lk(gGraphMu);
  for (DGBaseNode* n : from->dgNodes_) {
    n->cs_ = to;
    to->dgNodes_.insert(n);
  }
  from->dgNodes_.clear();
}

}  // namespace norv
