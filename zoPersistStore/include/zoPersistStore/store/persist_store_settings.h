#pragma once
// How a store is opened: PersistStoreSettings, a plain value the caller fills in and hands to
// OpenPersistStore, with the renamings of stored classes it applies (ClassNameTranslation).
// Nothing here is shared or locked.

#include <cstdint>

#include "zoLss/lss_settings.h"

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

// How a store is opened. A plain value; the pointers belong to the caller and must stay valid
// until OpenPersistStore returns. The field order is part of the reflected interface.
struct PersistStoreSettings {
  // Passed to the log-structured store; unused by it at present. May be null.
  const char* deltasDirPath = nullptr;
  // Settings of the store file (flush period, segment size, cleaner, cache).
  LssSettings lssSettings;
  // Renamings of stored class names applied when the store opens; null for none.
  ClassNameTranslationTable* translationTable = nullptr;
  // Start the background writer at open (otherwise StartObjectDeletion starts it later).
  bool startObjectDeletion = true;

  const char* GetdeltasDirPath() const { return deltasDirPath; }
  void SetdeltasDirPath(const char* v) { deltasDirPath = v; }
  const LssSettings& GetlssSettings() const { return lssSettings; }
  void SetlssSettings(const LssSettings& v) { lssSettings = v; }
  ClassNameTranslationTable* GettranslationTable() const { return translationTable; }
  void SettranslationTable(ClassNameTranslationTable* v) { translationTable = v; }
  bool GetstartObjectDeletion() const { return startObjectDeletion; }
  void SetstartObjectDeletion(bool v) { startObjectDeletion = v; }
};

}  // namespace norv
