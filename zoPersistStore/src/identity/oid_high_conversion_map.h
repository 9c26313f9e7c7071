#pragma once
// A reader's table from the OidHighs of a remote store to those of the local one.

#include <map>

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

// A plain value; one thread at a time.
class NORV_API OidHighConversionMap {
 public:
  // Inserts the pair, or replaces the local value of a known remote one.
  void Add(OidHigh remote, OidHigh local) { map_[remote] = local; }
  // Remote 0 gives 0. An unknown remote OidHigh traces "OidHighConversionMap: *** ERROR :
  // Received unknown remote OidHigh = " with it in hex, and returns false (`local` unchanged).
  bool MapRemoteOidHighToLocalOidHigh(OidHigh remote, OidHigh& local) const;
  // "{" then "(remote,local)" pairs in hex, separated by ",", then "}".
  void Write(xostream& os) const;

 private:
  std::map<OidHigh, OidHigh> map_;
};

}  // namespace norv
