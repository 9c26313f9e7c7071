# Crash loops over the whole stack: child processes killed with SIGKILL while they run store
# transactions through the public API, and the reopened store checked against what they
# committed.
list(APPEND ZOPS_KILL_TESTS tests/crash/crash_loop_test.cc)
