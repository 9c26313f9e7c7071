// The paged deque: page structure, iterators, a randomized comparison with std::deque, and the
// stored form of a deque of OIDs.

#include "containers/xdeque.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "containers/xdeque_io.h"
#include "zoUtils/string_stream.h"
#include "zoUtils/vector_output_stream.h"

namespace norv {
namespace {

// Walks every page and checks the structural invariants (links, bounds, no empty page, count),
// then compares the contents, forwards, backwards and by index, with the model.
template <class T, std::int64_t N, class Model>
void Verify(const xdeque<T, N>& d, const Model& model) {
  using Page = typename xdeque<T, N>::Page;
  std::int64_t sum = 0;
  const Page* prev = nullptr;
  for (const Page* p = d.first_page(); p != nullptr; p = p->next) {
    ASSERT_EQ(p->prev, prev);
    ASSERT_LE(0, p->begin);
    ASSERT_LT(p->begin, p->end) << "an empty page stays linked";
    ASSERT_LE(p->end, N);
    ASSERT_NE(p, d.spare_page());
    sum += p->size();
    prev = p;
  }
  ASSERT_EQ(d.last_page(), prev);
  ASSERT_EQ(sum, d.size());
  ASSERT_EQ(static_cast<std::size_t>(d.size()), model.size());
  ASSERT_EQ(d.empty(), model.empty());
  ASSERT_EQ(d.end() - d.begin(), d.size());
  std::size_t k = 0;
  for (auto it = d.begin(); it != d.end(); ++it, ++k) ASSERT_EQ(*it, model[k]) << "at " << k;
  auto it = d.end();
  for (std::size_t r = model.size(); r-- > 0;) ASSERT_EQ(*--it, model[r]) << "back at " << r;
  for (std::size_t i = 0; i < model.size(); i += 1 + model.size() / 7) {
    ASSERT_EQ(d[static_cast<std::int64_t>(i)], model[i]);
    ASSERT_EQ(*(d.end() - static_cast<std::int64_t>(model.size() - i)), model[i]);
  }
}

using Small = xdeque<int, 4>;

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

Small Filled(int n) {
  Small d;
  for (int i = 0; i < n; ++i) d.push_back(i);
  return d;
}

TEST(XdequeTest, PushBackFillsPagesFromSlotZeroAndReusesTheSpare) {
  Small d;
  EXPECT_EQ(d.begin(), d.end());
  for (int i = 0; i < 4; ++i) d.push_back(i);
  EXPECT_EQ(d.page_count(), 1);
  EXPECT_EQ(d.first_page()->begin, 0);
  d.push_back(4);  // element N+1 starts a second page
  ASSERT_EQ(d.page_count(), 2);
  const auto* second = d.last_page();
  d.pop_back();  // ... whose emptying makes it the spare
  EXPECT_EQ(d.spare_page(), second);
  EXPECT_EQ(d.page_count(), 1);
  EXPECT_EQ(d.last_page()->next, nullptr);
  for (int i = 0; i < 4; ++i) d.pop_back();
  EXPECT_EQ(d.first_page(), nullptr);
  EXPECT_EQ(d.spare_page(), second) << "a spare is already held: the emptied page is freed";
  d.push_back(7);  // an empty deque takes the spare and starts it at slot 0
  EXPECT_EQ(d.first_page(), second);
  EXPECT_EQ(d.first_page()->begin, 0);
  EXPECT_EQ(d.spare_page(), nullptr);
  Verify(d, std::vector<int>{7});
}

TEST(XdequeTest, ClearKeepsOnePageAsTheSpare) {
  Small d = Filled(12);
  ASSERT_EQ(d.page_count(), 3);
  const auto* first = d.first_page();
  d.clear();
  EXPECT_EQ(d.spare_page(), first);
  Verify(d, std::vector<int>{});
  EXPECT_THROW(d.pop_back(), NorvSystemException);
  EXPECT_THROW(d.back(), NorvSystemException);
  EXPECT_THROW(d.pop_front(), NorvSystemException);
}

TEST(XdequeTest, InsertSpaceUsesRoomBeforeThenAfterThenNewPages) {
  // Inserting one element before a full page makes a one-slot page in front of it.
  Small d = Filled(4);
  const std::vector<int> one{-1};
  auto it = d.insert(d.begin(), one.begin(), one.end());
  EXPECT_EQ(*it, -1);
  ASSERT_EQ(d.page_count(), 2);
  EXPECT_EQ(d.first_page()->size(), 1);
  Verify(d, std::vector<int>{-1, 0, 1, 2, 3});

  // 2N+3 elements into the middle of a full page: the page splits and a run of 3, N, N slots
  // goes between its halves.
  Small m = Filled(4);
  const std::vector<int> src = Range(100, 111);
  it = m.insert(m.begin() + 2, src.begin(), src.end());
  EXPECT_EQ(it.position(), 2);
  EXPECT_EQ(*it, 100);
  std::vector<std::int64_t> sizes;
  for (const auto* p = m.first_page(); p; p = p->next) sizes.push_back(p->size());
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{2, 3, 4, 4, 2}));
  std::vector<int> model{0, 1};
  model.insert(model.end(), src.begin(), src.end());
  model.insert(model.end(), {2, 3});
  Verify(m, model);

  // A page with room in front of its used slots takes the new element there.
  Small f = Filled(3);
  f.pop_front();  // slots 1..2 used
  f.push_front(9);
  EXPECT_EQ(f.page_count(), 1);
  Verify(f, std::vector<int>{9, 1, 2});
}

TEST(XdequeTest, EraseUnlinksWholePagesAndReturnsTheFollowingElement) {
  Small d = Filled(20);  // five full pages
  std::vector<int> model = Range(0, 20);
  auto it = d.erase_range(3, 17);  // the middle three pages go, their neighbours are cut
  model.erase(model.begin() + 3, model.begin() + 17);
  EXPECT_EQ(*it, 17);
  EXPECT_EQ(d.page_count(), 2);
  Verify(d, model);

  it = d.erase_range(0, 0);
  EXPECT_EQ(it, d.begin());
  Verify(d, model);

  // Erasing up to the end of a page that has a successor returns the successor's first
  // element.
  Small t = Filled(8);
  t.erase_range(1, 2);  // page 0 now 0,2,3 at slots 1..3
  it = t.erase_range(2, 3);
  EXPECT_EQ(*it, 4);
  Verify(t, std::vector<int>{0, 2, 4, 5, 6, 7});

  it = d.erase(d.begin(), d.end());
  EXPECT_EQ(it, d.end());
  EXPECT_EQ(d.first_page(), nullptr);
  Verify(d, std::vector<int>{});
}

TEST(XdequeTest, ResizeAssignSwapCopyAndSelfInsert) {
  Small d;
  d.resize(6, 5);
  d.push_back(2, 8);
  Verify(d, std::vector<int>{5, 5, 5, 5, 5, 5, 8, 8});
  d.assign_range(d.begin() + 3, 4, 1);
  Verify(d, std::vector<int>{5, 5, 5, 1, 1, 1, 1, 8});
  d.resize(2);
  Verify(d, std::vector<int>{5, 5});

  Small e = Filled(5);
  const auto* spare = e.spare_page();
  d.swap(e);
  EXPECT_EQ(e.spare_page(), spare);
  Verify(d, Range(0, 5));
  Verify(e, std::vector<int>{5, 5});

  Small copy = d;
  copy.push_back(99);
  Verify(d, Range(0, 5));
  d.insert(d.begin() + 2, d.begin(), d.end());  // the source is the deque itself
  Verify(d, std::vector<int>{0, 1, 0, 1, 2, 3, 4, 2, 3, 4});
  // Values taken from the deque itself survive the moves that make room for them.
  Small a = Filled(3);
  a.push_front(a[1]);  // room after the used slots: the elements move up over a[1]
  a.push_back(2, a[0]);
  a.resize(7, a[2]);
  Verify(a, std::vector<int>{1, 0, 1, 2, 1, 1, 1});
}

TEST(XdequeTest, PushAndPopLeaveOtherElementsInPlace) {
  xdeque<int, 8> d;
  for (int i = 0; i < 20; ++i) d.push_back(i);
  int* fifth = &d[5];
  for (int i = 0; i < 100; ++i) d.push_back(i);
  for (int i = 0; i < 110; ++i) d.pop_back();
  EXPECT_EQ(fifth, &d[5]);
  EXPECT_EQ(*fifth, 5);
}

// Random operations at both ends and in the middle, against std::deque.
template <std::int64_t N>
void RunModel(unsigned seed, int steps) {
  SCOPED_TRACE(testing::Message() << "seed " << seed << " N " << N);
  std::mt19937 rng(seed);
  xdeque<int, N> d;
  std::deque<int> model;
  int next = 0;
  for (int step = 0; step < steps; ++step) {
    const int op = static_cast<int>(rng() % 100);
    const std::int64_t size = static_cast<std::int64_t>(model.size());
    const auto at = [&](std::int64_t bound) {
      return bound == 0 ? 0 : static_cast<std::int64_t>(rng() % (bound + 1));
    };
    if (op < 30) {
      d.push_back(next);
      model.push_back(next++);
    } else if (op < 45) {
      d.push_front(next);
      model.push_front(next++);
    } else if (op < 60 && size > 0) {
      d.pop_back();
      model.pop_back();
    } else if (op < 72 && size > 0) {
      d.pop_front();
      model.pop_front();
    } else if (op < 82) {
      const std::int64_t pos = at(size);
      const std::vector<int> src = Range(next, next + static_cast<int>(rng() % (3 * N)));
      next += static_cast<int>(src.size());
      auto it = d.insert(d.begin() + pos, src.begin(), src.end());
      model.insert(model.begin() + pos, src.begin(), src.end());
      ASSERT_EQ(it.position(), pos);
      if (!src.empty()) {
        ASSERT_EQ(*it, src.front());
      }
    } else if (op < 94) {
      const std::int64_t i = at(size);
      const std::int64_t j = i + at(std::min<std::int64_t>(size - i, 2 * N + 1));
      auto it = d.erase_range(i, j);
      model.erase(model.begin() + i, model.begin() + j);
      ASSERT_EQ(it.position(), i);
      if (i < static_cast<std::int64_t>(model.size())) {
        ASSERT_EQ(*it, model[i]);
      }
    } else if (op < 97) {
      const std::int64_t n = at(size + 2 * N);
      d.resize(n, -1);
      model.resize(n, -1);
    } else if (op < 98) {
      d.clear();
      model.clear();
    }
    Verify(d, model);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(XdequeTest, MatchesStdDequeUnderRandomOperations) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    RunModel<4>(seed, 600);
    RunModel<5>(seed, 400);
    RunModel<64>(seed, 300);
    if (HasFatalFailure()) return;
  }
}

// Two-word values as the dirty object set holds them, handed to an object visitor.
class RecordingVisitor : public IObjectVisitor {
 public:
  void VisitObject(ptr<const IObject> target) override { seen.push_back(target.object()); }
  void VisitPersistentRef(ptr<IPersistable>&) override { ++persistentRefs; }
  std::vector<void*> seen;
  int persistentRefs = 0;
};

TEST(XdequeTest, InterfacePointersAndPrinting) {
  static_assert(sizeof(ptr<const IPersistable>) == 16, "two words");
  static const IPersistable::Table table{};
  std::vector<int> objects(600);
  xdeque<ptr<const IPersistable>, 256> d;
  for (int& o : objects) d.push_back(ptr<const IPersistable>(&o, &table));
  d.erase_range(10, 300);
  d.push_front(nullptr);
  RecordingVisitor v;
  v << d;
  ASSERT_EQ(v.seen.size(), 311u);
  EXPECT_EQ(v.seen[0], nullptr);
  EXPECT_EQ(v.seen[10], &objects[9]);
  EXPECT_EQ(v.seen[11], &objects[300]);
  EXPECT_EQ(v.persistentRefs, 0);
  EXPECT_EQ(d.begin()->table(), nullptr);
  EXPECT_EQ((d.begin() + 1)->table(), &table);

  // PSpace is only declared here: printing needs no more than the pointer values.
  int a = 0, b = 0;
  xdeque<PSpace*, 512> ps;
  StringStream empty;
  empty << ps;
  EXPECT_EQ(empty.str(), "[]");
  ps.push_back(reinterpret_cast<PSpace*>(&a));
  ps.push_back(reinterpret_cast<PSpace*>(&b));
  StringStream two, pa, pb;
  two << ps;
  pa << static_cast<const void*>(&a);
  pb << static_cast<const void*>(&b);
  EXPECT_EQ(two.str(), "[" + pa.str() + "," + pb.str() + "]");
}

// ---- stored form of a deque of OIDs ----

VectorOfByte Store(const OidDeque& d, std::size_t prefill = 0) {
  VectorOfByte bytes;
  VectorOutputStream out(bytes);
  {
    Archive ar(&out);
    for (std::size_t i = 0; i < prefill; ++i) ar.WriteByte(0xAB);
    ar << d;
  }
  return bytes;
}

OidDeque Load(const VectorOfByte& bytes, std::size_t skip = 0) {
  InputArchive in(bytes.data(), bytes.size());
  in.Skip(skip);
  OidDeque d;
  in >> d;
  EXPECT_TRUE(in.AtEnd());
  return d;
}

OidDeque SampleOids(int n) {
  OidDeque d;
  for (int i = 0; i < n; ++i) {
    const auto u = static_cast<std::uint32_t>(i);
    d.push_back(i % 7 == 0 ? OID() : OID(u * 2654435761u, 1 + u % 3));
  }
  return d;
}

TEST(OidDequeStoredFormTest, EmptyIsTheCountZeroAlone) {
  EXPECT_EQ(Store(OidDeque()), VectorOfByte{0});
  OidDeque d = SampleOids(3);
  const VectorOfByte zero{0};
  InputArchive in0(zero.data(), zero.size());
  in0 >> d;
  EXPECT_TRUE(d.empty());
}

TEST(OidDequeStoredFormTest, RoundTripsAcrossPagesAndBufferFlushes) {
  for (int n : {1, 511, 512, 513, 1500}) {
    const OidDeque d = SampleOids(n);
    // 4092 bytes already buffered: the count itself must go after a flush.
    const VectorOfByte bytes = Store(d, 4092);
    const OidDeque back = Load(bytes, 4092);
    ASSERT_EQ(back.size(), n);
    EXPECT_EQ(back.page_count(), (n + 511) / 512);
    std::int64_t k = 0;
    for (auto it = d.begin(); it != d.end(); ++it, ++k) ASSERT_EQ(back[k], *it) << n << "/" << k;
  }
  // A high word 0 with a low word set is stored as the null OID.
  OidDeque h;
  h.push_back(OID(5, 0));
  EXPECT_EQ(Store(h), (VectorOfByte{1, 0}));
}

TEST(OidDequeStoredFormTest, TruncatedOrDamagedInputThrowsAndLeavesTheDequeAlone) {
  const VectorOfByte bytes = Store(SampleOids(40));
  const OidDeque before = SampleOids(5);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    OidDeque d = before;
    InputArchive in(bytes.data(), cut);
    EXPECT_ANY_THROW(in >> d) << "cut at " << cut;
    ASSERT_EQ(d.size(), 5);
    EXPECT_EQ(d[4], before[4]);
  }
  // A count larger than the remaining bytes could hold is refused before anything is built.
  VectorOfByte huge = {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  OidDeque d;
  InputArchive in(huge.data(), huge.size());
  EXPECT_THROW(in >> d, CorruptOidDequeException);
  EXPECT_EQ(d.page_count(), 0);
  // A marker byte where an OID part belongs is malformed.
  VectorOfByte marker = {2, 1, 7, 0xFF};
  InputArchive in2(marker.data(), marker.size());
  EXPECT_ANY_THROW(in2 >> d);
  EXPECT_TRUE(d.empty());
}

// The stored count holds 32 bits: a larger deque is refused instead of written short.
TEST(OidDequeStoredFormTest, CountsBeyondThirtyTwoBitsAreRefused) {
  EXPECT_EQ(detail::StoredOidDequeCount(0), 0u);
  EXPECT_EQ(detail::StoredOidDequeCount(0xFFFFFFFFll), 0xFFFFFFFFu);
  EXPECT_THROW(detail::StoredOidDequeCount(0x100000000ll), NorvSystemException);
  EXPECT_THROW(detail::StoredOidDequeCount(-1), NorvSystemException);
}

// Both high-word hooks see every OID of a stored deque, null ones included.
class HighTagger : public IItemSerialiser {
 public:
  void SerialiseItem(Archive& ar, const void* item) override {
    ar.WriteByte(static_cast<std::uint8_t>(*static_cast<const OidHigh*>(item) + 0x10));
  }
};
class HighUntagger : public IOidHighDeserialiser {
 public:
  void DeserialiseOidHigh(InputArchive& ar, OidHigh& h) override {
    h = ar.ReadByte() - 0x10u;
    ++calls;
  }
  int calls = 0;
};

TEST(OidDequeStoredFormTest, HighWordHooksSeeEveryElement) {
  const OidDeque d = SampleOids(600);
  HighTagger tagger;
  VectorOfByte bytes;
  {
    VectorOutputStream out(bytes);
    Archive ar(&out, &tagger);
    ar << d;
  }
  HighUntagger untagger;
  SetThreadOidHighDeserialiser(&untagger);
  OidDeque back;
  InputArchive in(bytes.data(), bytes.size());
  in >> back;
  SetThreadOidHighDeserialiser(nullptr);
  EXPECT_TRUE(in.AtEnd());
  EXPECT_EQ(untagger.calls, 600);
  ASSERT_EQ(back.size(), 600);
  for (std::int64_t k = 0; k < 600; ++k) ASSERT_EQ(back[k], d[k]) << k;
}

}  // namespace
}  // namespace norv
