/*
 * Looks up and prints the remote-to-local OidHigh pairs a reader learned from a stream's OID-space
 * records; it takes in only what Add inserts, and it changes nothing while mapping.
 */
#include "identity/oid_high_conversion_map.h"

namespace norv {

bool OidHighConversionMap::MapRemoteOidHighToLocalOidHigh(OidHigh remote, OidHigh& local) const {
  // 0 is never announced and always stands for itself, so it needs no entry.
  if (remote == 0) {
    local = 0;
    return true;
  }
  auto it = map_.find(remote);
  if (it != map_.end()) {
    local = it->second;
    return true;
  }
  TracerX trace;
  trace << "OidHighConversionMap: *** ERROR : Received unknown remote OidHigh = ";
  WriteHex(trace, remote, 4);
  trace << "\n";
  return false;
}

void OidHighConversionMap::Write(xostream& os) const {
  os << "{";
  const char* separator = "";
  // std::map iterates in ascending remote OidHigh order, so the output is stable for equal
  // contents.
  for (const auto& [remote, local] : map_) {
    os << separator << "(";
    WriteHex(os, remote, 4);
    os << ",";
    WriteHex(os, local, 4);
    os << ")";
    separator = ",";
  }
  os << "}";
}

}  // namespace norv
