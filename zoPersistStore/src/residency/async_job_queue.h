#pragma once

#include <mutex>
#include <thread>

#include "residency/manual_reset_event.h"
#include "zoPersistStore/containers/xdeque.h"
#include "zoPersistStore/lock_ranks.h"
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
// Thread-safety: Push from any thread; Start and Stop from one owning thread. `mutex_` guards
// the deque and the stop flag; the event's own mutex is taken inside it.
template <class Job>
class AsyncJobQueue {
 public:
  using Jobs = xdeque<DGIndepNodeForAsyncPref*, 512>;

  AsyncJobQueue() = default;
  AsyncJobQueue(const AsyncJobQueue&) = delete;
  AsyncJobQueue& operator=(const AsyncJobQueue&) = delete;
  ~AsyncJobQueue() { Stop(); }

  // Clears the stop flag and starts the thread (not running already).
  void Start();
  void Push(DGIndepNodeForAsyncPref* job);
  // Swaps the queued jobs into `out` (empty), resets the event; returns the stop flag.
  bool PopAll(Jobs& out);
  // Requests the stop, wakes the thread and joins it. Nothing when the thread is not running.
  void Stop();

 private:
  void Run();

  std::thread thread_;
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
