#pragma once
// Renamings of stored classes applied when a store opens (PersistStoreSettings). Plain values;
// the strings and arrays belong to the caller and must stay valid while the store opens.

#include <cstdint>

namespace norv {

// One renaming of a stored class: objects stored under `oldClassName` load as `newClassName`.
// Both strings belong to the caller and must stay valid while the store opens.
struct ClassNameTranslation {
  const char* oldClassName = nullptr;
  const char* newClassName = nullptr;
};

// The renamings applied to the class names of a store when it is opened. A later pair for the
// same old name replaces an earlier one. The array belongs to the caller.
struct ClassNameTranslationTable {
  const ClassNameTranslation* translations = nullptr;
  std::int64_t numTranslations = 0;
};

}  // namespace norv
