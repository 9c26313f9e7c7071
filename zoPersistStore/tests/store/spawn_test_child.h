#pragma once
// Starting this test program again as a child process, for tests that kill it with SIGKILL.
// A spawn rather than a fork: a forked child would inherit the locks the parent's threads hold.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace norv {
namespace test {

// Runs this program with only the test `testName` ("Suite.Name") and this process's environment
// plus `extraEnv` ("NAME=value" each). With `quietStdout` the child's standard output goes to
// /dev/null. Returns the child's pid, or -1 when it could not be started.
inline pid_t SpawnTestChild(const std::string& testName, const std::vector<std::string>& extraEnv,
                            bool quietStdout) {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const std::string& var : extraEnv) env.push_back(const_cast<char*>(var.c_str()));
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=" + testName;
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quietStdout) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Kills the child with SIGKILL and reaps it. Returns its wait status, or -1 when it could not
// be reaped.
inline int KillTestChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  return waitpid(pid, &status, 0) == pid ? status : -1;
}

}  // namespace test
}  // namespace norv
