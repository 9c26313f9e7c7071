// The resident object table's hash table against a model: random insertions and erasures
// (which shift entries back over long probe runs), growth, reservation and pending entries;
// objects of several classes, whose tables and deleted marks come back from the one-word slots,
// also when moved into another map.

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "pspace/pspace_test_util.h"
#include "residency/resident_object_map.h"
#include "writer/object_flags.h"

namespace norv {
namespace {

using test::NewNode;
using test::Node;

// A class whose header does not start the object (the virtual table pointer comes first).
class Shifted : public PersistableObject<Shifted> {
  NORV_REFLECTED_CLASS(Shifted, "test::ResidentObjectMapShifted")
  virtual ~Shifted() = default;
  virtual int Kind() const { return 1; }
  void Serialise(Archive&) const {}
  void Deserialise(InputArchive&) {}
  void VisitPrefs(IPrefVisitor&) const {}
};

const std::atomic<std::uint32_t>* FlagsOf(ptr<IPersistable> p) {
  return &p.table()->GetSysState(p.object()).flags;
}

// Objects 2 and 5 are permanently deleted: their slots carry the mark from their flag words.
bool Deleted(std::size_t which) { return which == 2 || which == 5; }

TEST(ResidentObjectMapTest, AgreesWithAModelUnderRandomInsertionsAndErasures) {
  CSpace* cs = CreateCSpace(-2, GCThreadFn{});
  {
    CSpaceLock lock(cs, CSLM_WRITE);
    DeclareThreadPtr<CSpace> saved;
    SetThreadCSpace(cs);
    std::vector<ptr<IPersistable>> objects;
    for (int i = 0; i < 8; ++i) {
      objects.push_back(i % 2 == 0 ? NewNode(i)->AsIPersistable()
                                   : Shifted::New(nullptr)->AsIPersistable());
    }
    ASSERT_NE(reinterpret_cast<const char*>(FlagsOf(objects[1])),
              static_cast<const char*>(objects[1].object()));
    MarkPermanentlyDeleted(objects[2]);
    MarkPermanentlyDeleted(objects[5]);

    ResidentObjectMap map;
    EXPECT_EQ(map.Find(OID(1, 1)), nullptr);
    EXPECT_FALSE(map.Erase(OID(1, 1)));
    // The null OID marks empty slots: it never matches one and cannot be entered.
    bool inserted = false;
    map.FindOrInsert(OID(1, 1), inserted);
    EXPECT_EQ(map.Find(OID()), nullptr);
    EXPECT_THROW(map.FindOrInsert(OID(), inserted), NorvSystemException);
    EXPECT_TRUE(map.Erase(OID(1, 1)));
    std::unordered_map<std::uint64_t, std::size_t> model;
    std::mt19937_64 rng(3);
    // Few distinct OIDs with clustered low words: runs collide and wrap around the table.
    for (int step = 0; step < 200000; ++step) {
      const OID oid(static_cast<std::uint32_t>(rng() % 3000),
                    1 + static_cast<std::uint32_t>(rng() % 2));
      if (rng() % 3 == 0) {
        EXPECT_EQ(map.Erase(oid), model.erase(oid.GetValue()) == 1);
      } else {
        const std::size_t which = rng() % objects.size();
        const std::uint64_t word = map.ResidentWord(objects[which]);
        bool inserted = false;
        ResidentObjectMap::Slot& s = map.FindOrInsert(oid, inserted);
        EXPECT_EQ(inserted, model.count(oid.GetValue()) == 0);
        ResidentObjectMap::Set(s, word);
        model[oid.GetValue()] = which;
      }
      if (step % 5000 == 0) {
        ASSERT_EQ(map.size(), model.size());
        std::size_t seen = 0;
        map.ForEach([&](const ResidentObjectMap::Slot& s) {
          ++seen;
          auto it = model.find(s.oid);
          ASSERT_NE(it, model.end());
          EXPECT_EQ(s.Address(), objects[it->second].object());
        });
        EXPECT_EQ(seen, model.size());
        for (const auto& [key, which] : model) {
          const ResidentObjectMap::Slot* s = map.Find(OID::FromValue(key));
          ASSERT_NE(s, nullptr);
          EXPECT_TRUE(s->IsResident());
          EXPECT_EQ(map.Object(*s), objects[which]);
          EXPECT_EQ(map.Object(*s).table(), objects[which].table());
          EXPECT_EQ(s->IsDeleted(), Deleted(which));
        }
      }
    }
    EXPECT_LE(map.size() * 8, map.capacity() * 7);

    // Into another map that met the classes in the other order: the words are made anew.
    ResidentObjectMap other;
    other.ResidentWord(objects[1]);
    map.ForEach([&](const ResidentObjectMap::Slot& from) {
      const std::uint64_t word = other.ResidentWord(map, from);
      bool inserted = false;
      ResidentObjectMap::Set(other.FindOrInsert(OID::FromValue(from.oid), inserted), word);
    });
    ASSERT_EQ(other.size(), model.size());
    for (const auto& [key, which] : model) {
      const ResidentObjectMap::Slot* s = other.Find(OID::FromValue(key));
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(other.Object(*s).table(), objects[which].table());
      EXPECT_EQ(other.Object(*s), objects[which]);
      EXPECT_EQ(s->IsDeleted(), Deleted(which));
    }
    // The mark changes alone: the object and its class stay.
    ResidentObjectMap::Slot* first = other.Find(OID::FromValue(model.begin()->first));
    const std::size_t which = model.begin()->second;
    ResidentObjectMap::SetDeleted(*first, !Deleted(which));
    EXPECT_EQ(first->IsDeleted(), !Deleted(which));
    EXPECT_EQ(other.Object(*first), objects[which]);
    ResidentObjectMap::SetDeleted(*first, Deleted(which));
    EXPECT_EQ(first->IsDeleted(), Deleted(which));

    // Reservation keeps slots where they are; a pending entry holds its placeholder.
    map.Clear();
    map.Reserve(1000);
    const std::size_t capacity = map.capacity();
    int placeholder = 0;
    for (std::uint32_t i = 1; i <= 1000; ++i) {
      bool inserted = false;
      ResidentObjectMap::Set(map.FindOrInsert(OID(i, 7), inserted),
                             ResidentObjectMap::PendingWord(&placeholder));
    }
    EXPECT_EQ(map.capacity(), capacity);
    const ResidentObjectMap::Slot* pending = map.Find(OID(500, 7));
    ASSERT_NE(pending, nullptr);
    EXPECT_FALSE(pending->IsResident());
    EXPECT_EQ(pending->Address(), &placeholder);
    // An address beyond 47 bits is refused before any slot changes.
    const std::size_t size = map.size();
    auto* const high = reinterpret_cast<void*>(std::uintptr_t{1} << 47);
    EXPECT_THROW(map.ResidentWord(ptr<IPersistable>(high, objects[0].table())),
                 NorvSystemException);
    EXPECT_EQ(map.size(), size);
  }
  Destroy(cs);
}

// Tables of 2 MiB and more live in a mapping of their own: entries survive growth into it and
// within it (of sequential and of scattered OIDs), erasure inside it and a reservation, and a
// clear leaves a working empty table.
TEST(ResidentObjectMapTest, LargeTablesKeepTheirEntriesThroughGrowthErasureAndClear) {
  constexpr std::uint32_t kCount = 150000;  // grows through 4 MiB of slots
  auto placeholder = [](std::uint32_t i) { return reinterpret_cast<void*>(std::uintptr_t{i}); };
  ResidentObjectMap map;
  for (std::uint32_t i = 1; i <= kCount; ++i) {
    bool inserted = false;
    ResidentObjectMap::Set(map.FindOrInsert(OID(3, i), inserted),
                           ResidentObjectMap::PendingWord(placeholder(i)));
    ASSERT_TRUE(inserted) << i;
  }
  EXPECT_GE(map.capacity() * sizeof(ResidentObjectMap::Slot), std::size_t{2} << 20);
  for (std::uint32_t i = 2; i <= kCount; i += 2) ASSERT_TRUE(map.Erase(OID(3, i))) << i;
  auto check = [&] {
    ASSERT_EQ(map.size(), kCount / 2);
    for (std::uint32_t i = 1; i <= kCount; ++i) {
      const ResidentObjectMap::Slot* s = map.Find(OID(3, i));
      if (i % 2 == 0) {
        ASSERT_EQ(s, nullptr) << i;
      } else {
        ASSERT_NE(s, nullptr) << i;
        ASSERT_EQ(s->Address(), placeholder(i)) << i;
      }
    }
  };
  check();
  map.Reserve(4 * kCount);
  check();
  // Scattered OIDs grow the mapped table further, through collisions and runs that wrap around
  // its end.
  std::mt19937_64 rng(17);
  std::unordered_map<std::uint64_t, std::uint32_t> scattered;
  const std::size_t reserved = map.capacity();
  while (scattered.size() < 6 * kCount) {
    const OID oid(static_cast<std::uint32_t>(4 + rng() % 64), static_cast<std::uint32_t>(rng()));
    bool inserted = false;
    ResidentObjectMap::Slot& s = map.FindOrInsert(oid, inserted);
    ASSERT_EQ(inserted, scattered.count(oid.GetValue()) == 0);
    const auto mark = static_cast<std::uint32_t>(rng() | 1);
    ResidentObjectMap::Set(s, ResidentObjectMap::PendingWord(placeholder(mark)));
    scattered[oid.GetValue()] = mark;
  }
  ASSERT_EQ(map.size(), kCount / 2 + scattered.size());
  EXPECT_GT(map.capacity(), reserved);
  for (const auto& [key, mark] : scattered) {
    const ResidentObjectMap::Slot* s = map.Find(OID::FromValue(key));
    ASSERT_NE(s, nullptr) << key;
    ASSERT_EQ(s->Address(), placeholder(mark)) << key;
  }
  for (const auto& [key, mark] : scattered) ASSERT_TRUE(map.Erase(OID::FromValue(key)));
  check();
  map.Clear();
  EXPECT_EQ(map.capacity(), 0u);
  EXPECT_EQ(map.Find(OID(3, 1)), nullptr);
  bool inserted = false;
  map.FindOrInsert(OID(3, 1), inserted);
  EXPECT_TRUE(inserted);
  EXPECT_EQ(map.size(), 1u);
}

}  // namespace
}  // namespace norv
