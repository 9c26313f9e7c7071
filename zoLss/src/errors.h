#pragma once
// The messages of the store's exceptions, in one form everywhere.
#include <cstdint>

#include "zoLss/lss_exceptions.h"
#include "zoUtils/norv_system_exception.h"
#include "zoUtils/string_stream.h"
#include "zoUtils/xstring.h"

namespace norv {

[[noreturn]] inline void ThrowCorrupt(const xstring& path, std::uint64_t offset,
                                      const xstring& what) {
  StringStream s;
  s << "zoLss: store file '" << path << "' is damaged at offset " << offset << ": " << what;
  throw CorruptLSSException(s.str());
}

// A call the store refuses (read-only store, bad argument, exhausted ids).
[[noreturn]] inline void ThrowMisuse(const xstring& path, const char* what) {
  StringStream s;
  s << "zoLss: '" << path << "': " << what;
  throw NorvSystemException(s.str());
}

}  // namespace norv
