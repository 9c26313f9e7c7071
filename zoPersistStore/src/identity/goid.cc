/*
 * Prints a Goid as its OID-space GUID, a colon, then oidLow in hex.
 */
#include "zoPersistStore/identity/goid.h"

namespace norv {

xostream& operator<<(xostream& os, const Goid& g) {
  os << g.oidSpaceGuid << ":";
  WriteHex(os, g.oidLow, 4);
  return os;
}

}  // namespace norv
