// Many small objects over several PSpaces under a memory budget: persist, reopen and walk,
// change 1 % at random, drop 1 % in small sub-trees and delete them.
//
// ZopsScale/<N> (one iteration, every phase timed on its own; the counters are the result):
//   Each of kPSpaces PSpaces holds about N / kPSpaces objects: a spine of nodes from the named
//   root "root", each spine node owning through `sub` a chain of kSubTree nodes (a small
//   sub-tree), so a group is kSubTree + 1 objects.
//   persist  the groups are built under the space lock in batches of kBatch objects; between
//            batches the PSpace is written (no flush) and, when its evictable size is over the
//            budget, collected (SynchronousGc, what the collector thread does when it is
//            asked); one flushed write of all PSpaces at the end.
//   reopen   the store and its PSpaces opened again.
//   walk     every object visited once from the roots, in batches of kBatch under the lock,
//            collecting over budget in between as above; the spine nodes' OIDs are kept.
//   change   N / 100 objects, chosen at random (spine node, then a depth in its sub-tree), get
//            a new value through AssignValue; then a flushed write of every PSpace.
//   drop     N / 100 / kSubTree distinct spine nodes, at random, lose their sub-tree (AssignPref to
//            null), which queues the sub-tree for permanent deletion; then a flushed write.
//   delete   deletion batches (DosWriter::DeleteSomeObjects, what the writer thread runs)
//            until none is left, or until ZOPS_SCALE_DELETE_SECONDS (default 300) passed.
//
// Memory budget: kMemoryBudget bytes of resident objects for the whole store, split evenly
// over the PSpaces. The collector counts an object's serialised size against a space's budget
// (SetEvictableObjectSizeInBytes), not its memory, so the benchmark sets each space's budget to
// its share of kMemoryBudget times the serialised bytes per resident byte of a node (both
// measured first, see ZopsResidentBytes).
//
// ZopsResidentBytes/<N>: what N nodes cost in memory (resident set growth, /proc/self/statm),
// per node, in four states: a plain C++ struct with the same fields (value and two raw
// pointers: the application's data), transient runtime objects registered with a space,
// persistent and dirty (OID, resident table, dirty set), and persistent after their write. The
// counter lib_bytes_per_object is the persistent clean cost beyond the plain struct; the
// computed_* counters give the parts from the data structures' sizes.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "residency/resident_object_map.h"
#include "residency/rot.h"
#include "writer/dos_writer.h"
#include "zoObject/obj_sys_state.h"
#include "zoPersistStore/pspace/pspace.h"
#include "zoPersistStore/residency/cref.h"
#include "zoPersistStore/store/persist_store.h"
#include "zoPersistStore/store/thread_context.h"
#include "zops_bench_support.h"

namespace norv {
namespace {

using Clock = std::chrono::steady_clock;
using bench::InPSpace;
using bench::ScratchDir;

constexpr int kPSpaces = 8;
constexpr std::int64_t kSubTree = 10;
constexpr std::int64_t kBatch = 65536;
constexpr std::int64_t kMemoryBudget = std::int64_t{1} << 30;

class ScaleNode : public PersistableObject<ScaleNode> {
  NORV_REFLECTED_CLASS(ScaleNode, "bench::ScaleNode")

 public:
  void Serialise(Archive& ar) const {
    ar.WriteFixed64(static_cast<std::uint64_t>(value));
    ar << next << sub;
  }
  void Deserialise(InputArchive& ar) {
    value = static_cast<std::int64_t>(ar.ReadFixed64());
    ar >> next >> sub;
  }
  void VisitPrefs(IPrefVisitor& v) const { v << next << sub; }
  void VisitObjects(IObjectVisitor& v) const { v << next << sub; }

  std::int64_t value = 0;
  cref<ScaleNode> next;  // the next spine node, or the next node of a sub-tree's chain
  cref<ScaleNode> sub;   // a spine node's sub-tree
};

// The application's data of a ScaleNode without any library: what "the object itself" is.
struct PlainNode {
  std::int64_t value = 0;
  PlainNode* next = nullptr;
  PlainNode* sub = nullptr;
};

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Resident set of the process now, in bytes.
std::int64_t RssBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// Peak resident set of the process so far, in bytes.
std::int64_t PeakRssBytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::int64_t>(u.ru_maxrss) * 1024;
}

PersistStore* OpenStore(const std::string& path, EOpenMode mode) {
  ScaleNode::Class();
  PersistStoreSettings settings;
  settings.SetstartObjectDeletion(false);
  if (std::getenv("ZOPS_BENCH_BUFFERED") != nullptr)
    settings.lssSettings.enableFileBuffering = true;
  return OpenPersistStore(path.c_str(), mode, settings);
}

cref<ScaleNode> Ref(ScaleNode* n) { return cref<ScaleNode>(n); }

ScaleNode* Bind(PSpace* ps, OID oid) {
  return static_cast<ScaleNode*>(ps->BindObject(oid).object());
}

OID OidOf(const ScaleNode* n) { return OID::FromValue(n->GetOid()); }

// Collects the PSpace's space when its evictable size is over its budget; the caller holds no
// space lock. Returns whether it collected.
bool CollectIfOverBudget(PSpace* ps) {
  CSpace* cs = ps->GetCSpace();
  if (GetEvictableBytes(cs) <= GetMemoryBudgetInBytes(cs)) return false;
  SynchronousGc(cs);
  return true;
}

// Serialised bytes of a node as the store writes it (the evictor's measure of it).
std::int64_t SerialisedNodeBytes(PSpace* ps) {
  InPSpace in(ps);
  ScaleNode* a = ScaleNode::New(nullptr);
  ScaleNode* b = ScaleNode::New(nullptr);
  ScaleNode* c = ScaleNode::New(nullptr);
  ps->AddRoot("probe", a->AsIPersistable());
  AssignPref(a->AsIObject(), a->next, Ref(b));
  AssignPref(a->AsIObject(), a->sub, Ref(c));
  const std::int64_t bytes = MeasurePersistableObjectSize(a->AsIPersistable());
  ps->RemoveRoot("probe");
  return bytes;
}

// --- What a resident node costs ---------------------------------------------------------

struct ResidentCost {
  double plain = 0;       // bytes per PlainNode (malloc)
  double transient = 0;   // a ScaleNode registered with a space (pool block, collector entry)
  double persist = 0;     // made persistent and dirty: resident table, dirty set
  double write = 0;       // written: the store file's index entry and buffers
  double serialised = 0;  // what the evictor counts per node
  double rotSlots = 0;    // the resident table's slots per node (empty ones included)
  double Resident() const { return transient + persist; }
};

// Each step is measured by the growth of the resident set over n nodes. Allocators keep what
// is freed, so each step measures new memory only; the process should not have freed much
// before (the benchmark runs it first).
ResidentCost MeasureResidentCost(std::int64_t n) {
  ResidentCost cost;
  const auto per = [n](std::int64_t before) {
    return static_cast<double>(RssBytes() - before) / static_cast<double>(n);
  };
  std::vector<void*> keep;
  keep.reserve(static_cast<std::size_t>(n));
  {
    const std::int64_t before = RssBytes();
    for (std::int64_t i = 0; i < n; ++i) keep.push_back(new PlainNode{i, nullptr, nullptr});
    cost.plain = per(before);
  }
  ScratchDir dir;
  PersistStore* store = OpenStore(dir.File("r.lss"), OM_CREATE_NEW);
  PSpace* ps = store->OpenPSpace("r", OM_CREATE_NEW);
  cost.serialised = static_cast<double>(SerialisedNodeBytes(ps));
  std::vector<void*> nodes;
  nodes.reserve(static_cast<std::size_t>(n));
  {
    // Transient objects of the space, alive while the lock is held (no collection runs).
    InPSpace in(ps);
    std::int64_t before = RssBytes();
    for (std::int64_t i = 0; i < n; ++i) {
      ScaleNode* node = ScaleNode::New(nullptr);
      node->value = i;
      nodes.push_back(node);
    }
    cost.transient = per(before);
    // Linked through the runtime from a root: each becomes persistent as it is assigned.
    before = RssBytes();
    auto* prev = static_cast<ScaleNode*>(nodes[0]);
    ps->AddRoot("root", prev->AsIPersistable());
    for (std::int64_t i = 1; i < n; ++i) {
      auto* node = static_cast<ScaleNode*>(nodes[static_cast<std::size_t>(i)]);
      AssignPref(prev->AsIObject(), prev->next, Ref(node));
      prev = node;
    }
    cost.persist = per(before);
    cost.rotSlots = static_cast<double>(ps->GetRot().GetTableBytes()) / static_cast<double>(n);
  }
  const std::int64_t before = RssBytes();
  ps->WriteDirtyObjectsToLss(false);
  cost.write = per(before);
  ps->Close();
  store->Close();
  for (void* p : keep) delete static_cast<PlainNode*>(p);
  return cost;
}

// The cost measured by the first call in the process (later measures would reuse the memory
// that the first one freed).
const ResidentCost& FirstResidentCost(std::int64_t n) {
  static const ResidentCost cost = MeasureResidentCost(n);
  return cost;
}

void ZopsResidentBytes(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  ResidentCost cost;
  for (auto _ : state) cost = FirstResidentCost(n);
  state.counters["plain_bytes"] = cost.plain;
  state.counters["transient_bytes"] = cost.transient;
  state.counters["persist_bytes"] = cost.persist;
  state.counters["write_bytes"] = cost.write;
  state.counters["lib_bytes_per_object"] = cost.Resident() - cost.plain;
  // What the library keeps beside each clean resident object's own fields: the runtime's header,
  // the OID word, the collector's entry (address and the 16-bit index of its interface table)
  // and the resident table's share of slots.
  state.counters["side_bytes_per_object"] =
      static_cast<double>(sizeof(ObjSysState) + sizeof(PersistObjState) + sizeof(void*) +
                          sizeof(std::uint16_t)) +
      cost.rotSlots;
  state.counters["rot_bytes_per_object"] = cost.rotSlots;
  state.counters["serialised_bytes"] = cost.serialised;
  // From the data structures: the node as the pool holds it (16-byte classes), the runtime's
  // header and OID word within it, the collector's table entry, the resident table's slot
  // (kept 7/16 to 7/8 full) and, while dirty, the dirty set's entry.
  state.counters["sizeof_node"] = static_cast<double>(sizeof(ScaleNode));
  state.counters["sizeof_header"] = static_cast<double>(sizeof(ObjSysState));
  state.counters["sizeof_oid_word"] = static_cast<double>(sizeof(PersistObjState));
  // The collector's entry: the address and the 16-bit index of the interface table.
  state.counters["sizeof_gc_entry"] = static_cast<double>(sizeof(void*) + sizeof(std::uint16_t));
  state.counters["sizeof_rot_slot"] = static_cast<double>(sizeof(ResidentObjectMap::Slot));
  state.counters["sizeof_dirty_entry"] = static_cast<double>(sizeof(ptr<const IPersistable>));
  state.counters["sizeof_plain"] = static_cast<double>(sizeof(PlainNode));
}

// --- The whole life of a large store ------------------------------------------------------

struct Phase {
  const char* name;
  double seconds = 0;
  double items = 0;
  std::int64_t rssAfter = 0;
};

void ZopsScale(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::int64_t groupsPerSpace = n / kPSpaces / (kSubTree + 1);
  const std::int64_t total = groupsPerSpace * kPSpaces * (kSubTree + 1);
  const char* capText = std::getenv("ZOPS_SCALE_DELETE_SECONDS");
  const double deleteCap = capText != nullptr ? std::atof(capText) : 300.0;
  const ResidentCost& cost = FirstResidentCost(std::min<std::int64_t>(n, 1000000));
  // The evictor counts serialised bytes: each space's budget is its share of the memory budget,
  // in those units.
  const auto spaceBudget = static_cast<std::int64_t>(static_cast<double>(kMemoryBudget) / kPSpaces *
                                                     cost.serialised / cost.Resident());

  Phase persist{"persist"};
  Phase reopen{"reopen"};
  Phase walk{"walk"};
  Phase change{"change"};
  Phase drop{"drop"};
  Phase del{"delete"};
  std::uint64_t gcs = 0;
  std::int64_t deleted = 0;
  bool deleteDone = false;
  std::int64_t residentAfterWalk = 0;
  LssStats stats;
  std::int64_t left = 0;

  for (auto _ : state) {
    ScratchDir dir;
    const std::string path = dir.File("scale.lss");
    std::mt19937_64 rng(12345);

    // persist
    auto t0 = Clock::now();
    PersistStore* store = OpenStore(path, OM_CREATE_NEW);
    std::vector<PSpace*> spaces;
    for (int p = 0; p < kPSpaces; ++p) {
      PSpace* ps = store->OpenPSpace(("p" + std::to_string(p)).c_str(), OM_CREATE_NEW);
      SetMemoryBudgetInBytes(ps->GetCSpace(), spaceBudget);
      spaces.push_back(ps);
      OID tail;
      std::int64_t made = 0;
      for (std::int64_t g = 0; g < groupsPerSpace;) {
        {
          InPSpace in(ps);
          ScaleNode* spine;
          if (tail.IsNull()) {
            spine = ScaleNode::New(nullptr);
            ps->AddRoot("root", spine->AsIPersistable());
          } else {
            spine = Bind(ps, tail);
          }
          for (std::int64_t inBatch = 0; g < groupsPerSpace && inBatch < kBatch; ++g) {
            if (g > 0) {
              ScaleNode* next = ScaleNode::New(nullptr);
              next->value = made;
              AssignPref(spine->AsIObject(), spine->next, Ref(next));
              spine = next;
            }
            ++made;
            ScaleNode* prev = nullptr;
            for (std::int64_t k = 0; k < kSubTree; ++k) {
              ScaleNode* node = ScaleNode::New(nullptr);
              node->value = made++;
              if (prev == nullptr) {
                AssignPref(spine->AsIObject(), spine->sub, Ref(node));
              } else {
                AssignPref(prev->AsIObject(), prev->next, Ref(node));
              }
              prev = node;
            }
            inBatch += kSubTree + 1;
          }
          tail = OidOf(spine);
        }
        ps->WriteDirtyObjectsToLss(false);
        CollectIfOverBudget(ps);
      }
    }
    for (PSpace* ps : spaces) ps->WriteDirtyObjectsToLss(true);
    persist.seconds = Seconds(t0);
    persist.items = static_cast<double>(total);
    persist.rssAfter = RssBytes();
    for (PSpace* ps : spaces) gcs += GetNumGcs(ps->GetCSpace());
    for (PSpace* ps : spaces) ps->Close();
    store->Close();
    spaces.clear();

    // reopen
    t0 = Clock::now();
    store = OpenStore(path, OM_OPEN_EXISTING);
    for (int p = 0; p < kPSpaces; ++p) {
      PSpace* ps = store->OpenPSpace(("p" + std::to_string(p)).c_str(), OM_OPEN_EXISTING);
      SetMemoryBudgetInBytes(ps->GetCSpace(), spaceBudget);
      spaces.push_back(ps);
    }
    reopen.seconds = Seconds(t0);
    reopen.rssAfter = RssBytes();

    // walk
    t0 = Clock::now();
    std::vector<std::vector<OID>> spineOids(kPSpaces);
    std::int64_t visited = 0;
    for (int p = 0; p < kPSpaces; ++p) {
      PSpace* ps = spaces[static_cast<std::size_t>(p)];
      std::vector<OID>& oids = spineOids[static_cast<std::size_t>(p)];
      oids.reserve(static_cast<std::size_t>(groupsPerSpace));
      OID at;
      bool more = true;
      while (more) {
        {
          InPSpace in(ps);
          ScaleNode* spine =
              at.IsNull() ? static_cast<ScaleNode*>(ps->GetRoot("root").object()) : Bind(ps, at);
          for (std::int64_t inBatch = 0; inBatch < kBatch;) {
            oids.push_back(OidOf(spine));
            ++visited;
            for (ScaleNode* s = spine->sub ? spine->sub.Get() : nullptr; s != nullptr;
                 s = s->next ? s->next.Get() : nullptr) {
              ++visited;
            }
            inBatch += kSubTree + 1;
            if (!spine->next) {
              more = false;
              break;
            }
            spine = spine->next.Get();
          }
          at = more ? OidOf(spine) : OID();
        }
        CollectIfOverBudget(ps);
      }
      residentAfterWalk += static_cast<std::int64_t>(ps->GetRot().GetNumResidentObjects());
    }
    walk.seconds = Seconds(t0);
    walk.items = static_cast<double>(visited);
    walk.rssAfter = RssBytes();
    if (visited != total) state.SkipWithError("the walk did not find every object");

    // change
    t0 = Clock::now();
    const std::int64_t changes = total / 100;
    {
      std::vector<std::int64_t> perSpace(kPSpaces, 0);
      for (std::int64_t i = 0; i < changes; ++i) ++perSpace[rng() % kPSpaces];
      for (int p = 0; p < kPSpaces; ++p) {
        PSpace* ps = spaces[static_cast<std::size_t>(p)];
        const std::vector<OID>& oids = spineOids[static_cast<std::size_t>(p)];
        for (std::int64_t done = 0; done < perSpace[static_cast<std::size_t>(p)];) {
          {
            InPSpace in(ps);
            for (std::int64_t k = 0; k < kBatch && done < perSpace[static_cast<std::size_t>(p)];
                 ++k, ++done) {
              // Depth 0 is the spine node, 1 to kSubTree the nodes of its sub-tree.
              ScaleNode* node = Bind(ps, oids[rng() % oids.size()]);
              const auto depth = static_cast<std::int64_t>(rng() % (kSubTree + 1));
              ScaleNode* down = depth > 0 && node->sub ? node->sub.Get() : nullptr;
              for (std::int64_t d = 1; down != nullptr && d < depth && down->next; ++d) {
                down = down->next.Get();
              }
              if (down != nullptr) node = down;
              AssignValue<std::int64_t>(node->AsIObject(), node->value, node->value + 1);
            }
          }
          ps->WriteDirtyObjectsToLss(false);
          CollectIfOverBudget(ps);
        }
      }
      for (PSpace* ps : spaces) ps->WriteDirtyObjectsToLss(true);
    }
    change.seconds = Seconds(t0);
    change.items = static_cast<double>(changes);
    change.rssAfter = RssBytes();

    // drop
    t0 = Clock::now();
    const std::int64_t dropsPerSpace = total / 100 / kSubTree / kPSpaces;
    for (int p = 0; p < kPSpaces; ++p) {
      PSpace* ps = spaces[static_cast<std::size_t>(p)];
      const std::vector<OID>& oids = spineOids[static_cast<std::size_t>(p)];
      std::vector<bool> taken(oids.size(), false);
      InPSpace in(ps);
      for (std::int64_t d = 0; d < dropsPerSpace;) {
        const std::size_t i = rng() % oids.size();
        if (taken[i]) continue;
        taken[i] = true;
        ScaleNode* spine = Bind(ps, oids[i]);
        AssignPref(spine->AsIObject(), spine->sub, cref<ScaleNode>());
        ++d;
      }
    }
    for (PSpace* ps : spaces) ps->WriteDirtyObjectsToLss(true);
    drop.seconds = Seconds(t0);
    drop.items = static_cast<double>(dropsPerSpace * kPSpaces * kSubTree);
    drop.rssAfter = RssBytes();

    // delete
    t0 = Clock::now();
    const std::uint64_t deletedBefore = store->GetDosWriter().GetNumObjectsDeleted();
    deleteDone = true;
    while (store->GetDosWriter().DeleteSomeObjects()) {
      if (Seconds(t0) > deleteCap) {
        deleteDone = false;
        break;
      }
    }
    deleted =
        static_cast<std::int64_t>(store->GetDosWriter().GetNumObjectsDeleted() - deletedBefore);
    del.seconds = Seconds(t0);
    del.items = static_cast<double>(deleted);
    del.rssAfter = RssBytes();
    if (deleteDone && deleted != dropsPerSpace * kPSpaces * kSubTree) {
      state.SkipWithError("deletion deleted another number of objects than were dropped");
    }

    for (PSpace* ps : spaces) gcs += GetNumGcs(ps->GetCSpace());
    stats = store->GetLss()->GetStats();
    left = store->GetNumPersistableObjects();
    for (PSpace* ps : spaces) ps->Close();
    store->Close();
    state.SetIterationTime(persist.seconds + reopen.seconds + walk.seconds + change.seconds +
                           drop.seconds + del.seconds);
  }

  for (const Phase* ph : {&persist, &reopen, &walk, &change, &drop, &del}) {
    const std::string name = ph->name;
    state.counters[name + "_s"] = ph->seconds;
    if (ph->items > 0 && ph->seconds > 0) state.counters[name + "_per_s"] = ph->items / ph->seconds;
    state.counters[name + "_rss_mb"] = static_cast<double>(ph->rssAfter) / (1 << 20);
  }
  state.counters["objects"] = static_cast<double>(total);
  state.counters["deleted"] = static_cast<double>(deleted);
  state.counters["delete_done"] = deleteDone ? 1 : 0;
  state.counters["objects_left"] = static_cast<double>(left);
  state.counters["collections"] = static_cast<double>(gcs);
  state.counters["resident_after_walk"] = static_cast<double>(residentAfterWalk);
  state.counters["space_budget_bytes"] = static_cast<double>(spaceBudget);
  state.counters["peak_rss_mb"] = static_cast<double>(PeakRssBytes()) / (1 << 20);
  state.counters["lib_bytes_per_object"] = cost.Resident() - cost.plain;
  state.counters["resident_bytes_per_object"] = cost.Resident();
  state.counters["file_mb"] = static_cast<double>(stats.fileSize) / (1 << 20);
  state.counters["live_mb"] = static_cast<double>(stats.liveBytes) / (1 << 20);
  state.counters["file_per_live"] = stats.liveBytes > 0 ? static_cast<double>(stats.fileSize) /
                                                              static_cast<double>(stats.liveBytes)
                                                        : 0;
  state.SetItemsProcessed(total);
}

BENCHMARK(ZopsResidentBytes)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ZopsScale)->Arg(1000000)->Arg(10000000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

}  // namespace
}  // namespace norv

BENCHMARK_MAIN();
