#pragma once
// The expected state of a stressed store, and the journal through which a killed child hands it
// to its parent.
//
// A PSpace's state is a forest: named roots ("head", "r<id>" for objects, "t<id>" for B+ trees)
// and the objects they own through the single reference `a`, the model vector `kids`, the
// model set `set` and the references of the bundle value (`one`, `many`). Every object carries
// a harness id, unique in the run, and the number of the last store transaction that changed it
// (its stamp). Every store transaction that changes a PSpace also stamps that PSpace's head, so
// the head's stamp names the last transaction whose changes the stored PSpace holds.
//
// Changes reach the model as records, appended in one order (their sequence number is their
// position): a segment is one store transaction's changes (a delta per PSpace it changed), taken
// while the transaction still holds all its space locks, so no writer can store a segment before
// its record exists; flush marks say which segments the store must hold from then on; a PSpace
// closed without writing is marked first, and re-based once its reopened state was matched.
//
// Per PSpace the model keeps a base state, the log of segments since the base and the current
// state (base plus log). The stored state of a PSpace must equal the state after one entry of the
// log (the one whose transaction its head's stamp names), not earlier than any durable entry.

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace stress {

// One object of the model. -1 is a null reference.
struct ObjRec {
  std::int64_t id = 0;
  std::uint64_t oid = 0;
  std::int64_t stamp = 0;
  std::int64_t value = 0;
  std::int64_t a = -1;
  std::vector<std::int64_t> kids;  // in vector order
  std::vector<std::int64_t> set;   // ascending ids
  // The bundle value: its label, its single reference and its vector of references.
  std::int64_t label = 0;
  std::int64_t one = -1;
  std::vector<std::int64_t> many;  // in vector order
  std::vector<std::int64_t> ints;  // in vector order
  std::vector<std::int64_t> tags;  // ascending

  bool operator==(const ObjRec& o) const {
    return id == o.id && oid == o.oid && stamp == o.stamp && value == o.value && a == o.a &&
           kids == o.kids && set == o.set && label == o.label && one == o.one &&
           many == o.many && ints == o.ints && tags == o.tags;
  }
  bool operator!=(const ObjRec& o) const { return !(*this == o); }
  bool IsLeaf() const { return a < 0 && kids.empty() && set.empty() && one < 0 && many.empty(); }
  template <class F>
  void ForEachChild(F&& f) const {
    if (a >= 0) f(a);
    for (std::int64_t k : kids) f(k);
    for (std::int64_t k : set) f(k);
    if (one >= 0) f(one);
    for (std::int64_t k : many) f(k);
  }
  std::string Describe() const;
};

// A B+ tree of int64 keys and int64 payloads, or (`oidMap`) an OID-space map: key k is the
// k-th OID space the map learned (StressGuid(id, k)), its payload the OidHigh the store gave it.
struct TreeRec {
  std::uint64_t oid = 0;
  std::map<std::int64_t, std::int64_t> entries;
  bool oidMap = false;
  bool operator==(const TreeRec& o) const {
    return oid == o.oid && entries == o.entries && oidMap == o.oidMap;
  }
  bool operator!=(const TreeRec& o) const { return !(*this == o); }
};

// Roots "t<id>" name B+ trees, "m<id>" OID-space maps; both are kept in SpaceState::trees.
inline bool IsTreeRoot(const std::string& name) { return !name.empty() && name[0] == 't'; }
inline bool IsMapRoot(const std::string& name) { return !name.empty() && name[0] == 'm'; }
inline bool IsContainerRoot(const std::string& name) { return IsTreeRoot(name) || IsMapRoot(name); }
inline std::string ObjRootName(std::int64_t id) { return "r" + std::to_string(id); }
inline std::string TreeRootName(std::int64_t id) { return "t" + std::to_string(id); }
inline std::string MapRootName(std::int64_t id) { return "m" + std::to_string(id); }

struct SpaceState {
  std::map<std::int64_t, ObjRec> objects;
  std::map<std::int64_t, TreeRec> trees;
  std::map<std::string, std::int64_t> roots;

  bool operator==(const SpaceState& o) const {
    return objects == o.objects && trees == o.trees && roots == o.roots;
  }
  bool operator!=(const SpaceState& o) const { return !(*this == o); }
  // The head's stamp; -1 without a head.
  std::int64_t HeadStamp() const {
    const auto r = roots.find("head");
    if (r == roots.end()) return -1;
    const auto o = objects.find(r->second);
    return o == objects.end() ? -1 : o->second.stamp;
  }
  std::int64_t HeadId() const {
    const auto r = roots.find("head");
    return r == roots.end() ? -1 : r->second;
  }
  // Keeps what the roots reach.
  void Prune();
  // The owner of object `id` (-1 when it is a root or absent).
  std::int64_t OwnerOf(std::int64_t id) const;
  bool InSubTree(std::int64_t top, std::int64_t id) const;
  std::size_t Size() const { return objects.size() + trees.size(); }
};

// The first difference between two states, for failure messages; "" when equal.
std::string DiffStates(const SpaceState& expected, const SpaceState& found);

struct TreeChange {
  std::int64_t id = 0;
  std::uint64_t oid = 0;
  bool full = false;  // `put` is the whole content
  bool oidMap = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> put;
  std::vector<std::int64_t> erased;
};

// What one segment did to one PSpace: the objects it changed or created as they are after it,
// the trees it changed, the roots when they changed. `reset`: the PSpace starts empty (its
// contents were transferred away). Unreachable objects are pruned after applying.
struct SpaceDelta {
  int space = 0;
  bool transfer = false;  // one side of a PSpace::Transfer
  bool reset = false;
  bool rootsChanged = false;
  std::map<std::string, std::int64_t> roots;
  std::vector<ObjRec> objects;
  std::vector<TreeChange> trees;
};

void Apply(SpaceState& s, const SpaceDelta& d);

enum class RecKind : std::uint8_t {
  kReady = 1,         // the child opened the store and every PSpace
  kSegment = 2,       // txn, thread, spaces
  kFlushAll = 3,      // since: every segment before it is on the disk
  kFlushSpace = 4,    // space, since: every segment of the PSpace before it is
  kCloseNoWrite = 5,  // space: about to be closed without writing
  kReopen = 6,        // space, stamp: reopened holding the state after the segment `stamp`
  kFault = 7,         // space: the kind of a store-file fault; stamp: 0 injected, 1 met by
                      // an application call (counted only)
};

struct Record {
  RecKind kind = RecKind::kReady;
  std::int64_t txn = 0;
  std::int32_t thread = 0;
  std::vector<SpaceDelta> spaces;
  std::int64_t since = 0;
  std::int32_t space = -1;
  std::int64_t stamp = 0;
};

std::vector<std::uint8_t> Encode(const Record& r);
// False for bytes that are not one whole record.
bool Decode(const std::uint8_t* p, std::size_t n, Record& r);

// An append-only file of records; a record that a kill cut short is ignored by the reader.
class JournalFile {
 public:
  explicit JournalFile(const std::string& path);
  ~JournalFile();
  void Append(const std::vector<std::uint8_t>& bytes);

 private:
  int fd_ = -1;
};
std::vector<Record> ReadJournal(const std::string& path);

struct LogEntry {
  std::int64_t seq = 0;
  std::int64_t txn = 0;
  SpaceDelta delta;
};

struct SpaceModel {
  SpaceState base;
  std::vector<LogEntry> log;
  SpaceState current;
  std::int64_t durableSeq = 0;  // entries with a smaller seq must be in the store
  bool pendingRebase = false;   // closed without writing and not reopened yet
  // Bookkeeping of a checked round: transactions folded into the base at a reopen (the store
  // held them) and those dropped there (closed without writing).
  std::set<std::int64_t> confirmed;
  std::set<std::int64_t> abandoned;
};

// One segment: its transaction and the PSpaces it changed.
struct SegmentInfo {
  std::int64_t txn = 0;
  std::int64_t seq = 0;
  std::vector<int> members;
};

class Model {
 public:
  // `compact`: fold durable log entries into the base (long runs); `journal` may be null.
  Model(int spaces, bool compact, JournalFile* journal, bool keepSegments);

  int NumSpaces() const { return static_cast<int>(spaces_.size()); }
  // The sequence number the next record gets.
  std::int64_t Seq() {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextSeq_;
  }
  // Journals and applies. A kReopen record re-bases its PSpace (its stamp must be known).
  void Add(const Record& r);
  // Starting states (before any record).
  void SetBase(int p, const SpaceState& s);
  // The current state of a PSpace. The caller holds its space lock or its exclusive gate.
  SpaceState& Current(int p) { return spaces_[static_cast<std::size_t>(p)].current; }
  SpaceModel& Space(int p) { return spaces_[static_cast<std::size_t>(p)]; }
  bool PendingRebase(int p) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Space(p).pendingRebase;
  }
  // Whether a transfer into or out of the PSpace is not yet known to be in the store. Closing
  // it without writing would drop one side of the transfer: the other PSpace's roots would
  // name objects the dropped side owns, or the reverse.
  bool UndurableTransfer(int p) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const LogEntry& e : Space(p).log) {
      if (e.delta.transfer && e.seq >= Space(p).durableSeq) return true;
    }
    return false;
  }
  // Matches a stored state against the log: "" and the entry (-1: the base) whose state it
  // equals, or what is wrong (an unknown stamp, a different state, a lost durable entry).
  std::string Match(int p, const SpaceState& stored, int* entry);
  const std::vector<SegmentInfo>& Segments() const { return segments_; }
  // Every OID the records named.
  const std::vector<std::uint64_t>& SeenOids() const { return seenOids_; }
  std::uint64_t NumSegments() const { return numSegments_; }

 private:
  void ApplyLocked(const Record& r, std::int64_t seq);
  void MarkDurable(int p, std::int64_t since);
  int FindStamp(int p, std::int64_t stamp) const;
  SpaceState StateAt(int p, int entry) const;
  void Rebase(int p, int entry);

  std::mutex mutex_;
  std::vector<SpaceModel> spaces_;
  bool compact_;
  JournalFile* journal_;
  bool keepSegments_;
  std::int64_t nextSeq_ = 1;
  std::uint64_t numSegments_ = 0;
  std::vector<SegmentInfo> segments_;
  std::vector<std::uint64_t> seenOids_;
};

}  // namespace stress
