/*
 * Keeps an in-memory model of what each persistent space should hold, so a stress test can check
 * the state a store really holds. Records are encoded as compact byte strings and can be framed
 * into a journal file and read back. The Model takes records under one mutex: segments are applied
 * to a per-space log over a base state, flush records mark a prefix as durable, and reopen records
 * fold the surviving prefix into the base. Match then compares a stored state against the logged
 * state with the same head stamp and reports the first difference.
 */
#include "stress/stress_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace stress {

// Builds a one-line text form used in mismatch messages; vector fields print as name[x,y,z] with
// no spaces, e.g. kids {4,9} gives " kids[4,9]".
std::string ObjRec::Describe() const {
  std::ostringstream out;
  auto list = [&out](const char* name, const std::vector<std::int64_t>& v) {
    out << " " << name << "[";
    for (std::size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
    out << "]";
  };
  out << "#" << id << " oid " << oid << " stamp " << stamp << " value " << value << " a " << a;
  list("kids", kids);
  list("set", set);
  out << " bundle " << label << " one " << one;
  list("many", many);
  list("ints", ints);
  list("tags", tags);
  return out.str();
}

// Marks everything reachable from non-container roots through ForEachChild and erases every other
// object. A tree is kept only if some container root names its id, so trees are never reached
// through object children.
void SpaceState::Prune() {
  std::set<std::int64_t> seen;
  // This local set shadows the member trees; the member is reached through this->trees below.
  std::set<std::int64_t> trees;
  std::vector<std::int64_t> work;
  for (const auto& [name, id] : roots) {
    if (IsContainerRoot(name)) {
      trees.insert(id);
    } else {
      work.push_back(id);
    }
  }
  while (!work.empty()) {
    const std::int64_t id = work.back();
    work.pop_back();
    // The seen check stops the walk from revisiting shared or cyclic children.
    if (!seen.insert(id).second) continue;
    const auto it = objects.find(id);
    if (it != objects.end()) it->second.ForEachChild([&](std::int64_t c) { work.push_back(c); });
  }
  for (auto it = objects.begin(); it != objects.end();) {
    it = seen.count(it->first) != 0 ? std::next(it) : objects.erase(it);
  }
  for (auto it = this->trees.begin(); it != this->trees.end();) {
    it = trees.count(it->first) != 0 ? std::next(it) : this->trees.erase(it);
  }
}

// Scans objects in map order and returns the first one that lists id among its children, or -1
// when none does.
std::int64_t SpaceState::OwnerOf(std::int64_t id) const {
  for (const auto& [oid, o] : objects) {
    bool owns = false;
    o.ForEachChild([&](std::int64_t c) { owns = owns || c == id; });
    if (owns) return oid;
  }
  return -1;
}

// Depth-first walk from top with no visited set; it returns true as soon as id is popped,
// including when id equals top.
bool SpaceState::InSubTree(std::int64_t top, std::int64_t id) const {
  std::vector<std::int64_t> work{top};
  while (!work.empty()) {
    const std::int64_t x = work.back();
    work.pop_back();
    if (x == id) return true;
    const auto it = objects.find(x);
    if (it != objects.end()) it->second.ForEachChild([&](std::int64_t c) { work.push_back(c); });
  }
  return false;
}

// Returns only the first difference found, or an empty string when the states match. The checks
// run in a fixed order: roots, then objects in expected, then objects only in found, then trees
// and their entries both ways.
std::string DiffStates(const SpaceState& expected, const SpaceState& found) {
  std::ostringstream out;
  if (expected.roots != found.roots) {
    out << "roots differ: expected";
    for (const auto& [n, id] : expected.roots) out << " " << n << "->" << id;
    out << "; found";
    for (const auto& [n, id] : found.roots) out << " " << n << "->" << id;
    return out.str();
  }
  for (const auto& [id, o] : expected.objects) {
    const auto f = found.objects.find(id);
    if (f == found.objects.end()) {
      out << "object missing: " << o.Describe();
      return out.str();
    }
    if (f->second != o) {
      out << "object differs: expected " << o.Describe() << "; found " << f->second.Describe();
      return out.str();
    }
  }
  for (const auto& [id, o] : found.objects) {
    if (expected.objects.count(id) == 0) {
      out << "object not in the model: " << o.Describe();
      return out.str();
    }
  }
  for (const auto& [id, t] : expected.trees) {
    const auto f = found.trees.find(id);
    if (f == found.trees.end()) {
      out << "tree " << id << " missing";
      return out.str();
    }
    if (f->second.oid != t.oid) {
      out << "tree " << id << " has oid " << f->second.oid << ", expected " << t.oid;
      return out.str();
    }
    if (f->second.oidMap != t.oidMap) {
      out << "container " << id << " is " << (f->second.oidMap ? "an OID-space map" : "a tree")
          << ", expected " << (t.oidMap ? "an OID-space map" : "a tree");
      return out.str();
    }
    for (const auto& [k, v] : t.entries) {
      const auto e = f->second.entries.find(k);
      if (e == f->second.entries.end() || e->second != v) {
        out << "tree " << id << " key " << k << ": expected payload " << v << ", found "
            << (e == f->second.entries.end() ? std::string("nothing") : std::to_string(e->second));
        return out.str();
      }
    }
    for (const auto& [k, v] : f->second.entries) {
      if (t.entries.count(k) == 0) {
        out << "tree " << id << " holds key " << k << " (payload " << v << ") not in the model";
        return out.str();
      }
    }
  }
  for (const auto& [id, t] : found.trees) {
    if (expected.trees.count(id) == 0) {
      out << "tree " << id << " not in the model";
      return out.str();
    }
  }
  return "";
}

// A reset starts from an empty state before the delta's objects are added. Objects replace whole
// records by id. For trees, full clears entries, then erased keys go and put keys are written, so
// a key both erased and put ends up present. Roots change only when rootsChanged is set, and
// pruning runs last so objects and trees no longer reachable are dropped.
void Apply(SpaceState& s, const SpaceDelta& d) {
  if (d.reset) s = SpaceState();
  for (const ObjRec& o : d.objects) s.objects[o.id] = o;
  for (const TreeChange& t : d.trees) {
    TreeRec& tree = s.trees[t.id];
    tree.oid = t.oid;
    tree.oidMap = t.oidMap;
    if (t.full) tree.entries.clear();
    for (std::int64_t k : t.erased) tree.entries.erase(k);
    for (const auto& [k, v] : t.put) tree.entries[k] = v;
  }
  if (d.rootsChanged) s.roots = d.roots;
  s.Prune();
}

// ---- Encoding: zigzag LEB128 numbers, strings as length and bytes.

namespace {

class Writer {
 public:
  // Unsigned LEB128: seven bits per byte, low group first, high bit set on every byte but the
  // last; 300 becomes 0xAC 0x02.
  void U(std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  // Zigzag maps signed to unsigned so small magnitudes stay short: 0, -1, 1, -2 become 0, 1, 2, 3.
  void I(std::int64_t v) {
    U((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  void S(const std::string& s) {
    U(s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  void V(const std::vector<std::int64_t>& v) {
    U(v.size());
    for (std::int64_t x : v) I(x);
  }
  std::vector<std::uint8_t> out;
};

class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
  // Accepts at most ten bytes (shifts 0 to 63); running out of input or an unterminated number
  // throws, and Decode turns that into a false return.
  std::uint64_t U() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) throw std::runtime_error("short record");
      const std::uint8_t b = *p_++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    throw std::runtime_error("bad number");
  }
  std::int64_t I() {
    const std::uint64_t u = U();
    // Inverts the zigzag: the low bit selects a mask of all ones or zero, so u = 3 gives 1 ^ ~0 =
    // -2.
    return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
  }
  // Each counted item needs at least one byte, so a count above the bytes left is rejected before
  // any vector or string is sized from it.
  std::size_t Count() {
    const std::uint64_t n = U();
    if (n > static_cast<std::uint64_t>(end_ - p_)) throw std::runtime_error("bad count");
    return static_cast<std::size_t>(n);
  }
  std::string S() {
    const std::size_t n = Count();
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  std::vector<std::int64_t> V() {
    std::vector<std::int64_t> v(Count());
    for (std::int64_t& x : v) x = I();
    return v;
  }
  bool AtEnd() const { return p_ == end_; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

void EncodeObj(Writer& w, const ObjRec& o) {
  w.I(o.id);
  w.U(o.oid);
  w.I(o.stamp);
  w.I(o.value);
  w.I(o.a);
  w.V(o.kids);
  w.V(o.set);
  w.I(o.label);
  w.I(o.one);
  w.V(o.many);
  w.V(o.ints);
  w.V(o.tags);
}

ObjRec DecodeObj(Reader& r) {
  ObjRec o;
  o.id = r.I();
  o.oid = r.U();
  o.stamp = r.I();
  o.value = r.I();
  o.a = r.I();
  o.kids = r.V();
  o.set = r.V();
  o.label = r.I();
  o.one = r.I();
  o.many = r.V();
  o.ints = r.V();
  o.tags = r.V();
  return o;
}

// A 64-bit xor-then-multiply hash over the bytes; it only detects torn or corrupted journal
// frames.
std::uint64_t Hash(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

}  // namespace

// The kind goes first as an unsigned number. The tree flags pack full into bit 0 and oidMap into
// bit 1, and Decode reads the same layout in the same order.
std::vector<std::uint8_t> Encode(const Record& r) {
  Writer w;
  w.U(static_cast<std::uint8_t>(r.kind));
  w.I(r.txn);
  w.I(r.thread);
  w.I(r.since);
  w.I(r.space);
  w.I(r.stamp);
  w.U(r.spaces.size());
  for (const SpaceDelta& d : r.spaces) {
    w.I(d.space);
    w.U(d.transfer ? 1 : 0);
    w.U(d.reset ? 1 : 0);
    w.U(d.rootsChanged ? 1 : 0);
    w.U(d.roots.size());
    for (const auto& [name, id] : d.roots) {
      w.S(name);
      w.I(id);
    }
    w.U(d.objects.size());
    for (const ObjRec& o : d.objects) EncodeObj(w, o);
    w.U(d.trees.size());
    for (const TreeChange& t : d.trees) {
      w.I(t.id);
      w.U(t.oid);
      w.U((t.full ? 1 : 0) | (t.oidMap ? 2 : 0));
      w.U(t.put.size());
      for (const auto& [k, v] : t.put) {
        w.I(k);
        w.I(v);
      }
      w.V(t.erased);
    }
  }
  return std::move(w.out);
}

// All or nothing: out is assigned only if every field decodes and the input is used up exactly, so
// trailing bytes also fail. Duplicate root names keep the last id.
bool Decode(const std::uint8_t* p, std::size_t n, Record& out) {
  try {
    Reader r(p, n);
    Record rec;
    rec.kind = static_cast<RecKind>(r.U());
    rec.txn = r.I();
    rec.thread = static_cast<std::int32_t>(r.I());
    rec.since = r.I();
    rec.space = static_cast<std::int32_t>(r.I());
    rec.stamp = r.I();
    rec.spaces.resize(r.Count());
    for (SpaceDelta& d : rec.spaces) {
      d.space = static_cast<int>(r.I());
      d.transfer = r.U() != 0;
      d.reset = r.U() != 0;
      d.rootsChanged = r.U() != 0;
      const std::size_t roots = r.Count();
      for (std::size_t i = 0; i < roots; ++i) {
        std::string name = r.S();
        d.roots[name] = r.I();
      }
      d.objects.resize(r.Count());
      for (ObjRec& o : d.objects) o = DecodeObj(r);
      d.trees.resize(r.Count());
      for (TreeChange& t : d.trees) {
        t.id = r.I();
        t.oid = r.U();
        const std::uint64_t flags = r.U();
        t.full = (flags & 1) != 0;
        t.oidMap = (flags & 2) != 0;
        t.put.resize(r.Count());
        for (auto& [k, v] : t.put) {
          k = r.I();
          v = r.I();
        }
        t.erased = r.V();
      }
    }
    if (!r.AtEnd()) return false;
    out = std::move(rec);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- The journal file: per record its length (4 bytes), hash (8 bytes), then its bytes.

JournalFile::JournalFile(const std::string& path) {
  // O_TRUNC starts each run with an empty journal, and O_APPEND puts each write at the current end
  // of the file.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("cannot create the journal " + path);
}

JournalFile::~JournalFile() {
  if (fd_ >= 0) ::close(fd_);
}

void JournalFile::Append(const std::vector<std::uint8_t>& bytes) {
  // The length and hash are copied in host byte order, so the journal is read back on the same
  // kind of machine.
  std::vector<std::uint8_t> frame(12 + bytes.size());
  const std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
  const std::uint64_t h = Hash(bytes.data(), bytes.size());
  std::memcpy(frame.data(), &n, 4);
  std::memcpy(frame.data() + 4, &h, 8);
  std::memcpy(frame.data() + 12, bytes.data(), bytes.size());
  // One write per record: a kill can cut only the last one short.
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t w = ::write(fd_, frame.data() + done, frame.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte or failed write throws; a partial write loops for the rest of the frame.
    if (w <= 0) throw std::runtime_error("journal write failed");
    done += static_cast<std::size_t>(w);
  }
}

// A missing file yields no bytes and an empty result. Reading stops at the first frame that is cut
// short, fails its hash or does not decode, and the records before it are returned.
std::vector<Record> ReadJournal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  std::vector<Record> out;
  std::size_t at = 0;
  while (at + 12 <= bytes.size()) {
    std::uint32_t n = 0;
    std::uint64_t h = 0;
    std::memcpy(&n, bytes.data() + at, 4);
    std::memcpy(&h, bytes.data() + at + 4, 8);
    if (at + 12 + n > bytes.size() || Hash(bytes.data() + at + 12, n) != h) break;
    Record r;
    if (!Decode(bytes.data() + at + 12, n, r)) break;
    out.push_back(std::move(r));
    at += 12 + n;
  }
  return out;
}

// ---- The model

Model::Model(int spaces, bool compact, JournalFile* journal, bool keepSegments)
    : spaces_(static_cast<std::size_t>(spaces)),
      compact_(compact),
      journal_(journal),
      keepSegments_(keepSegments) {}

// Replaces both base and current with s and drops the log and durable mark; confirmed and
// abandoned sets are left as they are.
void Model::SetBase(int p, const SpaceState& s) {
  std::lock_guard<std::mutex> lock(mutex_);
  SpaceModel& m = Space(p);
  m.base = s;
  m.current = s;
  m.log.clear();
  m.durableSeq = 0;
  m.pendingRebase = false;
}

// The sequence number is taken and the journal written under the same lock, so journal order
// matches seq order; if Append throws, the seq is used but the record is not applied.
void Model::Add(const Record& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t seq = nextSeq_++;
  if (journal_ != nullptr) journal_->Append(Encode(r));
  ApplyLocked(r, seq);
}

void Model::ApplyLocked(const Record& r, std::int64_t seq) {
  switch (r.kind) {
    case RecKind::kReady:
    case RecKind::kFault:
      break;
    // Every space touched by one segment logs its delta under the same seq and txn. Oids are
    // collected with repeats kept.
    case RecKind::kSegment: {
      ++numSegments_;
      SegmentInfo info{r.txn, seq, {}};
      for (const SpaceDelta& d : r.spaces) {
        SpaceModel& m = Space(d.space);
        m.log.push_back(LogEntry{seq, r.txn, d});
        Apply(m.current, d);
        info.members.push_back(d.space);
        for (const ObjRec& o : d.objects) seenOids_.push_back(o.oid);
        for (const TreeChange& t : d.trees) seenOids_.push_back(t.oid);
      }
      if (keepSegments_) segments_.push_back(std::move(info));
      break;
    }
    case RecKind::kFlushAll:
      // A PSpace being closed without writing may lose what it held (the close may have run
      // before the flush wrote it); its reopen re-bases it.
      for (int p = 0; p < NumSpaces(); ++p) {
        if (!Space(p).pendingRebase) MarkDurable(p, r.since);
      }
      break;
    case RecKind::kFlushSpace:
      if (!Space(r.space).pendingRebase) MarkDurable(r.space, r.since);
      break;
    case RecKind::kCloseNoWrite:
      Space(r.space).pendingRebase = true;
      break;
    case RecKind::kReopen: {
      const int entry = FindStamp(r.space, r.stamp);
      // FindStamp returns -1 for the base and -2 for an unknown stamp; only -2 is treated as an
      // error.
      if (entry < -1) throw std::runtime_error("reopen record names an unknown stamp");
      Rebase(r.space, entry);
      Space(r.space).pendingRebase = false;
      break;
    }
  }
}

// durableSeq only moves forward. With compaction, log entries below it are folded into the base
// and dropped; seqs 3, 5 and 9 with since 6 fold 3 and 5 and keep 9.
void Model::MarkDurable(int p, std::int64_t since) {
  SpaceModel& m = Space(p);
  m.durableSeq = std::max(m.durableSeq, since);
  if (!compact_) return;
  std::size_t n = 0;
  while (n < m.log.size() && m.log[n].seq < m.durableSeq) Apply(m.base, m.log[n++].delta);
  m.log.erase(m.log.begin(), m.log.begin() + static_cast<std::ptrdiff_t>(n));
}

// Searches newest first, so a txn logged twice matches its latest entry; -1 means the base head
// matches, -2 means nothing does.
int Model::FindStamp(int p, std::int64_t stamp) const {
  const SpaceModel& m = spaces_[static_cast<std::size_t>(p)];
  for (std::size_t i = m.log.size(); i-- > 0;) {
    if (m.log[i].txn == stamp) return static_cast<int>(i);
  }
  return m.base.HeadStamp() == stamp ? -1 : -2;
}

// Entry -1 returns the base unchanged; entry k applies log entries 0 through k.
SpaceState Model::StateAt(int p, int entry) const {
  const SpaceModel& m = spaces_[static_cast<std::size_t>(p)];
  SpaceState s = m.base;
  for (int i = 0; i <= entry; ++i) Apply(s, m.log[static_cast<std::size_t>(i)].delta);
  return s;
}

// Entries up to entry become part of the base and their txns are confirmed. Later ones are marked
// abandoned, and current restarts from the new base.
void Model::Rebase(int p, int entry) {
  SpaceModel& m = Space(p);
  for (int i = 0; i <= entry; ++i) {
    Apply(m.base, m.log[static_cast<std::size_t>(i)].delta);
    m.confirmed.insert(m.log[static_cast<std::size_t>(i)].txn);
  }
  for (std::size_t i = static_cast<std::size_t>(entry + 1); i < m.log.size(); ++i) {
    m.abandoned.insert(m.log[i].txn);
  }
  m.log.clear();
  m.current = m.base;
}

// Returns an empty string and sets *entry, if given, when stored equals the logged state at its
// head stamp; otherwise returns the reason.
std::string Model::Match(int p, const SpaceState& stored, int* entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  const SpaceModel& m = Space(p);
  const std::int64_t stamp = stored.HeadStamp();
  const int at = FindStamp(p, stamp);
  std::ostringstream why;
  if (at < -1) {
    why << "the stored head names transaction " << stamp
        << ", which is not the base nor one of the " << m.log.size() << " transactions since (base "
        << m.base.HeadStamp() << ", last "
        << (m.log.empty() ? m.base.HeadStamp() : m.log.back().txn) << ")";
    return why.str();
  }
  const SpaceState expected = StateAt(p, at);
  const std::string diff = DiffStates(expected, stored);
  if (!diff.empty()) {
    why << "the stored state is not the state after transaction " << stamp << ": " << diff;
    return why.str();
  }
  // durable ends at the index of the last log entry below durableSeq, or -1; with seqs 4, 7, 10
  // and durableSeq 8 it is 1, so a store at entry 0 is reported missing the txn of entry 1.
  int durable = -1;
  while (durable + 1 < static_cast<int>(m.log.size()) &&
         m.log[static_cast<std::size_t>(durable + 1)].seq < m.durableSeq) {
    ++durable;
  }
  if (at < durable) {
    why << "flushed transaction " << m.log[static_cast<std::size_t>(at + 1)].txn
        << " is missing: the store holds the state after " << stamp << " but "
        << m.log[static_cast<std::size_t>(durable)].txn << " was flushed";
    return why.str();
  }
  if (entry != nullptr) *entry = at;
  return "";
}

}  // namespace stress
