#pragma once
// Diagnostic printing of reflected objects.

#include "zoObject/iobject.h"
#include "zoObject/reflected_class.h"
#include "zoUtils/export.h"
#include "zoUtils/xostream.h"

namespace norv {

struct PrintInstanceSettings {
  int maxDepth = 3;  // nested objects deeper than this print as WriteIObjectPtr
  int indent = 2;    // spaces per nesting level
};

// The reflected class of `p`, or null for a null pointer.
NORV_API const ReflectedClass* _GetReflected(ptr<const IObject> p);

// Writes "null" for a null pointer, otherwise the class name, '@' and the object address.
NORV_API void WriteIObjectPtr(xostream& os, ptr<const IObject> p);

// Writes the object's class name and its reflected fields, one per line:
//   app::Customer {
//     name = "Ann"
//     next = app::Customer { ... }      (nested objects indented, up to maxDepth)
//   }
// A field prints through its type's PrintVariable; a persistent reference through the installed
// print hook; a ptr<I> field (I's table begins with IObject's, as every runtime interface's
// does) as a nested instance; anything else as "<type>". Requires: the caller holds what keeps
// the object alive and unchanged (its space's lock).
NORV_API void PrintInstance(xostream& os, ptr<const IObject> p,
                            const PrintInstanceSettings& settings = PrintInstanceSettings());

}  // namespace norv
