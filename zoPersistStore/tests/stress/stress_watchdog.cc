/*
 * Runs a thread that wakes every 200 ms and checks a fixed array of named slots. Watched threads
 * register a slot once, then mark it with a Scope around each operation that may block. When a
 * slot has stayed in one operation past the bound, the thread prints every busy slot and every
 * thread's stack, then aborts the process. Scopes nest: each saves the slot's fields and restores
 * them, so leaving an inner scope resumes the outer one's timing. Stacks come from gdb when it
 * runs, else from each thread's own signal handler.
 */
#include "stress/stress_watchdog.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace stress {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Watchdog::Watchdog(int boundSeconds, std::string context)
    : boundMs_(boundSeconds * 1000), context_(std::move(context)) {
  thread_ = std::thread([this] { Run(); });
}

// Run sees stop_ within one 200 ms sleep, so the join waits at most about that long.
Watchdog::~Watchdog() {
  stop_ = true;
  thread_.join();
}

// Slots come from an atomic counter and are never reused; registering past kMaxSlots aborts. Names
// longer than the slot's buffer are cut short.
int Watchdog::Register(const char* name) {
  const int slot = used_.fetch_add(1);
  if (slot >= kMaxSlots) {
    std::fprintf(stderr, "stress: too many watched threads\n");
    std::abort();
  }
  std::snprintf(slots_[slot].name, sizeof slots_[slot].name, "%s", name);
  return slot;
}

// `what` is stored last, so once Run sees the new operation, its start time and spaces are already
// in place.
Watchdog::Scope::Scope(Watchdog& w, int slot, const char* what, std::uint64_t spaces)
    : w_(w), slot_(slot) {
  Slot& s = w_.slots_[slot_];
  saved_ = s.what.load();
  savedSince_ = s.sinceMs.load();
  savedSpaces_ = s.spaces.load();
  s.spaces = spaces;
  s.sinceMs = NowMs();
  s.what = what;
}

// Restoring a null `what` marks the slot idle again.
Watchdog::Scope::~Scope() {
  Slot& s = w_.slots_[slot_];
  s.what = saved_;
  s.spaces = savedSpaces_;
  s.sinceMs = savedSince_;
}

void Watchdog::Run() {
  while (!stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t now = NowMs();
    for (int i = 0; i < used_.load(); ++i) {
      if (slots_[i].what.load() == nullptr) continue;
      const std::int64_t elapsed = now - slots_[i].sinceMs.load();
      // `what` is read again because the scope may have ended since the first read.
      if (elapsed > boundMs_ && slots_[i].what.load() != nullptr) Fire(i, elapsed);
    }
  }
}

// `spaces` is a bitmask with bit p meaning PSpace p; for example, 0b101 prints " s0 s2".
void Watchdog::Fire(int slot, std::int64_t elapsedMs) {
  const Slot& s = slots_[slot];
  std::fprintf(stderr,
               "\nstress WATCHDOG: thread \"%s\" has been in \"%s\" for %.1f s (bound %d s)",
               s.name, s.what.load(), static_cast<double>(elapsedMs) / 1000, boundMs_ / 1000);
  const std::uint64_t spaces = s.spaces.load();
  if (spaces != 0) {
    std::fprintf(stderr, " on PSpaces");
    for (int p = 0; p < 64; ++p) {
      if ((spaces >> p) & 1) std::fprintf(stderr, " s%d", p);
    }
  }
  std::fprintf(stderr, "\n  %s\n  other threads:\n", context_.c_str());
  for (int i = 0; i < used_.load(); ++i) {
    const char* what = slots_[i].what.load();
    if (i == slot || what == nullptr) continue;
    std::fprintf(stderr, "    \"%s\" in \"%s\" for %.1f s\n", slots_[i].name, what,
                 static_cast<double>(NowMs() - slots_[i].sinceMs.load()) / 1000);
  }
  std::fprintf(stderr, "  the stacks of every thread follow\n");
  std::fflush(stderr);
  DumpAllStacks();
  std::fprintf(stderr, "stress WATCHDOG: aborting (%s)\n", context_.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace {

std::atomic<int> stackPrinted{0};

// Runs as a signal handler, so it writes with write and backtrace_symbols_fd rather than stdio.
// The counter tells DumpWithSignals that this thread has finished. The empty if only discards
// write's result.
void PrintOwnStack(int) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char head[64];
  const int len =
      std::snprintf(head, sizeof head, "--- thread %ld\n", static_cast<long>(syscall(SYS_gettid)));
  if (write(STDERR_FILENO, head, static_cast<std::size_t>(len)) < 0) {
  }
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  stackPrinted.fetch_add(1);
}

// Uses the first executable gdb among three paths, limits it to 120 s with timeout, and sends its
// backtraces to stderr. Returns true only when the command exits with status 0.
bool DumpWithGdb() {
  const char* gdb = nullptr;
  for (const char* path : {"/usr/bin/gdb", "/usr/local/bin/gdb", "/bin/gdb"}) {
    if (access(path, X_OK) == 0) {
      gdb = path;
      break;
    }
  }
  if (gdb == nullptr) return false;
  // Where ptrace is restricted to ancestors, allow the debugger to attach to us.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  char command[512];
  std::snprintf(command, sizeof command,
                "timeout 120 %s -p %d -batch -nx -ex 'set pagination off' "
                "-ex 'thread apply all bt' 1>&2 2>/dev/null </dev/null",
                gdb, static_cast<int>(getpid()));
  return std::system(command) == 0;
}

// Signals every task of the process, the caller included, and waits up to 100 × 10 ms, one second,
// for that task's stack to be counted. Tasks that tgkill cannot reach are skipped.
void DumpWithSignals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = &PrintOwnStack;
  sigaction(SIGUSR2, &sa, nullptr);
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const long tid = std::strtol(e->d_name, nullptr, 10);
    const int before = stackPrinted.load();
    if (syscall(SYS_tgkill, getpid(), tid, SIGUSR2) != 0) continue;
    for (int i = 0; i < 100 && stackPrinted.load() == before; ++i) usleep(10000);
  }
  closedir(dir);
}

}  // namespace

void DumpAllStacks() {
  if (!DumpWithGdb()) {
    std::fprintf(stderr, "(gdb failed or is absent: each thread prints its own backtrace)\n");
    DumpWithSignals();
  }
  std::fflush(stderr);
}

}  // namespace stress
