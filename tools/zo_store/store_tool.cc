#include "store_tool.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "zoPersistStore/containers/btree.h"
#include "zoPersistStore/identity/oid_space_map.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/pspace/pspace_map.h"
#include "zoPersistStore/residency/pref_visitor.h"
#include "zoPersistStore/residency/prefbase.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {

namespace {

const char kUsage[] =
    "usage: zo-store <command> FILE [arguments]\n"
    "\n"
    "commands:\n"
    "  info FILE              sizes, counts, utilisation and classes of a store file\n"
    "  ls FILE [PSPACE]       the PSpaces, or the named roots of one PSpace\n"
    "  dump FILE OID [--raw]  one object: its class, size and fields (--raw: its bytes in hex)\n"
    "  verify FILE            reads every object reachable from the named roots of every\n"
    "                         PSpace and reports each problem with its OID\n"
    "  stats FILE             the store file's counters, one 'name value' per line\n"
    "  help [COMMAND]         this text, or one command's\n"
    "\n"
    "Store files are opened read-only; a file a writer has open is refused. OIDs are written\n"
    "(high,low), high,low, or as one 64-bit number. Exit status: 0 success, 1 damage found or\n"
    "not a store file, 2 bad command line or a file that cannot be opened.\n";

const std::map<std::string, std::string>& CommandHelp() {
  static const std::map<std::string, std::string> help = {
      {"info",
       "usage: zo-store info FILE\n"
       "Prints the file's size, its live bytes and their share of the file (utilisation), the\n"
       "number of elements and commits, the OID high word of new objects, the PSpaces and the\n"
       "classes whose objects the file holds.\n"},
      {"ls",
       "usage: zo-store ls FILE [PSPACE]\n"
       "Without PSPACE: one line per PSpace with its OID and number of named roots.\n"
       "With PSPACE: one line per named root of that PSpace with the OID it names.\n"},
      {"dump",
       "usage: zo-store dump FILE OID [--raw]\n"
       "Prints the object stored at OID: its class, record size and, when this program knows\n"
       "the class, its fields. --raw prints the record's bytes in hex instead.\n"},
      {"verify",
       "usage: zo-store verify FILE\n"
       "Opens the store (which checks its log, root record and PSpace directory), then every\n"
       "PSpace (its roots record and deletion queue), then reads every object reachable from\n"
       "the named roots. Each problem is reported with its OID; the exit status is 1 when\n"
       "there was any. Objects of classes this program does not know are counted, not read.\n"
       "Progress goes to standard error when it takes more than a second.\n"},
      {"stats",
       "usage: zo-store stats FILE\n"
       "Prints the store file's counters as 'name value' lines, for scripts.\n"},
      {"help", "usage: zo-store help [COMMAND]\n"},
  };
  return help;
}

std::string OidText(OID oid) {
  return "(" + std::to_string(oid.GetHigh()) + "," + std::to_string(oid.GetLow()) + ")";
}

bool ParseOid(const std::string& text, OID& oid) {
  std::string t = text;
  if (t.size() >= 2 && t.front() == '(' && t.back() == ')') t = t.substr(1, t.size() - 2);
  try {
    std::size_t used = 0;
    const std::size_t comma = t.find(',');
    if (comma == std::string::npos) {
      const unsigned long long v = std::stoull(t, &used, 0);
      if (used != t.size()) return false;
      oid = OID::FromValue(v);
      return true;
    }
    const std::string highText = t.substr(0, comma);
    const std::string lowText = t.substr(comma + 1);
    const unsigned long long high = std::stoull(highText, &used, 0);
    if (used != highText.size() || high > 0xffffffffull) return false;
    const unsigned long long low = std::stoull(lowText, &used, 0);
    if (used != lowText.size() || low > 0xffffffffull) return false;
    oid = OID(static_cast<OidLow>(low), static_cast<OidHigh>(high));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A store opened read-only, closed when it goes.
class ReadOnlyStore {
 public:
  ~ReadOnlyStore() {
    if (store_ == nullptr) return;
    try {
      store_->Close();
    } catch (...) {
    }
  }
  // Opens `path`; on failure writes why to `err` and returns the exit status.
  int Open(const std::string& path, std::ostream& err) {
    PersistStoreSettings settings;
    settings.SetstartObjectDeletion(false);
    try {
      store_ = OpenPersistStore(path.c_str(), OM_OPEN_EXISTING_READ_ONLY, settings);
      return kStoreToolOk;
    } catch (const FileException& e) {
      err << "zo-store: cannot open " << path << ": " << e.what() << "\n";
      return kStoreToolUsage;
    } catch (const std::exception& e) {
      err << "zo-store: " << path << " is damaged or not a store file: " << e.what() << "\n";
      return kStoreToolDamaged;
    }
  }
  PersistStore* operator->() const { return store_; }
  PersistStore* get() const { return store_; }

 private:
  PersistStore* store_ = nullptr;
};

// A PSpace opened for the tool, closed when it goes.
class OpenedPSpace {
 public:
  OpenedPSpace(PersistStore* store, const xstring& name)
      : ps_(store->OpenPSpace(name.c_str(), OM_OPEN_EXISTING)) {}
  ~OpenedPSpace() {
    try {
      ps_->Close();
    } catch (...) {
    }
  }
  PSpace* operator->() const { return ps_; }
  PSpace* get() const { return ps_; }

 private:
  PSpace* ps_;
};

// The class id at the start of a record; false when the record is too short for one.
bool ReadCid(const void* data, std::size_t size, std::int64_t& cid) {
  try {
    InputArchive ar(data, size);
    cid = ar.ReadVarUint32();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void WriteHex(std::ostream& out, const std::uint8_t* p, std::size_t n) {
  char line[24];
  for (std::size_t i = 0; i < n; i += 16) {
    std::snprintf(line, sizeof line, "%06zx", i);
    out << line << " ";
    for (std::size_t j = i; j < i + 16 && j < n; ++j) {
      std::snprintf(line, sizeof line, " %02x", p[j]);
      out << line;
    }
    out << "\n";
  }
}

int Info(const std::string& path, std::ostream& out, std::ostream& err) {
  ReadOnlyStore store;
  if (int status = store.Open(path, err)) return status;
  const LssStats stats = store->GetLss()->GetStats();
  const double utilisation =
      stats.fileSize > 0 ? 100.0 * static_cast<double>(stats.liveBytes) / stats.fileSize : 0.0;
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.1f%%", utilisation);
  CidMap& classes = store->GetRootObject().GetCidMap();
  out << "store file       " << path << "\n"
      << "file size        " << stats.fileSize << " bytes\n"
      << "live bytes       " << stats.liveBytes << " (" << percent << " of the file)\n"
      << "elements         " << stats.numSerialElements << "\n"
      << "commits          " << stats.numCommits << "\n"
      << "new OIDs' high   " << store->GetOidHighForOidAllocations() << "\n";
  const auto entries = store->GetPSpaceMap().GetCommittedEntries();
  out << "PSpaces          " << entries.size() << "\n";
  for (const auto& [name, oid] : entries) out << "  " << name << " " << OidText(oid) << "\n";
  out << "classes          " << classes.GetNumEntries() << "\n";
  for (std::int64_t cid = 1; cid <= classes.GetNumEntries(); ++cid) {
    out << "  " << cid << " " << classes.GetClassName(cid) << "\n";
  }
  return kStoreToolOk;
}

int Stats(const std::string& path, std::ostream& out, std::ostream& err) {
  ReadOnlyStore store;
  if (int status = store.Open(path, err)) return status;
  const LssStats stats = store->GetLss()->GetStats();
  out << "file_size " << stats.fileSize << "\n"
      << "live_bytes " << stats.liveBytes << "\n"
      << "elements " << stats.numSerialElements << "\n"
      << "commits " << stats.numCommits << "\n"
      << "pspaces " << store->GetPSpaceMap().GetCommittedEntries().size() << "\n"
      << "classes " << store->GetRootObject().GetCidMap().GetNumEntries() << "\n";
  return kStoreToolOk;
}

int List(const std::string& path, const std::string* pspace, std::ostream& out, std::ostream& err) {
  ReadOnlyStore store;
  if (int status = store.Open(path, err)) return status;
  const auto entries = store->GetPSpaceMap().GetCommittedEntries();
  bool found = false;
  for (const auto& [name, oid] : entries) {
    if (pspace != nullptr && name != pspace->c_str()) continue;
    found = true;
    try {
      OpenedPSpace ps(store.get(), name);
      if (pspace == nullptr) {
        out << name << " " << OidText(oid) << " roots=" << ps->GetRoots().GetNumRoots() << "\n";
        continue;
      }
      ps->GetRoots().ForEachRoot([&](const xstring& root, const prefbase& ref) {
        out << root << " " << OidText(ref.GetOid()) << "\n";
      });
    } catch (const std::exception& e) {
      err << "zo-store: PSpace " << name << " " << OidText(oid) << ": " << e.what() << "\n";
      return kStoreToolDamaged;
    }
  }
  if (pspace != nullptr && !found) {
    err << "zo-store: " << path << " has no PSpace named " << *pspace << "\n";
    return kStoreToolUsage;
  }
  return kStoreToolOk;
}

int Dump(const std::string& path, const std::string& oidText, bool raw, std::ostream& out,
         std::ostream& err) {
  OID oid;
  if (!ParseOid(oidText, oid)) {
    err << "zo-store: '" << oidText << "' is not an OID; write (high,low) or one number\n";
    return kStoreToolUsage;
  }
  ReadOnlyStore store;
  if (int status = store.Open(path, err)) return status;
  IContiguousSerialElement* element = nullptr;
  try {
    element = store->GetLss()->OpenSerialElement(oid.AsSeid());
  } catch (const std::exception& e) {
    err << "zo-store: object " << OidText(oid) << ": " << e.what() << "\n";
    return kStoreToolDamaged;
  }
  if (element == nullptr) {
    err << "zo-store: " << path << " holds no object " << OidText(oid) << "\n";
    return kStoreToolUsage;
  }
  AutoCloser<IContiguousSerialElement> closer(element);
  const auto [data, ssize] = element->GetBuffer();
  const auto size = static_cast<std::size_t>(ssize);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out << "object " << OidText(oid) << ", record of " << size << " bytes\n";
  std::int64_t cid = 0;
  if (!ReadCid(bytes, size, cid)) {
    err << "zo-store: object " << OidText(oid) << ": the record has no class id\n";
    return kStoreToolDamaged;
  }
  xstring className;
  try {
    className = cid == 0 ? xstring("null") : store->GetRootObject().GetCidMap().GetClassName(cid);
  } catch (const std::exception& e) {
    err << "zo-store: object " << OidText(oid) << ": " << e.what() << "\n";
    return kStoreToolDamaged;
  }
  out << "class " << className << " (id " << cid << ")\n";
  if (raw || cid == 0) {
    WriteHex(out, bytes, size);
    return kStoreToolOk;
  }
  const ReflectedClass* rc = TryFindReflectedClass(className);
  if (rc == nullptr || rc->GetInfo().fields.empty()) {
    out << (rc == nullptr ? "(this program does not know the class; its bytes:)\n"
                          : "(the class reflects no fields; its bytes:)\n");
    WriteHex(out, bytes, size);
    if (rc == nullptr) return kStoreToolOk;
  }
  try {
    InputArchive begin(bytes, size);
    InputArchive end(bytes, size);
    end.SetPosition(bytes + size);
    ptr<IPersistable> object;
    store->DynCreateDeserialise(begin, end, object, oid, false);
    StringStream text;
    if (!rc->GetInfo().fields.empty()) PrintInstance(text, object);
    object.table()->Destroy(object.object());
    if (!rc->GetInfo().fields.empty()) out << text.str() << "\n";
  } catch (const std::exception& e) {
    err << "zo-store: object " << OidText(oid) << ": " << e.what() << "\n";
    return kStoreToolDamaged;
  }
  return kStoreToolOk;
}

// The OIDs an object's references name.
class OidCollector final : public IPrefVisitor {
 public:
  void VisitPref(const prefbase& ref) override {
    const OID oid = ref.GetOid();
    if (!oid.IsNull()) oids.push_back(oid);
  }
  void VisitParentPref(const prefbase&) override {}
  std::vector<OID> oids;
};

int Verify(const std::string& path, std::ostream& out, std::ostream& err) {
  using Clock = std::chrono::steady_clock;
  ReadOnlyStore store;
  if (int status = store.Open(path, err)) return status;
  const Clock::time_point start = Clock::now();
  Clock::time_point nextProgress = start + std::chrono::seconds(1);
  std::int64_t problems = 0;
  std::int64_t checked = 0;
  std::map<std::string, std::int64_t> unknownClasses;
  auto report = [&](const std::string& text) {
    ++problems;
    out << "problem: " << text << "\n";
  };
  CidMap& classes = store->GetRootObject().GetCidMap();
  const auto entries = store->GetPSpaceMap().GetCommittedEntries();
  for (const auto& [name, pspaceOid] : entries) {
    std::unique_ptr<OpenedPSpace> ps;
    try {
      ps = std::make_unique<OpenedPSpace>(store.get(), name);
    } catch (const std::exception& e) {
      report("PSpace " + std::string(name.c_str()) + " " + OidText(pspaceOid) + ": " + e.what());
      continue;
    }
    // (object, the object that names it; null for a named root)
    std::deque<std::pair<OID, OID>> pending;
    std::unordered_set<std::uint64_t> seen;
    (*ps)->GetRoots().ForEachRoot([&](const xstring&, const prefbase& ref) {
      if (!ref.GetOid().IsNull() && seen.insert(ref.GetOid().GetValue()).second) {
        pending.emplace_back(ref.GetOid(), OID());
      }
    });
    while (!pending.empty()) {
      // The lock is taken per batch so that the collector can evict what was read.
      DeclareThreadPSpace context(ps->get());
      CSpaceLock lock((*ps)->GetCSpace(), CSLM_WRITE);
      for (int n = 0; n < 4096 && !pending.empty(); ++n) {
        const auto [oid, from] = pending.front();
        pending.pop_front();
        ++checked;
        const std::string where =
            "object " + OidText(oid) + " in PSpace " + name.c_str() +
            (from.IsNull() ? " (a named root)" : " (named by " + OidText(from) + ")");
        std::int64_t cid = 0;
        try {
          AutoCloser<IContiguousSerialElement> element(
              store->GetLss()->OpenSerialElement(oid.AsSeid()));
          if (!element) {
            report(where + ": missing");
            continue;
          }
          const auto [data, size] = element->GetBuffer();
          if (!ReadCid(data, static_cast<std::size_t>(size), cid)) {
            report(where + ": the record has no class id");
            continue;
          }
          if (cid == 0) continue;
          const xstring className = classes.GetClassName(cid);
          if (TryFindReflectedClass(className) == nullptr) {
            ++unknownClasses[className.c_str()];
            continue;
          }
          ptr<IPersistable> object = (*ps)->TryBindObject(oid);
          if (!object) {
            report(where + ": missing");
            continue;
          }
          OidCollector refs;
          object.table()->VisitPrefs(object.object(), refs);
          for (OID next : refs.oids) {
            if (seen.insert(next.GetValue()).second) pending.emplace_back(next, oid);
          }
        } catch (const std::exception& e) {
          report(where + ": " + e.what());
        }
      }
      if (Clock::now() >= nextProgress) {
        err << "verify: " << checked << " objects checked, " << problems << " problems\n";
        nextProgress = Clock::now() + std::chrono::seconds(1);
      }
    }
  }
  for (const auto& [className, count] : unknownClasses) {
    out << "note: " << count << " objects of class " << className
        << " were not read (this program does not know the class)\n";
  }
  out << "verified " << checked << " objects in " << entries.size() << " PSpaces: " << problems
      << (problems == 1 ? " problem" : " problems") << "\n";
  return problems == 0 ? kStoreToolOk : kStoreToolDamaged;
}

bool WantsHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

int UsageError(const std::string& what, const std::string& command, std::ostream& err) {
  err << "zo-store: " << what << "\n";
  auto it = CommandHelp().find(command);
  err << (it != CommandHelp().end() ? it->second : std::string(kUsage));
  return kStoreToolUsage;
}

}  // namespace

int RunStoreTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The library's own persistable classes: trees and OID-space maps are read (and their
  // references followed) like the objects of any class the calling program registered.
  BPlusTree::RegisterClasses();
  OidSpaceMap::Class();
  if (args.empty()) return UsageError("no command given", "", err);
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    if (args.size() > 1 && CommandHelp().count(args[1]) != 0) {
      out << CommandHelp().at(args[1]);
    } else {
      out << kUsage;
    }
    return kStoreToolOk;
  }
  if (CommandHelp().count(command) == 0) {
    return UsageError("unknown command '" + command + "'", "", err);
  }
  if (WantsHelp(args)) {
    out << CommandHelp().at(command);
    return kStoreToolOk;
  }
  std::vector<std::string> operands;
  bool raw = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (command == "dump" && args[i] == "--raw") {
      raw = true;
    } else if (args[i].size() > 1 && args[i][0] == '-' && args[i][1] == '-') {
      return UsageError("unknown option '" + args[i] + "'", command, err);
    } else {
      operands.push_back(args[i]);
    }
  }
  const std::size_t minOperands = command == "dump" ? 2 : 1;
  const std::size_t maxOperands = command == "dump" || command == "ls" ? 2 : 1;
  if (operands.size() < minOperands || operands.size() > maxOperands) {
    return UsageError("wrong number of arguments", command, err);
  }
  try {
    if (command == "info") return Info(operands[0], out, err);
    if (command == "stats") return Stats(operands[0], out, err);
    if (command == "ls")
      return List(operands[0], operands.size() > 1 ? &operands[1] : nullptr, out, err);
    if (command == "dump") return Dump(operands[0], operands[1], raw, out, err);
    return Verify(operands[0], out, err);
  } catch (const std::exception& e) {
    err << "zo-store: " << e.what() << "\n";
    return kStoreToolDamaged;
  }
}

}  // namespace norv
