/*
 * Runs pushed nodes on one worker thread per queue; the two job kinds forward each node to
 * AsyncLoad or AsyncUpdateRot. Push appends under mutex_ and sets the event. The worker waits on
 * the event, then drains the deque batch by batch through PopAll, which also resets the event,
 * until a pop comes back empty. Stop sets the flag, wakes the worker and joins it.
 */
#include "residency/async_job_queue.h"

#include <exception>

#include "residency/dg_indep_node_for_async_pref.h"

namespace norv {

void AsyncLoadJob::Run(DGIndepNodeForAsyncPref* node) { node->AsyncLoad(); }

void AsyncUpdateRotJob::Run(DGIndepNodeForAsyncPref* node) { node->AsyncUpdateRot(); }

template <class Job>
void AsyncJobQueue<Job>::Start() {
  if (running_.load(std::memory_order_acquire)) return;
  MutexLock lock(mutex_);
  if (thread_.joinable() || stop_) return;
  // The new thread takes mutex_ before it looks at the stop flag or the jobs.
  thread_ = std::thread([this] { Run(); });
  running_.store(true, std::memory_order_release);
}

template <class Job>
void AsyncJobQueue<Job>::Push(DGIndepNodeForAsyncPref* job) {
  MutexLock lock(mutex_);
  // Signalling only when the deque was empty is enough: the event stays set until PopAll resets it
  // under this same mutex.
  if (jobs_.empty()) jobsAvailable_.Signal();
  jobs_.push_back(job);
}

template <class Job>
bool AsyncJobQueue<Job>::PopAll(Jobs& out) {
  MutexLock lock(mutex_);
  out.swap(jobs_);
  jobsAvailable_.Reset();
  return stop_;
}

template <class Job>
void AsyncJobQueue<Job>::Stop() {
  std::thread thread;
  {
    MutexLock lock(mutex_);
    stop_ = true;
    if (!thread_.joinable()) return;
    jobsAvailable_.Signal();
    thread = std::move(thread_);
    running_.store(false, std::memory_order_release);
  }
  // Joined outside the lock: the worker's PopAll takes mutex_, so joining while holding it would
  // deadlock.
  thread.join();
}

template <class Job>
void AsyncJobQueue<Job>::Run() {
  SetThreadName("AsyncJobQueue");
  Jobs batch;
  for (;;) {
    jobsAvailable_.Wait();
    for (;;) {
      const bool stop = PopAll(batch);
      for (DGIndepNodeForAsyncPref* job : batch) {
        try {
          Job::Run(job);
        } catch (const std::exception& e) {
          TracerX trace;
          trace << "AsyncJobQueue: a job failed: " << e.what() << "\n";
        } catch (...) {
          TracerX trace;
          trace << "AsyncJobQueue: a job failed with an unknown exception\n";
        }
      }
      const bool empty = batch.empty();
      batch.clear();
      if (stop) return;
      // An empty pop reset the event under mutex_, so any later Push signals again before this
      // wait.
      if (empty) break;
    }
  }
}

template class AsyncJobQueue<AsyncLoadJob>;
template class AsyncJobQueue<AsyncUpdateRotJob>;

}  // namespace norv
