#pragma once
// Registration targets: every reflected item is registered against a target (one per library,
// e.g. "Norv/zoObject", "Norv/zoPersistStore"), so that a library can remove all of its items
// at once.

#include "zoUtils/export.h"
#include "zoUtils/xstring.h"

namespace norv {

// The description a library gives of itself when it asks for a target.
struct dsTarget {
  xstring name;  // e.g. "Norv/zoPersistStore"; unique
};

// A registration target. Targets are never freed: a pointer from RegisterTarget stays valid for
// the life of the process, also across UnregisterTarget (after which registering against it
// again works). Thread-safety: any thread.
class NORV_API XTarget {
 public:
  explicit XTarget(xstring name) : name_(std::move(name)) {}
  XTarget(const XTarget&) = delete;
  XTarget& operator=(const XTarget&) = delete;
  const xstring& GetName() const { return name_; }

 private:
  const xstring name_;
};

// The target named `d.name`, created on first use; the same name gives the same target.
// Throws NorvSystemException for an empty name. Any thread.
NORV_API XTarget* RegisterTarget(const dsTarget& d);
// Removes every item registered against `target` (items also registered against another target
// stay, for that target). References to removed items stay valid for the life of the process,
// but Find* no longer finds them. Null does nothing. Any thread.
NORV_API void UnregisterTarget(XTarget* target);
// The target of that name, or null when none was ever registered.
NORV_API XTarget* FindTarget(const xstring& name);

}  // namespace norv
