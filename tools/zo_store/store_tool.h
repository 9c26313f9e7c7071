#pragma once
// The commands of zo-store, the store-file inspection tool.
#include <ostream>
#include <string>
#include <vector>

namespace norv {

// Exit statuses of the tool.
enum StoreToolStatus {
  kStoreToolOk = 0,
  kStoreToolDamaged = 1,  // verify found damage, or the file is not a readable store
  kStoreToolUsage = 2,    // bad command line, or the file cannot be opened (missing, locked)
};

// Runs one command line (without the program name): results to `out`, errors and progress to
// `err`. Opens store files read-only, so it never changes them and works next to readers, but a
// store opened by a writer is refused. Classes the calling program has registered are shown
// field by field and checked, and so are the classes that declare their fields (NORV_FIELDS),
// by the field schema the store keeps for them; objects of other classes are shown as bytes
// and counted, not checked. Registers the library's reflection first
// (Register_Project_zoPersistStore, which acts once), whose reference hooks the reading by
// schema needs.
int RunStoreTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace norv
