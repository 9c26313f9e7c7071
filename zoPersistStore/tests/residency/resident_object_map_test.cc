// The resident object table's hash table against a model: random insertions and erasures
// (which shift entries back over long probe runs), growth, reservation and pending entries;
// objects of several classes, whose keys, tables and deleted marks come back from the one-word
// slots, also when moved into another map; runs long enough to saturate the stored distances.

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <unordered_map>

#include "pspace/pspace_test_util.h"
#include "residency/resident_object_map.h"
#include "writer/object_flags.h"
#include "zoPersistStore/store/thread_context.h"

namespace norv {
namespace {

using test::NewNode;

// A class whose header does not start the object (the virtual table pointer comes first).
class Shifted : public PersistableObject<Shifted> {
  NORV_REFLECTED_CLASS(Shifted, "test::ResidentObjectMapShifted")
  virtual ~Shifted() = default;
  virtual int Kind() const { return 1; }
  void Serialise(Archive&) const {}
  void Deserialise(InputArchive&) {}
  void VisitPrefs(IPrefVisitor&) const {}
};

// What a pending entry stands on: something that carries the OID.
struct alignas(16) Placeholder {
  std::uint64_t oid = 0;
};
std::uint64_t PlaceholderOid(const void* p) { return static_cast<const Placeholder*>(p)->oid; }

std::uint64_t Distance(const ResidentObjectMap::Slot& s) {
  return (s.word >> ResidentObjectMap::kDistShift) & ResidentObjectMap::kDistSaturated;
}

TEST(ResidentObjectMapTest, AgreesWithAModelUnderRandomInsertionsAndErasures) {
  CSpace* cs = CreateCSpace(-2, GCThreadFn{});
  {
    CSpaceLock lock(cs, CSLM_WRITE);
    DeclareThreadPtr<CSpace> saved;
    SetThreadCSpace(cs);
    // One object per OID of a small, clustered key space (runs collide and wrap around the
    // table); every seventh permanently deleted, so that slots carry the mark.
    std::unordered_map<std::uint64_t, ptr<IPersistable>> objects;
    std::vector<OID> oids;
    for (std::uint32_t high = 1; high <= 2; ++high) {
      for (std::uint32_t low = 0; low < 3000; ++low) {
        const OID oid(low, high);
        ptr<IPersistable> p = oids.size() % 2 == 0 ? NewNode(low)->AsIPersistable()
                                                   : Shifted::New(nullptr)->AsIPersistable();
        SetOid(p, oid);
        if (oids.size() % 7 == 3) MarkPermanentlyDeleted(p);
        objects[oid.GetValue()] = p;
        oids.push_back(oid);
      }
    }
    auto deleted = [&](std::uint64_t key) { return IsPermanentlyDeleted(objects.at(key)); };

    ResidentObjectMap map(&PlaceholderOid);
    EXPECT_EQ(map.Find(OID(1, 1)), nullptr);
    EXPECT_FALSE(map.Erase(OID(1, 1)));
    // The null OID marks nothing and cannot be entered; nor can an object under an OID it does
    // not carry, nor an address the word cannot hold.
    bool inserted = false;
    const ptr<IPersistable> first = objects.at(OID(1, 1).GetValue());
    EXPECT_THROW(map.FindOrInsert(OID(), map.ResidentWord(first), inserted), NorvSystemException);
    EXPECT_THROW(map.FindOrInsert(OID(2, 1), map.ResidentWord(first), inserted),
                 NorvSystemException);
    EXPECT_THROW(
        map.ResidentWord(ptr<IPersistable>(static_cast<char*>(first.object()) + 8, first.table())),
        NorvSystemException);
    EXPECT_THROW(map.ResidentWord(ptr<IPersistable>(
                     reinterpret_cast<void*>(std::uintptr_t{1} << 47), first.table())),
                 NorvSystemException);
    EXPECT_EQ(map.size(), 0u);
    map.FindOrInsert(OID(1, 1), map.ResidentWord(first), inserted);
    EXPECT_TRUE(inserted);
    EXPECT_EQ(map.Find(OID()), nullptr);
    EXPECT_TRUE(map.Erase(OID(1, 1)));

    std::unordered_map<std::uint64_t, bool> model;
    std::mt19937_64 rng(3);
    auto check = [&](const ResidentObjectMap& m) {
      ASSERT_EQ(m.size(), model.size());
      std::size_t seen = 0;
      m.ForEach([&](const ResidentObjectMap::Slot& s) {
        ++seen;
        ASSERT_EQ(model.count(m.Key(s).GetValue()), 1u);
        EXPECT_EQ(m.Object(s), objects.at(m.Key(s).GetValue()));
      });
      EXPECT_EQ(seen, model.size());
      for (const auto& [key, unused] : model) {
        const ResidentObjectMap::Slot* s = m.Find(OID::FromValue(key));
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->IsResident());
        EXPECT_EQ(m.Object(*s), objects.at(key));
        EXPECT_EQ(m.Object(*s).table(), objects.at(key).table());
        EXPECT_EQ(s->IsDeleted(), deleted(key));
      }
    };
    for (int step = 0; step < 200000; ++step) {
      const OID oid = oids[rng() % oids.size()];
      if (rng() % 3 == 0) {
        EXPECT_EQ(map.Erase(oid), model.erase(oid.GetValue()) == 1);
      } else {
        const ptr<IPersistable> p = objects.at(oid.GetValue());
        ResidentObjectMap::Slot& s = map.FindOrInsert(oid, map.ResidentWord(p), inserted);
        EXPECT_EQ(inserted, model.count(oid.GetValue()) == 0);
        EXPECT_EQ(map.Object(s), p);
        model[oid.GetValue()] = true;
      }
      if (step % 5000 == 0) {
        check(map);
        if (HasFatalFailure()) return;
      }
    }
    EXPECT_LE(map.size() * 8, map.capacity() * 7);

    // Into another map that met the classes in the other order: the words are made anew.
    ResidentObjectMap other(&PlaceholderOid);
    other.ResidentWord(objects.at(oids[1].GetValue()));
    map.ForEach([&](const ResidentObjectMap::Slot& from) {
      other.FindOrInsert(map.Key(from), other.ResidentWord(map, from), inserted);
      EXPECT_TRUE(inserted);
    });
    check(other);
    // The mark changes alone: the object, its class and the entry's place stay.
    const std::uint64_t key = model.begin()->first;
    ResidentObjectMap::Slot* s = other.Find(OID::FromValue(key));
    ResidentObjectMap::SetDeleted(*s, !deleted(key));
    EXPECT_EQ(s->IsDeleted(), !deleted(key));
    EXPECT_EQ(other.Object(*s), objects.at(key));
    ResidentObjectMap::SetDeleted(*s, deleted(key));
    check(other);

    // Reservation keeps slots where they are; a pending entry holds its placeholder and is
    // completed in place by an object of its OID.
    ResidentObjectMap pending(&PlaceholderOid);
    pending.Reserve(1000);
    const std::size_t capacity = pending.capacity();
    std::vector<Placeholder> placeholders(1000);
    for (std::uint32_t i = 0; i < 1000; ++i) {
      placeholders[i].oid = OID(i, 1).GetValue();
      pending.FindOrInsert(OID(i, 1), ResidentObjectMap::PendingWord(&placeholders[i]), inserted);
    }
    EXPECT_EQ(pending.capacity(), capacity);
    ResidentObjectMap::Slot* waiting = pending.Find(OID(500, 1));
    ASSERT_NE(waiting, nullptr);
    EXPECT_FALSE(waiting->IsResident());
    EXPECT_EQ(waiting->Address(), &placeholders[500]);
    ResidentObjectMap::Set(*waiting, pending.ResidentWord(objects.at(OID(500, 1).GetValue())));
    for (std::uint32_t i = 0; i < 1000; ++i) {
      const ResidentObjectMap::Slot* found = pending.Find(OID(i, 1));
      ASSERT_NE(found, nullptr) << i;
      EXPECT_EQ(found->IsResident(), i == 500);
    }
    EXPECT_EQ(pending.Object(*pending.Find(OID(500, 1))), objects.at(OID(500, 1).GetValue()));
  }
  Destroy(cs);
}

// Tables of 2 MiB and more live in a mapping of their own: entries survive growth into it and
// within it (of sequential and of scattered OIDs), erasure inside it and a reservation, and a
// clear leaves a working empty table.
TEST(ResidentObjectMapTest, LargeTablesKeepTheirEntriesThroughGrowthErasureAndClear) {
  constexpr std::uint32_t kCount = 150000;  // grows through 2 MiB of slots
  std::deque<Placeholder> placeholders;
  auto enter = [&](ResidentObjectMap& map, OID oid) -> Placeholder* {
    placeholders.emplace_back();
    Placeholder* p = &placeholders.back();
    p->oid = oid.GetValue();
    bool inserted = false;
    map.FindOrInsert(oid, ResidentObjectMap::PendingWord(p), inserted);
    return inserted ? p : nullptr;
  };
  ResidentObjectMap map(&PlaceholderOid);
  std::vector<Placeholder*> sequential(kCount + 1);
  for (std::uint32_t i = 1; i <= kCount; ++i) {
    sequential[i] = enter(map, OID(3, i));
    ASSERT_NE(sequential[i], nullptr) << i;
  }
  EXPECT_GE(map.capacity() * sizeof(ResidentObjectMap::Slot), std::size_t{1} << 20);
  for (std::uint32_t i = 2; i <= kCount; i += 2) ASSERT_TRUE(map.Erase(OID(3, i))) << i;
  auto check = [&] {
    ASSERT_EQ(map.size(), kCount / 2);
    for (std::uint32_t i = 1; i <= kCount; ++i) {
      const ResidentObjectMap::Slot* s = map.Find(OID(3, i));
      if (i % 2 == 0) {
        ASSERT_EQ(s, nullptr) << i;
      } else {
        ASSERT_NE(s, nullptr) << i;
        ASSERT_EQ(s->Address(), sequential[i]) << i;
      }
    }
  };
  check();
  map.Reserve(4 * kCount);
  check();
  // Scattered OIDs grow the mapped table further, through collisions and runs that wrap around
  // its end.
  std::mt19937_64 rng(17);
  std::unordered_map<std::uint64_t, Placeholder*> scattered;
  const std::size_t reserved = map.capacity();
  while (scattered.size() < 6 * kCount) {
    const OID oid(static_cast<std::uint32_t>(4 + rng() % 64), static_cast<std::uint32_t>(rng()));
    const bool known = scattered.count(oid.GetValue()) != 0;
    Placeholder* p = enter(map, oid);
    ASSERT_EQ(p == nullptr, known);
    if (p != nullptr) scattered[oid.GetValue()] = p;
  }
  ASSERT_EQ(map.size(), kCount / 2 + scattered.size());
  EXPECT_GT(map.capacity(), reserved);
  EXPECT_GE(map.capacity() * sizeof(ResidentObjectMap::Slot), std::size_t{2} << 20);
  for (const auto& [key, p] : scattered) {
    const ResidentObjectMap::Slot* s = map.Find(OID::FromValue(key));
    ASSERT_NE(s, nullptr) << key;
    ASSERT_EQ(s->Address(), p) << key;
  }
  for (const auto& [key, p] : scattered) ASSERT_TRUE(map.Erase(OID::FromValue(key)));
  check();
  map.Clear();
  EXPECT_EQ(map.capacity(), 0u);
  EXPECT_EQ(map.Find(OID(3, 1)), nullptr);
  ASSERT_NE(enter(map, OID(3, 1)), nullptr);
  EXPECT_EQ(map.size(), 1u);
}

// Keys whose homes are all the first slot make one run longer than the distances a slot can
// hold: lookups, insertions among them and erasures from its middle still find every entry,
// and a run that wraps around the table's end stays whole.
TEST(ResidentObjectMapTest, RunsLongerThanTheStoredDistanceStayWhole) {
  ResidentObjectMap map(&PlaceholderOid);
  map.Reserve(800);
  const std::uint64_t groups = map.capacity() / 8;
  // The table's home of a key, as the map computes it: the group of 8 OIDs hashed and scaled.
  auto group = [groups](std::uint64_t key) {
    const std::uint64_t hash = (key >> 3) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(hash) * groups) >> 64);
  };
  std::deque<Placeholder> placeholders;
  std::vector<std::uint64_t> keys;
  for (std::uint64_t k = 8; keys.size() < 300; k += 8) {
    if (group(k) == 0 || group(k) == groups - 1) keys.push_back(k);
  }
  for (std::uint64_t key : keys) {
    placeholders.push_back(Placeholder{key});
    bool inserted = false;
    map.FindOrInsert(OID::FromValue(key), ResidentObjectMap::PendingWord(&placeholders.back()),
                     inserted);
    ASSERT_TRUE(inserted);
  }
  ASSERT_EQ(map.capacity(), groups * 8) << "the reservation held";
  std::size_t saturated = 0;
  map.ForEach([&](const ResidentObjectMap::Slot& s) {
    saturated += Distance(s) == ResidentObjectMap::kDistSaturated ? 1 : 0;
  });
  EXPECT_GT(saturated, 0u);
  std::unordered_map<std::uint64_t, bool> present;
  for (std::uint64_t key : keys) present[key] = true;
  std::mt19937_64 rng(5);
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t key : keys) {
      if (rng() % 3 == 0) {
        ASSERT_EQ(map.Erase(OID::FromValue(key)), present[key]);
        present[key] = false;
      }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const ResidentObjectMap::Slot* s = map.Find(OID::FromValue(keys[i]));
      ASSERT_EQ(s != nullptr, present[keys[i]]) << keys[i];
      if (s != nullptr) {
        ASSERT_EQ(map.Key(*s).GetValue(), keys[i]);
      }
    }
    // Not in the map: lookups of keys with the same homes end too.
    for (std::uint64_t k = keys.back() + 8; k < keys.back() + 800; k += 8) {
      if (group(k) == 0) {
        ASSERT_EQ(map.Find(OID::FromValue(k)), nullptr);
      }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!present[keys[i]]) {
        bool inserted = false;
        map.FindOrInsert(OID::FromValue(keys[i]), ResidentObjectMap::PendingWord(&placeholders[i]),
                         inserted);
        ASSERT_TRUE(inserted);
        present[keys[i]] = true;
      }
    }
    ASSERT_EQ(map.size(), keys.size());
  }
  // Growth moves the long run that wraps around the end into a larger table (other keys fill
  // it past 7/8 meanwhile): every key is still found, and found where its entry says.
  std::vector<std::uint64_t> more;
  for (std::uint64_t k = (std::uint64_t{1} << 32) + 1; more.size() < 5000; ++k) {
    more.push_back(k);
    placeholders.push_back(Placeholder{k});
    bool inserted = false;
    map.FindOrInsert(OID::FromValue(k), ResidentObjectMap::PendingWord(&placeholders.back()),
                     inserted);
    ASSERT_TRUE(inserted);
  }
  ASSERT_GT(map.capacity(), groups * 8);
  for (std::uint64_t key : keys) {
    const ResidentObjectMap::Slot* s = map.Find(OID::FromValue(key));
    ASSERT_NE(s, nullptr) << key;
    ASSERT_EQ(map.Key(*s).GetValue(), key);
  }
  for (std::uint64_t key : more) ASSERT_NE(map.Find(OID::FromValue(key)), nullptr) << key;
  for (std::uint64_t key : keys) ASSERT_TRUE(map.Erase(OID::FromValue(key)));
  for (std::uint64_t key : more) ASSERT_NE(map.Find(OID::FromValue(key)), nullptr) << key;
}

}  // namespace
}  // namespace norv
