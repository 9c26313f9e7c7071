#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "lock_ranks.h"
#include "residency/manual_reset_event.h"
#include "containers/xdeque.h"
#include "zoPersistStore/outside/zo_utils.h"
#include "zoUtils/mutex.h"

namespace norv {

class DGIndepNodeForAsyncPref;

// The jobs of the store's two asynchronous-bind threads; each job is one node.
// Load: reads and builds the node's object without any space lock.
struct NORV_API AsyncLoadJob {
  static void Run(DGIndepNodeForAsyncPref* node);
};
// Update: installs the loaded object under the node's space lock.
struct NORV_API AsyncUpdateRotJob {
  static void Run(DGIndepNodeForAsyncPref* node);
};

// A FIFO of nodes served by one thread, named "AsyncJobQueue", which runs `Job::Run` on each in
// order. Jobs popped together with the stop request still run before the thread ends. A job that
// throws is reported on the trace stream; the thread goes on with the next.
//
// The thread starts on the first Start, not with the queue: a store whose binds are all
// synchronous never starts it, and its Stop has nothing to join.
//
// Thread-safety: Push and Start from any thread; Stop from the owning thread, once no thread
// pushes any more. `mutex_` guards the deque, the stop flag and the thread; the event's own
// mutex is taken inside it. `running_` mirrors whether the thread was started, so that a
// Start finds a running thread without the mutex.
template <class Job>
class AsyncJobQueue {
 public:
  using Jobs = xdeque<DGIndepNodeForAsyncPref*, 512>;

  AsyncJobQueue() = default;
  AsyncJobQueue(const AsyncJobQueue&) = delete;
  AsyncJobQueue& operator=(const AsyncJobQueue&) = delete;
  ~AsyncJobQueue() { Stop(); }

  // Starts the thread unless it runs or the queue was stopped (a store's close stops it for
  // good, before it closes its file). Throws std::system_error when the thread cannot be
  // started; nothing changes then.
  void Start();
  void Push(DGIndepNodeForAsyncPref* job);
  // Swaps the queued jobs into `out` (empty), resets the event; returns the stop flag.
  bool PopAll(Jobs& out);
  // Stops the queue for good: requests the stop, wakes the thread and joins it when it runs.
  void Stop();

 private:
  void Run();

  std::thread thread_ NORV_GUARDED_BY(mutex_);
  std::atomic<bool> running_{false};
  bool stop_ NORV_GUARDED_BY(mutex_) = false;
  Jobs jobs_ NORV_GUARDED_BY(mutex_);
  ManualResetEvent jobsAvailable_;
  Mutex mutex_{lock_ranks::kJobQueue};
};

using AsyncLoadThread = AsyncJobQueue<AsyncLoadJob>;
using AsyncUpdateRotThread = AsyncJobQueue<AsyncUpdateRotJob>;

extern template class NORV_API AsyncJobQueue<AsyncLoadJob>;
extern template class NORV_API AsyncJobQueue<AsyncUpdateRotJob>;

}  // namespace norv
