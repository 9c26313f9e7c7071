#include "residency/async_job_queue.h"

#include <exception>

#include "residency/dg_indep_node_for_async_pref.h"

namespace norv {

void AsyncLoadJob::Run(DGIndepNodeForAsyncPref* node) { node->AsyncLoad(); }

void AsyncUpdateRotJob::Run(DGIndepNodeForAsyncPref* node) { node->AsyncUpdateRot(); }

template <class Job>
void AsyncJobQueue<Job>::Start() {
  if (thread_.joinable()) return;
  {
    MutexLock lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

template <class Job>
void AsyncJobQueue<Job>::Push(DGIndepNodeForAsyncPref* job) {
  MutexLock lock(mutex_);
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
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mutex_);
    stop_ = true;
    jobsAvailable_.Signal();
  }
  thread_.join();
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
      if (empty) break;
    }
  }
}

template class AsyncJobQueue<AsyncLoadJob>;
template class AsyncJobQueue<AsyncUpdateRotJob>;

}  // namespace norv
