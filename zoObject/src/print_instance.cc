/*
 * Writes a readable dump of a reflected object. The class reflection gives the field list, and
 * each field is found at its byte offset from the object's start. The first printer that applies
 * prints it. Interface-pointer fields recurse into the pointed-to object one level deeper. On
 * null, or past settings.maxDepth, an object is written only as null or as its class name and
 * address.
 */
#include "zoObject/print_instance.h"

#include "zoObject/type_ops.h"
#include "zoUtils/indenter.h"

namespace norv {
namespace {

void PrintAt(xostream& os, ptr<const IObject> p, const PrintInstanceSettings& s, int depth);

void PrintField(xostream& os, const ReflectedField& f, const char* base,
                const PrintInstanceSettings& s, int depth) {
  const void* v = base + f.offset;
  const ReflectionByteCode bc = f.type.AsReflectionByteCode();
  os << f.name << " = ";
  // The checks run in a fixed order: a per-field printer wins, then a malformed description stops,
  // then the pref hook, then interface pointers, then registered type ops. Last comes the type
  // description itself, e.g. <vector<int32>>.
  if (f.print != nullptr) {
    f.print(os, v);
    return;
  }
  if (!bc.IsWellFormed()) {
    os << "<bad type description>";
    return;
  }
  const EReflectionTag tag = bc.Tag();
  if ((tag == EReflectionTag::kPref || tag == EReflectionTag::kPrefBase) && GetPrefPrintHook()) {
    PrintPrefVariable(os, v);
    return;
  }
  if (tag == EReflectionTag::kInterfacePtr) {
    // The field holds an object pointer and a table pointer, which together rebuild a ptr<const
    // IObject> for the nested print.
    const AnyInterface* any = static_cast<const AnyInterface*>(v);
    PrintAt(os, ptr<const IObject>(any->object, static_cast<const IObject::Table*>(any->table)), s,
            depth + 1);
    return;
  }
  const TypeOps* ops = FindTypeOps(bc);
  if (ops && ops->PrintVariable) {
    ops->PrintVariable(os, v);
  } else {
    os << '<' << bc.ToString() << '>';
  }
}

void PrintAt(xostream& os, ptr<const IObject> p, const PrintInstanceSettings& s, int depth) {
  // With maxDepth 0 the top object lists its fields, but any object it points to prints only as
  // Name@address.
  if (!p || depth > s.maxDepth) {
    WriteIObjectPtr(os, p);
    return;
  }
  const ReflectedClass& cls = p.table()->GetReflectedClass(p.object());
  const auto& fields = cls.GetInfo().fields;
  os << cls.GetName();
  if (fields.empty()) return;
  os << " {\n";
  {
    // The indenter's scope ends before the closing brace, so '}' lines up with the class name.
    Indenter in(os, s.indent);
    for (const ReflectedField& f : fields) {
      PrintField(os, f, static_cast<const char*>(p.object()), s, depth);
      os << '\n';
    }
  }
  os << '}';
}

}  // namespace

const ReflectedClass* _GetReflected(ptr<const IObject> p) {
  return p ? &p.table()->GetReflectedClass(p.object()) : nullptr;
}

void WriteIObjectPtr(xostream& os, ptr<const IObject> p) {
  if (!p) {
    os << "null";
    return;
  }
  os << p.table()->GetReflectedClass(p.object()).GetName() << '@'
     << static_cast<const void*>(p.object());
}

void PrintInstance(xostream& os, ptr<const IObject> p, const PrintInstanceSettings& settings) {
  PrintAt(os, p, settings, 0);
}

}  // namespace norv
