#pragma once
// A store-independent object id: the OID space's GUID and the object's OidLow in that space.

#include "zoPersistStore/identity/oid.h"
#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

// The worldwide name of an OID space.
using OidSpaceGuid = Guid;

// A plain value (20 bytes). True exactly when the GUID is not null.
struct NORV_API Goid {
  OidSpaceGuid oidSpaceGuid;
  OidLow oidLow = 0;

  const OidSpaceGuid& GetoidSpaceGuid() const { return oidSpaceGuid; }
  void SetoidSpaceGuid(const OidSpaceGuid& g) { oidSpaceGuid = g; }
  OidLow GetoidLow() const { return oidLow; }
  void SetoidLow(OidLow l) { oidLow = l; }
  explicit operator bool() const { return !oidSpaceGuid.IsNull(); }

  friend bool operator==(const Goid& a, const Goid& b) {
    return a.oidSpaceGuid == b.oidSpaceGuid && a.oidLow == b.oidLow;
  }
  friend bool operator!=(const Goid& a, const Goid& b) { return !(a == b); }
};

// The GUID, ":", then the OidLow as 8 hex digits.
NORV_API xostream& operator<<(xostream& os, const Goid& g);

}  // namespace norv
