// The one-time set-up of every fuzz target (linked into each one; libFuzzer calls it first).

#include "fuzz_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  norv::fuzz::QuietTrace();
  return 0;
}
