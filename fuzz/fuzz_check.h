#pragma once
// What the fuzz targets share: a check that stops the run on a wrong result, a quiet trace
// stream, and a writer of the bytes an encoder produces.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zoUtils/archive.h"
#include "zoUtils/tracer.h"
#include "zoUtils/vector_output_stream.h"

// Aborts with the condition's text: the fuzzer saves the input as a crash.
#define NORV_FUZZ_CHECK(cond)                                                       \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace norv::fuzz {

// Drops the trace stream (damaged input is traced often, and printing slows the run down); an
// assertion failure the library traces stops the run like a failed check.
inline void QuietTrace() {
  TracerX::SetSink([](const xstring& message) {
    if (std::strstr(message.c_str(), "ASSERTION FAILED") != nullptr) {
      std::fputs(message.c_str(), stderr);
      std::abort();
    }
  });
}

// The bytes `write(Archive&)` produces.
template <class Write>
std::string Encode(Write&& write) {
  VectorOfByte out;
  VectorOutputStream stream(out);
  {
    Archive ar(&stream);
    write(ar);
  }
  return std::string(out.begin(), out.end());
}

}  // namespace norv::fuzz
