#pragma once
// For tests of scenarios that could hang: a hang is reported as a failure naming the scenario and
// ends the test binary, instead of a silent time-out of the whole suite.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

namespace norv::test {

inline constexpr auto kDeadline = std::chrono::seconds(20);

// Runs `fn` on a thread of its own; when it does not return within the deadline the process ends
// with a message naming `what` (a hung thread holds locks nothing will release, and cannot be
// unwound). Rethrows what `fn` throws.
inline void WithinDeadline(const char* what, const std::function<void()>& fn) {
  std::packaged_task<void()> task(fn);
  std::future<void> done = task.get_future();
  std::thread t(std::move(task));
  if (done.wait_for(kDeadline) != std::future_status::ready) {
    std::fprintf(stderr, "HANG: '%s' did not return within %lld s\n", what,
                 static_cast<long long>(kDeadline.count()));
    std::fflush(stderr);
    _exit(3);
  }
  t.join();
  done.get();
}

}  // namespace norv::test
