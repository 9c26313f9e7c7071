#pragma once
// OID: the identifier of a persistent object, the id of its record in the store file. A plain
// value: ordered, hashed, printed as "(high,low)".

#include <cstdint>
#include <functional>

#include "zoLss/seid.h"
#include "zoObject/ptr.h"
#include "zoUtils/xostream.h"

namespace norv {

using OidHigh = std::uint32_t;
using OidLow = std::uint32_t;

// The identifier of a persistent object: the id of its serial element in the store file, so an
// OID and a Seid are the same 64 bits. OidHigh is the upper, OidLow the lower half; in memory
// the low word comes first (a little-endian 64-bit word). 0 is the null OID, and every OID with
// OidHigh 0 is stored as the null OID, so no object is ever given one. Plain value.
class OID {
 public:
  constexpr OID() = default;
  constexpr OID(NullInterface) {}  // NOLINT: the null marker converts implicitly
  constexpr OID(OidLow low, OidHigh high)
      : value_((static_cast<std::uint64_t>(high) << 32) | low) {}
  constexpr explicit OID(Seid seid) : value_(seid.GetValue()) {}
  static constexpr OID FromValue(std::uint64_t v) {
    OID oid;
    oid.value_ = v;
    return oid;
  }

  constexpr OidHigh GetHigh() const { return static_cast<OidHigh>(value_ >> 32); }
  constexpr OidLow GetLow() const { return static_cast<OidLow>(value_); }
  constexpr void SetHigh(OidHigh h) { value_ = (static_cast<std::uint64_t>(h) << 32) | GetLow(); }
  constexpr void SetLow(OidLow l) { value_ = (value_ & 0xFFFFFFFF00000000ull) | l; }
  constexpr std::uint64_t GetValue() const { return value_; }
  constexpr Seid AsSeid() const { return Seid::FromValue(value_); }
  constexpr bool IsNull() const { return value_ == 0; }

  friend constexpr bool operator==(OID a, OID b) { return a.value_ == b.value_; }
  friend constexpr bool operator!=(OID a, OID b) { return a.value_ != b.value_; }
  // Unsigned 64-bit order: by OidHigh, then OidLow.
  friend constexpr bool operator<(OID a, OID b) { return a.value_ < b.value_; }

 private:
  std::uint64_t value_ = 0;
};

static_assert(sizeof(OID) == 8, "an OID is one 64-bit word");

// Prints as the store file prints a Seid: "(high,low)".
inline xostream& operator<<(xostream& os, OID oid) { return os << oid.AsSeid(); }

}  // namespace norv

template <>
struct std::hash<norv::OID> {
  std::size_t operator()(norv::OID oid) const noexcept {
    return std::hash<std::uint64_t>()(oid.GetValue());
  }
};
