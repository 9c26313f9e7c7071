#include "store_tool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "deletion/deletion_queue.h"
#include "pspace/pspace_map.h"
#include "store/root_persist_store_object.h"
#include "zoObject/record_schema.h"
#include "zoPersistStore/containers/btree.h"
#include "zoPersistStore/identity/oid_space_map.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/registration/register_project_zopersiststore.h"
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
    "  verify FILE [--all]    reads every object reachable from the named roots of every\n"
    "                         PSpace and reports each problem with its OID; --all also reads\n"
    "                         every other element of the file (leaks, dangling references)\n"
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
       "the class or the store keeps the class's field schema (a class that declares its\n"
       "fields), its fields by name. --raw prints the record's bytes in hex instead.\n"},
      {"verify",
       "usage: zo-store verify FILE [--all]\n"
       "Opens the store (which checks its log, root record and PSpace directory), then every\n"
       "PSpace (its roots record and deletion queue), then reads every object reachable from\n"
       "the named roots. Each problem is reported with its OID; the exit status is 1 when\n"
       "there was any. Objects of classes this program does not know are read by the field\n"
       "schema the store keeps for a class that declares its fields, and otherwise counted,\n"
       "not read.\n"
       "Progress goes to standard error when it takes more than a second.\n"
       "--all: then also walks what each deletion queue holds (pending deletion, not a\n"
       "problem) and reads every other element of the store file: an object that nothing\n"
       "reaches is reported as leaked, and so are references to OIDs that do not exist and\n"
       "class ids missing from the store's class table. Leaks are reported only when every\n"
       "object the walks reached could be read. Reads every record of the file.\n"},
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

// Reads the object record `data` of a declared class by its stored field schema; prints it to
// `os` when given. Throws NorvSystemException naming the class when the record does not read
// to exactly its length.
SchemaRecordContents ReadDeclaredRecord(const void* data, std::size_t size,
                                        const xstring& className, const RecordSchema& schema,
                                        xostream* os) {
  InputArchive ar(data, size);
  try {
    ar.ReadVarUint32();  // the class id
    SchemaRecordContents contents = ReadRecordBySchema(
        ar, schema, className, os,
        [](xostream& text, std::uint64_t oid) { text << OidText(OID::FromValue(oid)).c_str(); });
    if (!ar.AtEnd()) {
      throw NorvSystemException(std::to_string(ar.Remaining()) + " bytes after the fields");
    }
    return contents;
  } catch (const std::exception& e) {
    throw NorvSystemException("the record of class " + className +
                              " does not read by its stored field schema: " + e.what());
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
    out << "  " << cid << " " << classes.GetClassName(cid);
    if (std::shared_ptr<const RecordSchema> schema = classes.GetFieldSchema(cid)) {
      out << " (field schema stored: " << schema->fields.size() << " fields)";
    }
    out << "\n";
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
  if (rc == nullptr) {
    std::shared_ptr<const RecordSchema> schema;
    try {
      schema = store->GetRootObject().GetCidMap().GetFieldSchema(cid);
      if (schema) {
        StringStream text;
        ReadDeclaredRecord(bytes, size, className, *schema, &text);
        out << text.str() << "\n";
        return kStoreToolOk;
      }
    } catch (const std::exception& e) {
      err << "zo-store: object " << OidText(oid) << ": " << e.what() << "\n";
      return kStoreToolDamaged;
    }
  }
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

// What the start of an object record says about its class.
enum class RecordClass {
  kNoCid,     // too short for a class id
  kBadCid,    // a class id the store's class table does not hold
  kNull,      // class id 0: the null object
  kUnknown,   // a class this program has not registered: its record cannot be read
  kDeclared,  // a class this program has not registered, read by the field schema the store
              // keeps for it
  kKnown,
};

// Classifies the record `data`; sets `cid`, and `className` for kUnknown, kDeclared and kKnown,
// `schema` for kDeclared, or `problem` for kNoCid and kBadCid.
RecordClass ClassifyRecord(const void* data, std::size_t size, CidMap& classes, std::int64_t& cid,
                           xstring& className, std::shared_ptr<const RecordSchema>& schema,
                           std::string& problem) {
  if (!ReadCid(data, size, cid)) {
    problem = "the record has no class id";
    return RecordClass::kNoCid;
  }
  if (cid == 0) return RecordClass::kNull;
  const std::int64_t numClasses = classes.GetNumEntries();
  if (cid < 0 || cid > numClasses) {
    problem = "class id " + std::to_string(cid) + " is not in the store's class table (ids 1 to " +
              std::to_string(numClasses) + ")";
    return RecordClass::kBadCid;
  }
  className = classes.GetClassName(cid);
  if (TryFindReflectedClass(className) != nullptr) return RecordClass::kKnown;
  schema = classes.GetFieldSchema(cid);
  return schema ? RecordClass::kDeclared : RecordClass::kUnknown;
}

// The elements of a store file for `verify --all`: their ids ascending with one state byte each
// (9 bytes per element however large the store), so that whether an OID names an element is a
// binary search. Each element is claimed by the first walk that reaches it.
class ElementTable {
 public:
  enum State : std::uint8_t {
    kUnseen,   // no walk reached it
    kLibrary,  // the root store record, the PSpace directory, a roots or deletion-queue record
    kReached,  // an object reached from a named root
    kPending,  // an object queued for deletion, or one that a queued sub-tree root reaches
  };

  explicit ElementTable(std::vector<Seid> seids)
      : seids_(std::move(seids)), states_(seids_.size(), kUnseen) {}

  std::size_t size() const { return seids_.size(); }
  OID At(std::size_t i) const { return OID(seids_[i]); }
  State StateAt(std::size_t i) const { return states_[i]; }
  bool Exists(OID oid) const { return Find(oid) != kNone; }
  // Gives an unseen element `state`; false when `oid` names no element or one already claimed.
  bool Claim(OID oid, State state) {
    const std::size_t i = Find(oid);
    if (i == kNone || states_[i] != kUnseen) return false;
    states_[i] = state;
    return true;
  }
  std::int64_t Count(State state) const {
    return std::count(states_.begin(), states_.end(), state);
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t Find(OID oid) const {
    const auto it = std::lower_bound(seids_.begin(), seids_.end(), oid.AsSeid());
    return it == seids_.end() || *it != oid.AsSeid()
               ? kNone
               : static_cast<std::size_t>(it - seids_.begin());
  }

  std::vector<Seid> seids_;
  std::vector<State> states_;
};

// One run of `verify`. Without `all` it reads what the named roots reach. With `all` it also
// walks each PSpace's deletion queue and then every element of the store file that neither walk
// claimed: those are leaked unless the walks met objects they could not read (their references
// were not followed, so an unclaimed element may hang below one of them).
class Verifier {
 public:
  Verifier(std::ostream& out, std::ostream& err)
      : out_(out), err_(err), nextProgress_(Clock::now() + std::chrono::seconds(1)) {}

  int Run(const std::string& path, bool all) {
    if (int status = store_.Open(path, err_)) return status;
    classes_ = &store_->GetRootObject().GetCidMap();
    if (all) {
      elements_ = std::make_unique<ElementTable>(store_->GetLss()->ListSerialElements());
      elements_->Claim(OID(RootPersistStoreObject::kSeid), ElementTable::kLibrary);
      elements_->Claim(OID(PSpaceMap::kSeid), ElementTable::kLibrary);
    }
    const auto entries = store_->GetPSpaceMap().GetCommittedEntries();
    std::vector<QueuedDeletions> queues;  // of each PSpace that opened
    for (const auto& [name, pspaceOid] : entries) {
      if (elements_) elements_->Claim(pspaceOid, ElementTable::kLibrary);
      std::unique_ptr<OpenedPSpace> ps = Open(name, pspaceOid);
      if (!ps) continue;
      std::vector<OID> roots;
      (*ps)->GetRoots().ForEachRoot(
          [&](const xstring&, const prefbase& ref) { roots.push_back(ref.GetOid()); });
      Walk(ps->get(), name.c_str(), roots, false);
      if (!elements_) continue;
      elements_->Claim((*ps)->GetRoots().GetDeletionQueueOid(), ElementTable::kLibrary);
      const DeletionQueue& dq = (*ps)->GetDQ();
      queues.push_back({name,
                        {dq.GetSubTreesToDelete().begin(), dq.GetSubTreesToDelete().end()},
                        {dq.GetObjectsToDelete().begin(), dq.GetObjectsToDelete().end()}});
    }
    if (all) {
      // After every roots walk: a queued object that some root reaches is not pending.
      for (const QueuedDeletions& queue : queues) {
        if (!queue.subTrees.empty()) {
          std::unique_ptr<OpenedPSpace> ps = Open(queue.pspace, OID());
          if (ps) Walk(ps->get(), queue.pspace.c_str(), queue.subTrees, true);
        }
        // Deleted without what they name, which is therefore not pending.
        for (OID oid : queue.singles) elements_->Claim(oid, ElementTable::kPending);
      }
      // B+ tree nodes read their element types through the thread's PSpace: any PSpace serves.
      std::unique_ptr<OpenedPSpace> context =
          queues.empty() ? nullptr : Open(queues.front().pspace, OID());
      WalkUnclaimedElements(context ? context->get() : nullptr);
    }
    for (const auto& [className, count] : unknownClasses_) {
      out_ << "note: " << count << " objects of class " << className
           << " were not read (this program does not know the class); references inside them"
              " were not checked\n";
    }
    for (const auto& [className, count] : opaqueClasses_) {
      out_ << "note: " << count << " objects of class " << className
           << " were read by the field schema the store keeps, but hold references inside"
              " opaque values, which only the class reads; those were not checked\n";
    }
    out_ << "verified " << checked_ << " objects in " << entries.size() << " PSpaces";
    if (all) out_ << " and all " << elements_->size() << " elements";
    out_ << ": " << problems_ << (problems_ == 1 ? " problem" : " problems") << "\n";
    return problems_ == 0 ? kStoreToolOk : kStoreToolDamaged;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // What a PSpace's deletion queue held when it was opened.
  struct QueuedDeletions {
    xstring pspace;
    std::vector<OID> subTrees;  // deleted with what they own
    std::vector<OID> singles;   // deleted alone
  };

  void Report(const std::string& text) {
    ++problems_;
    out_ << "problem: " << text << "\n";
  }

  // At most once a second.
  void Progress(const std::string& text) {
    if (Clock::now() < nextProgress_) return;
    err_ << "verify: " << text << ", " << problems_ << " problems\n";
    nextProgress_ = Clock::now() + std::chrono::seconds(1);
  }

  // The PSpace `name`, or null (reported) when it cannot be opened; `oid` names it in the
  // report, when known.
  std::unique_ptr<OpenedPSpace> Open(const xstring& name, OID oid) {
    try {
      return std::make_unique<OpenedPSpace>(store_.get(), name);
    } catch (const std::exception& e) {
      Report("PSpace " + std::string(name.c_str()) + (oid.IsNull() ? "" : " " + OidText(oid)) +
             ": " + e.what());
      ++unread_;
      return nullptr;
    }
  }

  // Binds and checks every object reachable in `ps` from `seeds`. From named roots (`queued`
  // false) a missing object is a problem. From the deletion queue it is not (the deletion may
  // have removed it already): there the walk claims what it reaches as pending, and stops at
  // objects claimed before, so never goes below an object that a root reaches.
  void Walk(PSpace* ps, const std::string& name, const std::vector<OID>& seeds, bool queued) {
    // (object, the object that names it; null for a seed)
    std::deque<std::pair<OID, OID>> pending;
    std::unordered_set<std::uint64_t> seen;
    for (OID oid : seeds) {
      if (!oid.IsNull() && seen.insert(oid.GetValue()).second) pending.emplace_back(oid, OID());
    }
    while (!pending.empty()) {
      // The lock is taken per batch so that the collector can evict what was read.
      DeclareThreadPSpace context(ps);
      CSpaceLock lock(ps->GetCSpace(), CSLM_WRITE);
      for (int n = 0; n < 4096 && !pending.empty(); ++n) {
        const auto [oid, from] = pending.front();
        pending.pop_front();
        if (queued) {
          if (!elements_->Claim(oid, ElementTable::kPending)) continue;
        } else {
          ++checked_;
          if (elements_) elements_->Claim(oid, ElementTable::kReached);
        }
        std::string where = "object " + OidText(oid) + " in PSpace " + name + " (";
        if (!from.IsNull()) where += "named by " + OidText(from) + (queued ? ", " : "");
        if (queued) where += "queued for deletion";
        if (from.IsNull() && !queued) where += "a named root";
        where += ")";
        try {
          AutoCloser<IContiguousSerialElement> element(
              store_->GetLss()->OpenSerialElement(oid.AsSeid()));
          if (!element) {
            if (!queued) Report(where + ": missing");
            continue;
          }
          const auto [data, size] = element->GetBuffer();
          std::int64_t cid = 0;
          xstring className;
          std::shared_ptr<const RecordSchema> schema;
          std::string problem;
          switch (ClassifyRecord(data, static_cast<std::size_t>(size), *classes_, cid, className,
                                 schema, problem)) {
            case RecordClass::kNoCid:
            case RecordClass::kBadCid:
              Report(where + ": " + problem);
              ++unread_;
              continue;
            case RecordClass::kNull:
              continue;
            case RecordClass::kUnknown:
              ++unknownClasses_[className.c_str()];
              ++unread_;
              continue;
            case RecordClass::kDeclared: {
              const SchemaRecordContents contents =
                  ReadDeclaredRecord(data, static_cast<std::size_t>(size), className, *schema,
                                     nullptr);
              if (contents.opaqueReferences) {
                ++opaqueClasses_[className.c_str()];
                ++unread_;
              }
              for (std::uint64_t value : contents.references) {
                const OID next = OID::FromValue(value);
                if (seen.insert(next.GetValue()).second) pending.emplace_back(next, oid);
              }
              continue;
            }
            case RecordClass::kKnown:
              break;
          }
          ptr<IPersistable> object = ps->TryBindObject(oid);
          if (!object) {
            if (!queued) Report(where + ": missing");
            continue;
          }
          OidCollector refs;
          object.table()->VisitPrefs(object.object(), refs);
          for (OID next : refs.oids) {
            if (seen.insert(next.GetValue()).second) pending.emplace_back(next, oid);
          }
        } catch (const std::exception& e) {
          Report(where + ": " + e.what());
          ++unread_;
        }
      }
      Progress(std::to_string(checked_) + " objects checked");
    }
  }

  // Reads every element no walk claimed; `context` (may be null) is made current meanwhile.
  void WalkUnclaimedElements(PSpace* context) {
    // Otherwise an unclaimed element may be named by what could not be read.
    const bool complete = unread_ == 0;
    std::int64_t unclaimed = 0;
    const std::size_t total = elements_->size();
    for (std::size_t i = 0; i < total;) {
      DeclareThreadPSpace declared(context);
      std::unique_ptr<CSpaceLock> lock;
      if (context != nullptr) lock = std::make_unique<CSpaceLock>(context->GetCSpace(), CSLM_WRITE);
      for (int n = 0; n < 4096 && i < total; ++n, ++i) {
        if (elements_->StateAt(i) != ElementTable::kUnseen) continue;
        ++unclaimed;
        CheckUnclaimed(elements_->At(i), complete);
      }
      Progress(std::to_string(i) + " of " + std::to_string(total) + " elements");
    }
    out_ << "note: " << total << " elements: " << elements_->Count(ElementTable::kLibrary)
         << " records of the library, " << elements_->Count(ElementTable::kReached)
         << " objects reached from named roots, " << elements_->Count(ElementTable::kPending)
         << " queued for deletion, " << unclaimed << " reached by neither\n";
    if (!complete && unclaimed > 0) {
      out_ << "note: the " << unclaimed << " elements reached by neither are not reported as"
           << " leaked: " << unread_ << " objects the walks reached could not be read (see the"
           << " other lines), and what those name was not followed\n";
    }
  }

  // Checks the record of `oid`, which no walk reached; with `complete` it is a leak.
  void CheckUnclaimed(OID oid, bool complete) {
    const std::string where = "object " + OidText(oid) + " (reached from no named root)";
    try {
      AutoCloser<IContiguousSerialElement> element(
          store_->GetLss()->OpenSerialElement(oid.AsSeid()));
      if (!element) return;  // the file is open read-only: it cannot have gone
      const auto [data, ssize] = element->GetBuffer();
      const auto size = static_cast<std::size_t>(ssize);
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      std::int64_t cid = 0;
      xstring className = "null";
      std::shared_ptr<const RecordSchema> schema;
      std::string problem;
      std::vector<OID> named;  // what the record's references name
      switch (ClassifyRecord(bytes, size, *classes_, cid, className, schema, problem)) {
        case RecordClass::kNoCid:
        case RecordClass::kBadCid:
          Report(where + ": " + problem);
          return;
        case RecordClass::kNull:
          break;
        case RecordClass::kUnknown:
          ++unknownClasses_[className.c_str()];
          break;
        case RecordClass::kDeclared:
          for (std::uint64_t value :
               ReadDeclaredRecord(bytes, size, className, *schema, nullptr).references) {
            named.push_back(OID::FromValue(value));
          }
          break;
        case RecordClass::kKnown: {
          InputArchive begin(bytes, size);
          InputArchive end(bytes, size);
          end.SetPosition(bytes + size);
          ptr<IPersistable> object;
          store_->DynCreateDeserialise(begin, end, object, oid, false);
          OidCollector refs;
          object.table()->VisitPrefs(object.object(), refs);
          object.table()->Destroy(object.object());
          named = std::move(refs.oids);
          break;
        }
      }
      for (OID target : named) {
        if (!elements_->Exists(target)) {
          Report(where + ": names " + OidText(target) + ", which does not exist");
        }
      }
      if (complete) {
        Report("object " + OidText(oid) + " of class " + className.c_str() +
               ": reached from no named root nor queued for deletion (leaked)");
      }
    } catch (const std::exception& e) {
      Report(where + ": " + e.what());
    }
  }

  std::ostream& out_;
  std::ostream& err_;
  ReadOnlyStore store_;
  CidMap* classes_ = nullptr;
  std::unique_ptr<ElementTable> elements_;  // with --all
  Clock::time_point nextProgress_;
  std::int64_t problems_ = 0;
  std::int64_t checked_ = 0;  // objects the roots walks read
  // Objects the walks reached but could not follow: unknown class, damage, a PSpace that
  // does not open.
  std::int64_t unread_ = 0;
  std::map<std::string, std::int64_t> unknownClasses_;
  // Objects read by their stored field schema whose opaque values hold references.
  std::map<std::string, std::int64_t> opaqueClasses_;
};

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
  // references followed) like the objects of any class the calling program registered. The
  // library's registration also installs the reference hooks, by which records of declared
  // classes are read without the class.
  Register_Project_zoPersistStore();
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
  bool all = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (command == "dump" && args[i] == "--raw") {
      raw = true;
    } else if (command == "verify" && args[i] == "--all") {
      all = true;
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
    return Verifier(out, err).Run(operands[0], all);
  } catch (const std::exception& e) {
    err << "zo-store: " << e.what() << "\n";
    return kStoreToolDamaged;
  }
}

}  // namespace norv
