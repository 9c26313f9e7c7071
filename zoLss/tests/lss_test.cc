// The store's behaviour over real files: ids, open modes, file locks, read-only refusal,
// the random model test with reopen, and reads concurrent with commits.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "lss_fixture.h"
#include "writer_first_mutex.h"
#include "zoUtils/norv_system_exception.h"
#include "zoUtils/string_stream.h"
#include "zoUtils/tracer.h"

namespace norv {
namespace {

class LssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolss_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/store.lss";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ILogStructuredStore* Open(EOpenMode mode, bool* createdNew = nullptr) {
    bool c = false;
    ILogStructuredStore* lss = CreateOrOpenLSS(path_.c_str(), nullptr, c, mode, settings_);
    if (createdNew) *createdNew = c;
    return lss;
  }
  void Commit(ILogStructuredStore* lss, Seid id, const std::string& v) {
    ILssTransaction* txn = lss->OpenTransaction();
    WriteElement(txn, id, v);
    txn->Close();
  }

  std::string dir_, path_;
  LssSettings settings_;
};

// Reservations grow with use, so a session leaves unused only about as many lows as it used
// (plus one first reservation); ids stay unique across sessions.
TEST_F(LssTest, ReopenSkipsAtMostAboutTheLowsUsed) {
  ILogStructuredStore* lss = Open(OM_CREATE_NEW);
  SeidHigh h = lss->AllocateSeidHigh();
  std::uint64_t used = 0;
  for (std::uint64_t session : {1u, 5000u, 70000u, 3u}) {
    SeidLow first = 0;
    for (std::uint64_t i = 0; i < session; ++i) {
      Seid s = lss->AllocateSeid(h);
      if (i == 0) first = s.GetLow();
      ASSERT_EQ(first + i, s.GetLow());
    }
    EXPECT_LE(first, 2 * used + 4096);
    EXPECT_GE(first, used);
    used = first + session;
    lss->Close();
    lss = Open(OM_OPEN_EXISTING);
  }
  lss->Close();
}

// A session that only reads leaves the file as it found it (no checkpoint at close, which
// would repeat the durable one); a session that writes, or one that had to replay the log,
// still ends with a checkpoint, and every version reads back.
TEST_F(LssTest, OnlyASessionThatChangesTheStoreCheckpointsAtClose) {
  auto bytes = [&] {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  ILogStructuredStore* lss = Open(OM_CREATE_NEW);
  Commit(lss, Seid(1, 1), "one");
  lss->Close();
  const std::string afterWrite = bytes();
  for (int session = 0; session < 2; ++session) {
    lss = Open(OM_OPEN_EXISTING);
    EXPECT_EQ("one", ReadElement(lss, Seid(1, 1)));
    lss->Close();
    EXPECT_EQ(afterWrite, bytes()) << "a read-only session changed the file";
  }
  lss = Open(OM_OPEN_EXISTING);
  Commit(lss, Seid(1, 1), "two");
  lss->Close();
  EXPECT_NE(afterWrite, bytes());
  // Ids handed out are reserved by a record, so such a session counts as a change.
  lss = Open(OM_OPEN_EXISTING);
  const Seid id = lss->AllocateSeid(lss->AllocateSeidHigh());
  lss->Close();
  lss = Open(OM_OPEN_EXISTING);
  EXPECT_NE(id, lss->AllocateSeid(id.GetHigh()));
  EXPECT_EQ("two", ReadElement(lss, Seid(1, 1)));
  lss->Close();
}

// ReadSerialElement gives what OpenSerialElement gives, without an element object: the bytes
// it holds stay as they were while later commits replace or delete the element, from the image
// of the current run and, after a reopen, from the file; an absent element leaves it empty.
TEST_F(LssTest, ReadSerialElementHoldsTheBytesItRead) {
  auto text = [](const SerialElementBytes& b) {
    return std::string(static_cast<const char*>(b.data), b.size);
  };
  ILogStructuredStore* lss = Open(OM_CREATE_NEW);
  Commit(lss, Seid(1, 1), "one");
  Commit(lss, Seid(1, 2), std::string(5000, 'b'));
  SerialElementBytes first;
  SerialElementBytes second;
  ASSERT_TRUE(lss->ReadSerialElement(Seid(1, 1), first));
  ASSERT_TRUE(lss->ReadSerialElement(Seid(1, 2), second));
  Commit(lss, Seid(1, 1), "uno");
  ILssTransaction* txn = lss->OpenTransaction();
  txn->DeleteSerialElement(Seid(1, 2));
  txn->Close();
  EXPECT_EQ("one", text(first));
  EXPECT_EQ(std::string(5000, 'b'), text(second));
  EXPECT_FALSE(lss->ReadSerialElement(Seid(1, 2), second));
  EXPECT_EQ(nullptr, second.owner);
  EXPECT_EQ(0u, second.size);
  ASSERT_TRUE(lss->ReadSerialElement(Seid(1, 1), first));
  EXPECT_EQ("uno", text(first));
  EXPECT_EQ(ReadElement(lss, Seid(1, 1)), text(first));
  lss->Close();
  lss = Open(OM_OPEN_EXISTING);
  ASSERT_TRUE(lss->ReadSerialElement(Seid(1, 1), first));
  EXPECT_EQ("uno", text(first));
  EXPECT_FALSE(lss->ReadSerialElement(Seid(1, 2), first));
  lss->Close();
  EXPECT_EQ(nullptr, first.data);
}

TEST_F(LssTest, FreshStoreHandsOutHighOneThenLowsFromZero) {
  bool created = false;
  ILogStructuredStore* lss = Open(OM_CREATE_NEW, &created);
  EXPECT_TRUE(created);
  SeidHigh h = lss->AllocateSeidHigh();
  EXPECT_EQ(1u, h);
  EXPECT_EQ(Seid(1, 0), lss->AllocateSeid(h));
  EXPECT_EQ(Seid(1, 1), lss->AllocateSeid(h));
  Seid a(1, 1);
  lss->AllocateAffiliateSeid(a);
  EXPECT_EQ(Seid(1, 2), a);
  EXPECT_EQ(2u, lss->AllocateSeidHigh());
  EXPECT_THROW(lss->AllocateSeid(0), NorvSystemException);
  lss->Close();
  lss = Open(OM_OPEN_EXISTING, &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(3u, lss->AllocateSeidHigh());
  EXPECT_LT(Seid(1, 2), lss->AllocateSeid(1));
  lss->Close();
  StringStream s;
  s << Seid(1, 0) << ' ' << Seid(0xFFFFFFFFu, 7);
  EXPECT_EQ("(1,0) (4294967295,7)", s.str());
}

TEST_F(LssTest, OpenModesTreatTheFileAsNamed) {
  EXPECT_THROW(Open(OM_OPEN_EXISTING), FileException);
  EXPECT_THROW(Open(OM_OPEN_EXISTING_READ_ONLY), FileException);
  bool created = false;
  ILogStructuredStore* lss = Open(OM_OPEN_ALWAYS, &created);
  EXPECT_TRUE(created);
  Commit(lss, Seid(1, 5), "five");
  lss->Close();
  EXPECT_THROW(Open(OM_CREATE_NEW), FileException);
  lss = Open(OM_OPEN_ALWAYS, &created);
  EXPECT_FALSE(created);
  EXPECT_EQ("five", ReadElement(lss, Seid(1, 5)));
  lss->Close();
  for (EOpenMode m : {OM_CREATE_ALWAYS, OM_DELETE_EXISTING}) {
    lss = Open(OM_OPEN_EXISTING);
    Commit(lss, Seid(1, 5), "five");
    lss->Close();
    lss = Open(m, &created);
    EXPECT_TRUE(created);
    EXPECT_EQ(nullptr, lss->OpenSerialElement(Seid(1, 5)));
    EXPECT_EQ(0, lss->GetStats().numSerialElements);
    EXPECT_EQ(1u, lss->AllocateSeidHigh());
    lss->Close();
  }
  EXPECT_THROW(Open(static_cast<EOpenMode>(7)), NorvSystemException);
}

TEST_F(LssTest, SecondWriterIsRefusedInThisAndAnotherProcess) {
  ILogStructuredStore* lss = Open(OM_CREATE_NEW);
  Commit(lss, Seid(1, 1), "one");
  EXPECT_THROW(Open(OM_OPEN_EXISTING), FileException);
  EXPECT_THROW(Open(OM_CREATE_ALWAYS), FileException);
  EXPECT_THROW(Open(OM_OPEN_EXISTING_READ_ONLY), FileException);
  pid_t pid = fork();
  if (pid == 0) {
    int code = 0;
    try {
      bool c;
      CreateOrOpenLSS(path_.c_str(), nullptr, c, OM_OPEN_EXISTING, settings_);
      code = 1;
    } catch (const FileException&) {
      code = 0;
    } catch (...) {
      code = 2;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A shared reader sees committed data next to the writer; the refused opens left it alone.
  ILogStructuredStore* reader = Open(OM_OPEN_EXISTING_SHARED_READ);
  EXPECT_EQ("one", ReadElement(reader, Seid(1, 1)));
  reader->Close();
  lss->Close();
  lss = Open(OM_OPEN_EXISTING);
  EXPECT_EQ("one", ReadElement(lss, Seid(1, 1)));
  lss->Close();
}

TEST_F(LssTest, ReadOnlyModesRefuseWrites) {
  ILogStructuredStore* lss = Open(OM_CREATE_NEW);
  Commit(lss, Seid(1, 1), "one");
  lss->Close();
  for (EOpenMode m : {OM_OPEN_EXISTING_READ_ONLY, OM_OPEN_EXISTING_SHARED_READ}) {
    lss = Open(m);
    EXPECT_TRUE(lss->IsReadOnly());
    EXPECT_EQ("one", ReadElement(lss, Seid(1, 1)));
    EXPECT_THROW(lss->OpenTransaction(), NorvSystemException);
    EXPECT_THROW(lss->AllocateSeidHigh(), NorvSystemException);
    EXPECT_THROW(lss->AllocateSeid(1), NorvSystemException);
    if (m == OM_OPEN_EXISTING_READ_ONLY) {
      EXPECT_THROW(Open(OM_OPEN_EXISTING), FileException);
    }
    lss->Close();
  }
}

// Random transactions checked against a model, with reopen at random points.
TEST_F(LssTest, RandomTransactionsMatchModelAcrossReopen) {
  std::mt19937 rng(42);
  Model model;
  std::set<std::uint64_t> ids;
  std::set<std::uint64_t> handed;
  ILogStructuredStore* lss = Open(OM_CREATE_NEW);
  for (int step = 0; step < 400; ++step) {
    int what = static_cast<int>(rng() % 20);
    if (what == 0) {
      lss->Close();
      lss = Open(OM_OPEN_EXISTING);
    } else if (what == 1) {
      Seid s = lss->AllocateSeid(1 + rng() % 3);
      EXPECT_TRUE(handed.insert(s.GetValue()).second) << "id handed out twice: " << s.GetValue();
    } else {
      ILssTransaction* txn = lss->OpenTransaction();
      Model next = model;
      int n = 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < n; ++k) {
        Seid id(1 + rng() % 2, rng() % 40);
        ids.insert(id.GetValue());
        if (rng() % 5 == 0) {
          txn->DeleteSerialElement(id);
          next.erase(id.GetValue());
        } else {
          std::string v(rng() % 2000, static_cast<char>(rng()));
          WriteElement(txn, id, v);
          next[id.GetValue()] = v;
        }
      }
      if (rng() % 10 == 0) {
        txn->Abort();
      } else {
        if (rng() % 10 == 0) txn->RequestFlushToDisk();
        txn->Close();
        model = next;
      }
    }
    if (step % 50 == 0) {
      ASSERT_EQ(model, ReadAll(lss, ids)) << "step " << step;
    }
  }
  EXPECT_EQ(model, ReadAll(lss, ids));
  LssStats st = lss->GetStats();
  EXPECT_EQ(static_cast<std::int32_t>(model.size()), st.numSerialElements);
  std::int64_t live = 0;
  for (auto& [k, v] : model) live += static_cast<std::int64_t>(v.size());
  EXPECT_EQ(live, st.liveBytes);
  lss->Close();
  lss = Open(OM_OPEN_EXISTING_READ_ONLY);
  EXPECT_EQ(model, ReadAll(lss, ids));
  lss->Close();
}

// The listing names exactly the live elements, ascending, whether the index keeps them in dense
// pages (a run of lows) or in its hash table (ids scattered over the whole id range).
TEST_F(LssTest, ListSerialElementsNamesEveryLiveElementAscending) {
  std::mt19937_64 rng(7);
  std::set<std::uint64_t> live;
  ILogStructuredStore* lss = Open(OM_CREATE_NEW);
  EXPECT_TRUE(lss->ListSerialElements().empty());
  ILssTransaction* txn = lss->OpenTransaction();
  for (SeidLow low = 0; low < 3000; ++low) {
    WriteElement(txn, Seid(1, low), "d");
    live.insert(Seid(1, low).GetValue());
  }
  for (int i = 0; i < 2000; ++i) {
    const Seid scattered(static_cast<SeidHigh>(rng() | 1), static_cast<SeidLow>(rng()));
    WriteElement(txn, scattered, "s");
    live.insert(scattered.GetValue());
  }
  txn->Close();
  // Deletions in both parts, and a whole page emptied.
  txn = lss->OpenTransaction();
  for (auto it = live.begin(); it != live.end();) {
    const Seid seid = Seid::FromValue(*it);
    const bool erase = (seid.GetHigh() == 1 && seid.GetLow() < 1024) || rng() % 3 == 0;
    if (erase) txn->DeleteSerialElement(seid);
    it = erase ? live.erase(it) : std::next(it);
  }
  txn->Close();
  auto listed = [](ILogStructuredStore* store) {
    std::vector<std::uint64_t> values;
    for (Seid seid : store->ListSerialElements()) values.push_back(seid.GetValue());
    return values;
  };
  const std::vector<std::uint64_t> expected(live.begin(), live.end());
  EXPECT_EQ(expected, listed(lss));
  lss->Close();
  lss = Open(OM_OPEN_EXISTING_READ_ONLY);
  EXPECT_EQ(expected, listed(lss));
  lss->Close();
}

// With tiny segments and a cache of two, reads go through many evictions: every element reads
// back right, and bytes of an element held open stay intact after its segment was dropped.
TEST_F(LssTest, SegmentCacheEvictsWithoutInvalidatingOpenElements) {
  settings_.segmentSize = 4096;
  settings_.maxNumSegmentsInCache = 2;
  ILogStructuredStore* lss = Open(OM_CREATE_NEW);
  std::mt19937 rng(11);
  Model model;
  for (int i = 0; i < 300; ++i) {
    std::string v(rng() % 3000, static_cast<char>('a' + i % 26));
    Commit(lss, Seid(1, i), v);
    model[Seid(1, i).GetValue()] = v;
  }
  std::vector<std::pair<IContiguousSerialElement*, std::string>> held;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) {
      Seid id(1, static_cast<SeidLow>(rng() % 300));
      IContiguousSerialElement* e = lss->OpenSerialElement(id);
      ASSERT_NE(nullptr, e);
      auto [p, n] = e->GetBuffer();
      ASSERT_EQ(model[id.GetValue()], std::string(static_cast<const char*>(p), n));
      if (i % 50 == 0) {
        held.emplace_back(e, model[id.GetValue()]);
      } else {
        e->Close();
      }
    }
  }
  for (auto& [e, want] : held) {
    auto [p, n] = e->GetBuffer();
    EXPECT_EQ(want, std::string(static_cast<const char*>(p), n));
    e->Close();
  }
  lss->Close();
}

// Reads of the run the log appends to come from its in-memory image, and sealed runs of
// several segments from adjacent cache copies: every element reads back right across log
// rolls, transactions larger than a segment or than the cache, cleaning that reuses runs, and
// reopening with the log still in its last run (after Close and after a power loss); elements
// held open keep their bytes throughout.
TEST(CurrentRunReadTest, ImageAndCacheServeEveryRunShape) {
  for (int cacheSegments : {4, 0}) {
    LssSettings s = TestSettings();
    s.maxNumSegmentsInCache = cacheSegments;
    auto disk = std::make_shared<FaultDisk>();
    ILogStructuredStore* lss = OpenOnDisk(disk, false, s);
    std::mt19937 rng(5);
    Model model;
    std::vector<Model> states;  // states[t]: after transaction t
    std::vector<std::pair<IContiguousSerialElement*, std::string>> held;
    auto check = [&](ILogStructuredStore* store) {
      for (const auto& [id, want] : model) {
        ASSERT_EQ(want, ReadElement(store, Seid::FromValue(id))) << id;
      }
    };
    for (int t = 0; t < 200; ++t) {
      ILssTransaction* txn = lss->OpenTransaction();
      int n = t % 50 == 7 ? 12 : 1 + static_cast<int>(rng() % 3);  // some span 3 or 5 runs
      for (int k = 0; k < n; ++k) {
        Seid id(1, static_cast<SeidLow>(rng() % 40));
        std::string v(t % 50 == 7 ? 1500 : rng() % 700, static_cast<char>('a' + t % 26));
        v += std::to_string(t);
        WriteElement(txn, id, v);
        model[id.GetValue()] = v;
      }
      if (t % 5 == 0) txn->RequestFlushToDisk();
      txn->Close();
      states.push_back(model);
      auto last = model.find(Seid(1, static_cast<SeidLow>(t % 40)).GetValue());
      if (t % 20 == 0 && last != model.end()) {
        held.emplace_back(lss->OpenSerialElement(Seid::FromValue(last->first)), last->second);
      }
      check(lss);
    }
    for (auto& [e, want] : held) {
      auto [p, len] = e->GetBuffer();
      EXPECT_EQ(want, std::string(static_cast<const char*>(p), static_cast<std::size_t>(len)));
      e->Close();
    }
    std::string crashed = disk->CrashImage(0, 0);  // up to the last flush: t = 195
    lss->Close();
    lss = OpenOnDisk(disk, false, s);
    check(lss);
    lss->Close();
    lss = OpenOnDisk(DiskWith(crashed), false, s);
    std::vector<std::uint64_t> ids;
    for (SeidLow i = 0; i < 40; ++i) ids.push_back(Seid(1, i).GetValue());
    Model got = ReadAll(lss, ids);
    lss->Close();
    auto found = std::find(states.begin() + 195, states.end(), got);
    EXPECT_NE(states.end(), found) << "not a prefix holding every flushed transaction";
  }
}

// The unbuffered file (O_DIRECT): writes and reads at any offset and length land exactly,
// next to bytes written before and past the end of the file, as seen by a buffered reader,
// whether or not the bytes lie in memory as in the file's blocks;
// where the file system refuses O_DIRECT (tmpfs) the file works buffered and a trace says so.
TEST(PosixFileTest, DirectIoAtAnyOffsetMatchesBufferedView) {
  for (const char* base : {"/tmp", "/dev/shm"}) {
    if (!std::filesystem::is_directory(base)) continue;
    std::string dir = std::string(base) + "/zolss_direct_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&dir[0]));
    std::string path = dir + "/f";
    std::vector<xstring> traces;
    TracerX::Sink old = TracerX::SetSink([&](const xstring& m) { traces.push_back(m); });
    std::unique_ptr<IFile> f = OpenPosixFile(path, O_RDWR | O_CREAT, 2, true);
    TracerX::SetSink(old);
    // ext4 (/tmp) takes O_DIRECT; tmpfs does from Linux 6.6 on.
    if (std::string(base) == "/tmp") {
      EXPECT_TRUE(f->IsDirect());
    }
    EXPECT_EQ(f->IsDirect() ? 0u : 1u, traces.size()) << base;
    std::string model;
    std::mt19937 rng(3);
    for (int i = 0; i < 200; ++i) {
      std::size_t at = i % 3 == 0 ? model.size() : rng() % (model.size() + 9000);
      std::string bytes(1 + rng() % (i % 10 == 0 ? 20000 : 300), '\0');
      for (char& c : bytes) c = static_cast<char>('a' + rng() % 26);
      if (i % 2 == 0) {
        // Placed in memory as in the file's blocks: the whole blocks go from where they are.
        std::vector<char> room(bytes.size() + 3 * kFileBlockSize);
        char* src =
            room.data() +
            (kFileBlockSize - reinterpret_cast<std::uintptr_t>(room.data()) % kFileBlockSize) +
            at % kFileBlockSize;
        std::memcpy(src, bytes.data(), bytes.size());
        f->WriteAt(at, src, bytes.size());
      } else {
        f->WriteAt(at, bytes.data(), bytes.size());
      }
      if (model.size() < at + bytes.size()) model.resize(at + bytes.size(), '\0');
      model.replace(at, bytes.size(), bytes);
      std::size_t from = rng() % model.size();
      std::string got(std::min<std::size_t>(model.size() - from, 1 + rng() % 9000), '\0');
      ASSERT_EQ(got.size(), f->ReadAt(from, &got[0], got.size()));
      ASSERT_EQ(model.substr(from, got.size()), got) << base << " read at " << from;
      // A neighbouring read, served from what the first one brought in when that is whole.
      std::size_t near = std::min<std::size_t>(model.size() - 1, from + rng() % 5000);
      std::string again(std::min<std::size_t>(model.size() - near, 1 + rng() % 3000), '\0');
      ASSERT_EQ(again.size(), f->ReadAt(near, &again[0], again.size()));
      ASSERT_EQ(model.substr(near, again.size()), again) << base << " read at " << near;
      if (i % 50 == 49) {
        f->Truncate(model.size() / 2 + 3);
        model.resize(model.size() / 2 + 3);
      }
    }
    char past[10];
    EXPECT_EQ(0u, f->ReadAt(f->Size() + 5000, past, sizeof past));
    f->Sync();
    f.reset();
    std::unique_ptr<IFile> plain = OpenPosixFile(path, O_RDONLY, 0, false);
    std::string all(model.size(), '\0');
    EXPECT_EQ(model.size(), plain->ReadAt(0, &all[0], all.size()));
    EXPECT_EQ(model, all) << base;
    EXPECT_LE(model.size(), plain->Size());  // whole blocks written: the file may be longer
    plain.reset();
    std::filesystem::remove_all(dir);
  }
}

// A sparse file: every byte outside the ranges NextDataRange reports reads as zero, every
// written byte lies inside one, and reads through the unbuffered file's window (which stores
// only what lies before a hole at its end) give the written bytes and zeros, at the end of the
// file too, and see a later write into the hole.
TEST(PosixFileTest, HolesReadAsZerosAndDataRangesHoldEveryWrittenByte) {
  std::string dir = "/tmp/zolss_holes_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(&dir[0]));
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "buffered");
    const std::string path = dir + (direct ? "/d" : "/b");
    std::unique_ptr<IFile> f = OpenPosixFile(path, O_RDWR | O_CREAT, 2, direct);
    const std::size_t size = 1 << 20;
    f->WriteAt(0, std::string(5000, 'A').data(), 5000);
    f->Truncate(size);
    f->WriteAt(700000, std::string(100, 'B').data(), 100);
    std::string model(size, '\0');
    model.replace(0, 5000, std::string(5000, 'A'));
    model.replace(700000, 100, std::string(100, 'B'));
    std::vector<bool> inRange(size, false);
    for (std::uint64_t at = 0; at < size;) {
      const auto [begin, end] = f->NextDataRange(at, size);
      ASSERT_GE(begin, at);
      ASSERT_LE(end, size);
      if (begin == size) break;
      ASSERT_LT(begin, end);
      for (std::uint64_t i = begin; i < end; ++i) inRange[i] = true;
      at = end;
    }
    for (std::size_t i = 0; i < size; ++i) {
      if (model[i] != '\0') {
        ASSERT_TRUE(inRange[i]) << "written byte " << i << " in a hole";
      }
    }
    auto read = [&f](std::uint64_t at, std::size_t n) {
      std::string b(n, 'x');
      b.resize(f->ReadAt(at, &b[0], n));
      return b;
    };
    EXPECT_EQ(model.substr(4000, 2000), read(4000, 2000));
    EXPECT_EQ(model.substr(4100, 60000), read(4100, 60000));
    EXPECT_EQ(model.substr(200000, 100), read(200000, 100));
    EXPECT_EQ(model.substr(699990, 120), read(699990, 120));
    EXPECT_EQ(model.substr(size - 10), read(size - 10, 100));
    f->WriteAt(6000, std::string(10, 'C').data(), 10);
    model.replace(6000, 10, std::string(10, 'C'));
    EXPECT_EQ(model.substr(5990, 30), read(5990, 30));
    EXPECT_EQ(model.substr(4000, 9000), read(4000, 9000));
    f.reset();
  }
  std::filesystem::remove_all(dir);
}

// A file that refuses O_DIRECT (a character device here) is used buffered, with a trace.
TEST(PosixFileTest, RefusedDirectIoFallsBackWithTrace) {
  std::vector<xstring> traces;
  TracerX::Sink old = TracerX::SetSink([&](const xstring& m) { traces.push_back(m); });
  std::unique_ptr<IFile> f = OpenPosixFile("/dev/null", O_RDWR, 0, true);
  TracerX::SetSink(old);
  EXPECT_FALSE(f->IsDirect());
  ASSERT_EQ(1u, traces.size());
  EXPECT_NE(std::string::npos, std::string(traces[0]).find("refuses unbuffered I/O")) << traces[0];
  f->WriteAt(3, "abc", 3);  // unaligned, as a buffered file allows
}

// Readers on other threads see each element either before or after a commit, whole; several
// transactions are built at once and commit one at a time.
TEST_F(LssTest, ReadsAreSafeWhileOtherThreadsCommit) {
  settings_.flushTimeMilliSec = 5;  // the background flusher runs too
  ILogStructuredStore* lss = Open(OM_CREATE_NEW);
  for (int i = 0; i < 8; ++i) Commit(lss, Seid(1, i), std::string(64, 'a'));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        for (int i = 0; i < 8; ++i) {
          std::string v = ReadElement(lss, Seid(1, i));
          if (v.size() != 64 || v.find_first_not_of(v[0]) != std::string::npos) ++bad;
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int t = 0; t < 200; ++t) {
        ILssTransaction* txn = lss->OpenTransaction();
        for (int i = 0; i < 8; ++i) {
          WriteElement(txn, Seid(1, i), std::string(64, static_cast<char>('b' + (t + w) % 20)));
        }
        lss->AllocateSeid(2);
        txn->Close();
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, bad.load());
  lss->Close();
}

// Commits publish their entries beside the index and move them into it in batches (by size,
// by a large transaction, by a checkpoint, by GetStats and ListSerialElements from another
// thread). Whatever the path, a read that starts after a commit returned sees that commit or a
// later one, an erased element reads as absent, and nothing is lost or revived by the moves.
// Each commit gives every key it touches the key's next version; every seventh version of a
// key is an erasure.
TEST_F(LssTest, ReadsSeeEveryReturnedCommitWhileEntriesMoveIntoTheIndex) {
  constexpr std::uint64_t kKeys = 700;  // more than a batch holds
  auto erased = [](std::uint64_t v) { return v % 7 == 3; };
  auto value = [](std::uint64_t k, std::uint64_t v) {
    std::string s = std::to_string(k) + ":" + std::to_string(v) + ":";
    s.resize(40 + k % 50, static_cast<char>('a' + v % 26));
    return s;
  };
  ILogStructuredStore* lss = Open(OM_CREATE_NEW);
  std::vector<std::atomic<std::uint64_t>> committed(kKeys + 1);  // version whose commit returned
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::string firstBad;
  std::mutex badMu;
  auto fail = [&](const std::string& what) {
    if (bad++ == 0) {
      std::lock_guard<std::mutex> g(badMu);
      firstBad = what;
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 rng(7 + static_cast<unsigned>(r));
      while (!stop) {
        const std::uint64_t k = 1 + rng() % kKeys;
        const std::uint64_t before = committed[k].load();
        const std::string got = ReadElement(lss, Seid(1, k));
        const std::uint64_t after = committed[k].load() + 1;  // a commit may show before it returns
        if (got == "<none>") {
          bool explained = before == 0;
          for (std::uint64_t v = before; v <= after && !explained; ++v) explained = erased(v);
          if (!explained)
            fail("key " + std::to_string(k) + " absent at version " + std::to_string(before));
          continue;
        }
        const std::size_t colon = got.find(':');
        const std::uint64_t gotKey = std::stoull(got.substr(0, colon));
        const std::uint64_t v = std::stoull(got.substr(colon + 1));
        if (gotKey != k || v < before || v > after || erased(v) || got != value(k, v)) {
          fail("key " + std::to_string(k) + " read '" + got + "' between versions " +
               std::to_string(before) + " and " + std::to_string(after));
        }
      }
    });
  }
  readers.emplace_back([&] {  // merges from another thread
    while (!stop) {
      const std::vector<Seid> seids = lss->ListSerialElements();
      if (!std::is_sorted(seids.begin(), seids.end(),
                          [](Seid a, Seid b) { return a.GetValue() < b.GetValue(); })) {
        fail("ListSerialElements out of order");
      }
      lss->GetStats();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> version(kKeys + 1, 0);
  for (int t = 0; t < 1500; ++t) {
    std::set<std::uint64_t> keys;
    const bool large = t % 97 == 0;  // now and then more keys than a batch holds
    const std::size_t n = large ? 300 : 1 + rng() % 4;
    const std::uint64_t range = !large && t % 3 == 0 ? 8 : kKeys;  // some keys hot
    while (keys.size() < n) keys.insert(1 + rng() % range);
    ILssTransaction* txn = lss->OpenTransaction();
    for (std::uint64_t k : keys) {
      const std::uint64_t v = ++version[k];
      if (erased(v)) {
        txn->DeleteSerialElement(Seid(1, k));
      } else {
        WriteElement(txn, Seid(1, k), value(k, v));
      }
    }
    txn->Close();
    for (std::uint64_t k : keys) committed[k] = version[k];
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, bad.load()) << firstBad;
  Model want;
  for (std::uint64_t k = 1; k <= kKeys; ++k) {
    if (version[k] != 0 && !erased(version[k])) want[Seid(1, k).GetValue()] = value(k, version[k]);
  }
  for (int pass = 0; pass < 2; ++pass) {
    std::set<std::uint64_t> listed;
    for (Seid s : lss->ListSerialElements()) listed.insert(s.GetValue());
    std::set<std::uint64_t> wantKeys;
    for (const auto& kv : want) wantKeys.insert(kv.first);
    EXPECT_EQ(wantKeys, listed) << "pass " << pass;
    EXPECT_EQ(static_cast<std::int32_t>(want.size()), lss->GetStats().numSerialElements);
    std::set<std::uint64_t> all;
    for (std::uint64_t k = 1; k <= kKeys; ++k) all.insert(Seid(1, k).GetValue());
    EXPECT_EQ(want, ReadAll(lss, all)) << "pass " << pass;
    lss->Close();
    lss = Open(OM_OPEN_EXISTING);
  }
  lss->Close();
}

// (W1): reader 1 holds the lock and a writer queues for it; reader 2, arriving after the
// writer, is refused by try_lock_shared and gets in only after the writer has been in and
// out. (glibc's std::shared_mutex lets reader 2 in at once: a loop of overlapping readers
// kept single commits out for seconds.)
// The lock is driven by hand, across threads and a loop, which the lock analysis cannot follow.
void ReaderArrivingAfterAWaitingWriter() NORV_NO_THREAD_SAFETY_ANALYSIS {
  using Clock = std::chrono::steady_clock;
  WriterFirstSharedMutex mu;
  std::atomic<int> order{0};
  int writerAt = 0;
  int reader2At = 0;
  mu.lock_shared();  // reader 1
  std::thread writer([&] {
    mu.lock();
    writerAt = ++order;
    mu.unlock();
  });
  bool queued = false;
  for (const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
       !queued && Clock::now() < end;) {
    queued = !mu.try_lock_shared();
    if (!queued) {
      mu.unlock_shared();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::thread reader2([&] {
    mu.lock_shared();
    reader2At = ++order;
    mu.unlock_shared();
  });
  mu.unlock_shared();
  writer.join();
  reader2.join();
  EXPECT_TRUE(queued) << "new readers were still let in 10 s after a writer queued";
  EXPECT_EQ(1, writerAt);
  EXPECT_EQ(2, reader2At);
}

TEST(WriterFirstSharedMutexTest, ReaderArrivingAfterAWaitingWriterGoesAfterIt) {
  ReaderArrivingAfterAWaitingWriter();
}

// (W2, W3): holds longer than the spin (so waiters of both sides go to sleep and must be woken)
// mixed with short ones, from readers, two writers and try_lock callers. A pair of plain
// fields written only under the exclusive lock must read equal, and unchanged, throughout a
// shared hold (run under
// ThreadSanitizer, a hand-over without happens-before is reported too), and every thread ends.
void HoldsOfEveryLengthExcludeAndWake() NORV_NO_THREAD_SAFETY_ANALYSIS {
  WriterFirstSharedMutex mu;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<std::uint64_t> reads{0};
  auto maybeLinger = [](std::mt19937& rng) {
    if (rng() % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r]() NORV_NO_THREAD_SAFETY_ANALYSIS {
      std::mt19937 rng(static_cast<unsigned>(r));
      while (!stop.load()) {
        const bool tried = rng() % 4 == 0;
        if (tried ? !mu.try_lock_shared() : (mu.lock_shared(), false)) continue;
        const std::uint64_t seen = a;
        if (b != seen) ++torn;
        maybeLinger(rng);
        if (a != seen || b != seen) ++torn;  // no writer got in during the hold
        mu.unlock_shared();
        ++reads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w]() NORV_NO_THREAD_SAFETY_ANALYSIS {
      std::mt19937 rng(100 + static_cast<unsigned>(w));
      for (int i = 0; i < 300; ++i) {
        if (rng() % 4 == 0) {
          if (!mu.try_lock()) continue;
        } else {
          mu.lock();
        }
        ++a;
        maybeLinger(rng);
        ++b;
        mu.unlock();
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, torn.load());
  EXPECT_EQ(a, b);
  EXPECT_GT(a, 300u);
  EXPECT_GT(reads.load(), 0u);
}

TEST(WriterFirstSharedMutexTest, HoldsOfEveryLengthExcludeAndWake) {
  HoldsOfEveryLengthExcludeAndWake();
}

// Readers cannot hold a commit off (RD4), and a read of the file without the index lock is
// checked (RD3): reader A is stopped inside its file read (a private copy with the cache off,
// a segment for the cache after reopening with it on) while commits overwrite its element
// and the log goes round until a run is reused over A's bytes. The commits go on meanwhile,
// and A, let go, returns the newest bytes, read again under the lock.
TEST(ReaderCommitterTest, CommitsGoOnWhileAReadWaitsForTheFileAndTheReadSurvivesReuse) {
  for (int cacheSegments : {0, 32}) {
    SCOPED_TRACE(cacheSegments);
    auto disk = std::make_shared<FaultDisk>();
    LssSettings settings = TestSettings();
    settings.maxNumSegmentsInCache = cacheSegments;
    const Seid x(1, 1);
    ILogStructuredStore* lss = OpenOnDisk(disk, false, settings);
    auto commit = [&](Seid id, const std::string& v) {
      ILssTransaction* txn = lss->OpenTransaction();
      WriteElement(txn, id, v);
      txn->Close();
    };
    commit(x, std::string(100, 'a'));
    for (int i = 0; i < 16; ++i) commit(Seid(1, 100 + i), std::string(600, 'f'));  // past x's run
    lss->Close();
    lss = OpenOnDisk(disk, false, settings);  // nothing cached: A reads the file

    std::mutex mu;
    std::condition_variable cv;
    bool aReading = false;
    bool releaseA = false;
    bool committed = false;
    std::uint64_t aOffset = 0;
    std::atomic<bool> armed{true};
    std::atomic<bool> aSegmentRewritten{false};
    disk->onRead = [&](std::uint64_t offset, std::size_t) {  // stops the first read, A's
      if (!armed.exchange(false)) return;
      std::unique_lock<std::mutex> lk(mu);
      aOffset = offset;
      aReading = true;
      cv.notify_all();
      cv.wait(lk, [&] { return releaseA; });
    };
    std::string seenByA;
    std::thread a([&] { seenByA = ReadElement(lss, x); });
    {
      std::unique_lock<std::mutex> lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return aReading; }));
    }
    const std::uint64_t aSegment = aOffset / settings.segmentSize;
    disk->onWrite = [&](std::uint64_t offset, std::size_t size) {
      if (offset / settings.segmentSize <= aSegment &&
          aSegment <= (offset + size - 1) / settings.segmentSize) {
        aSegmentRewritten = true;
      }
    };
    std::string newest;
    std::thread committer([&] {
      for (int i = 0; i < 5000 && !aSegmentRewritten; ++i) {
        newest = std::string(100, static_cast<char>('b' + i % 20)) + std::to_string(i);
        commit(x, newest);
        commit(Seid(1, 100 + i % 16), std::string(600, static_cast<char>('g' + i % 10)));
      }
      std::lock_guard<std::mutex> g(mu);
      committed = true;
      cv.notify_all();
    });
    bool commitsWentOn;
    {
      std::unique_lock<std::mutex> lk(mu);
      commitsWentOn = cv.wait_for(lk, std::chrono::seconds(10), [&] { return committed; });
      releaseA = true;
    }
    cv.notify_all();
    committer.join();
    a.join();
    disk->onWrite = nullptr;
    EXPECT_TRUE(commitsWentOn) << "a read waiting for the file held commits off for 10 s";
    EXPECT_TRUE(aSegmentRewritten) << "the log never came round to A's run";
    EXPECT_EQ(newest, seenByA);
    EXPECT_EQ(newest, ReadElement(lss, x));
    lss->Close();
  }
}

// Reads that go to the file without the index lock (RD3), with the cache off, small (most
// reads fill it) and large, while overwrites roll the log through tiny segments, so that runs
// are cleaned, freed, cut off the end of the file and reused under the readers: every read
// returns a whole committed version, and each reader sees the versions of an element in commit
// order.
TEST(ReaderCommitterTest, ReadsStayWholeAndInOrderWhileRunsAreReused) {
  constexpr int kIds = 24;
  auto value = [](int id, int version) {
    std::string v = std::to_string(id) + ":" + std::to_string(version) + ":";
    v.append(static_cast<std::size_t>(40 + (id * 37 + version * 101) % 1500),
             static_cast<char>('a' + version % 26));
    return v;
  };
  for (int cacheSegments : {0, 3, 32}) {
    SCOPED_TRACE(cacheSegments);
    auto disk = std::make_shared<FaultDisk>();
    LssSettings settings = TestSettings();
    settings.maxNumSegmentsInCache = cacheSegments;
    ILogStructuredStore* lss = OpenOnDisk(disk, false, settings);
    std::vector<int> versions(kIds, 0);
    {
      ILssTransaction* txn = lss->OpenTransaction();
      for (int id = 0; id < kIds; ++id) WriteElement(txn, Seid(1, 1 + id), value(id, 0));
      txn->Close();
    }
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&, r] {
        std::mt19937 rng(static_cast<unsigned>(r));
        std::vector<int> seen(kIds, 0);
        while (!stop) {
          const int id = static_cast<int>(rng() % kIds);
          std::string v;
          try {
            v = ReadElement(lss, Seid(1, 1 + id));
          } catch (const std::exception&) {
            ++bad;
            continue;
          }
          int gotId = -1;
          int version = -1;
          if (std::sscanf(v.c_str(), "%d:%d:", &gotId, &version) != 2 || gotId != id ||
              version < seen[id] || v != value(id, version)) {
            ++bad;
            continue;
          }
          seen[id] = version;
        }
      });
    }
    std::mt19937 rng(7);
    std::size_t written = 0;
    for (int t = 0; t < 500; ++t) {
      ILssTransaction* txn = lss->OpenTransaction();
      for (int k = 0; k < 3; ++k) {
        const int id = static_cast<int>(rng() % kIds);
        const std::string v = value(id, ++versions[id]);
        WriteElement(txn, Seid(1, 1 + id), v);
        written += v.size();
      }
      txn->Close();
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_LT(lss->GetStats().fileSize * 4, static_cast<std::int64_t>(written));  // runs reused
    lss->Close();
  }
}

// Threads allocating from the same and from alternating high parts, while commits (with
// their checkpoints) go on, never get an id twice; the lows of each high part come in
// ascending order per thread; and after reopening, every new id is past all of them (4).
TEST_F(LssTest, ConcurrentIdAllocationIsUniqueAndDurable) {
  settings_.segmentSize = 4096;
  settings_.numSegmentsPerCheckPoint = 2;
  settings_.flushTimeMilliSec = 5;
  ILogStructuredStore* lss = Open(OM_CREATE_NEW);
  const SeidHigh a = lss->AllocateSeidHigh();
  const SeidHigh b = lss->AllocateSeidHigh();
  constexpr int kPerThread = 20000;  // several reservations of each high part
  std::vector<std::vector<Seid>> got(3);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) got[0].push_back(lss->AllocateSeid(a));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) {
      Seid s(i % 2 ? a : b, 0);
      if (i % 3 == 0) {
        s = lss->AllocateSeid(s.GetHigh());
      } else {
        lss->AllocateAffiliateSeid(s);
      }
      got[1].push_back(s);
    }
  });
  threads.emplace_back([&] {
    for (int t = 0; t < 300; ++t) {
      Seid s = lss->AllocateSeid(b);
      got[2].push_back(s);
      Commit(lss, s, std::string(300, 'c'));
    }
  });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  std::size_t n = 0;
  for (const auto& ids : got) {
    std::map<SeidHigh, SeidLow> last;
    for (Seid s : ids) {
      all.insert(s.GetValue());
      ++n;
      auto it = last.find(s.GetHigh());
      if (it != last.end()) {
        EXPECT_LT(it->second, s.GetLow());
      }
      last[s.GetHigh()] = s.GetLow();
    }
  }
  EXPECT_EQ(n, all.size()) << "an id was handed out twice";
  lss->Close();
  lss = Open(OM_OPEN_EXISTING);
  for (SeidHigh h : {a, b}) {
    Seid s = lss->AllocateSeid(h);
    EXPECT_LT(*std::prev(all.lower_bound(Seid(h + 1, 0).GetValue())), s.GetValue());
  }
  lss->Close();
}

}  // namespace
}  // namespace norv
