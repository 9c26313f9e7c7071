#pragma once
// A watchdog over the calls of the stress run: every thread announces the call it is in; when
// one has not returned within the bound, the watchdog prints which call, on which thread, with
// which seed, then every thread's stack (through gdb when it is installed, else through a signal
// that makes each thread print its own backtrace), and aborts. A hang is thus a failure that
// shows where every thread waits, never a silent time-out of the test driver.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace stress {

class Watchdog {
 public:
  static constexpr int kMaxSlots = 64;

  // `boundSeconds`: how long one call may take. `context`: printed with the failure (the seed
  // and the flags that reproduce the run).
  Watchdog(int boundSeconds, std::string context);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // A thread's slot; `name` is printed with its calls.
  int Register(const char* name);

  // Announces a call for the scope's duration. `spaces`: a bit set of the PSpaces involved.
  class Scope {
   public:
    Scope(Watchdog& w, int slot, const char* what, std::uint64_t spaces = 0);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Watchdog& w_;
    int slot_;
    const char* saved_;
    std::int64_t savedSince_;
    std::uint64_t savedSpaces_;
  };

 private:
  struct Slot {
    std::atomic<const char*> what{nullptr};
    std::atomic<std::int64_t> sinceMs{0};
    std::atomic<std::uint64_t> spaces{0};
    char name[32] = {};
  };
  void Run();
  [[noreturn]] void Fire(int slot, std::int64_t elapsedMs);

  const int boundMs_;
  const std::string context_;
  Slot slots_[kMaxSlots];
  std::atomic<int> used_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Prints every thread's stack to stderr (gdb, else a signal per thread).
void DumpAllStacks();
std::int64_t NowMs();

}  // namespace stress
