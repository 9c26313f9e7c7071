// The cost of the generated stored form of a declared class against a hand-written one of the
// same fields: N objects serialised through their IPersistable tables into one buffer, then
// read back into N objects, as the store does for each object it writes or loads. The two
// classes hold the same values; the declared record is longer by its field keys and wire types.
//
//   build/default/bench/zoObject_declared_fields_bench
//
// Ratio = declared time / hand-written time per row (target: at most 1.10).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "zoObject/declared_fields.h"
#include "zoPersistStore/residency/cref.h"
#include "zoUtils/vector_of_byte.h"
#include "zoUtils/vector_output_stream.h"

namespace bench {

using namespace norv;

// Writes its fields by hand in a fixed order with no field keys, and Deserialise reads them back
// in the same order, so adding, removing or reordering a field means changing both lists together.
class HandCustomer : public PersistableObject<HandCustomer> {
  NORV_REFLECTED_CLASS(HandCustomer, "bench::HandCustomer")

  void Serialise(Archive& ar) const {
    SerialiseValue(ar, name);
    SerialiseValue(ar, balance);
    SerialiseValue(ar, rate);
    SerialiseValue(ar, visits);
    SerialiseValue(ar, active);
    SerialiseValue(ar, scores);
    ar << next;
  }
  void Deserialise(InputArchive& ar) {
    DeserialiseValue(ar, name);
    DeserialiseValue(ar, balance);
    DeserialiseValue(ar, rate);
    DeserialiseValue(ar, visits);
    DeserialiseValue(ar, active);
    DeserialiseValue(ar, scores);
    ar >> next;
  }
  // next is the only reference the class holds, so it is the only thing either visitor is given.
  void VisitPrefs(IPrefVisitor& v) const { v << next; }
  void VisitObjects(IObjectVisitor& v) const { v << next; }

  xstring name;
  int64_t balance = 0;
  double rate = 0;
  int32_t visits = 0;
  bool active = false;
  xvector<int32_t> scores;
  cref<HandCustomer> next;

 private:
  // Forwarders to the detail:: value routines, so each field of the hand-written record is encoded
  // by the same per-type routine.
  template <class T>
  static void SerialiseValue(Archive& ar, const T& v) {
    detail::SerialiseValue(ar, v);
  }
  template <class T>
  static void DeserialiseValue(InputArchive& ar, T& v) {
    detail::DeserialiseValue(ar, v);
  }
};

// Holds the same fields and types as HandCustomer, but its stored form comes from the NORV_FIELDS
// list rather than hand-written methods.
class DeclaredCustomer : public PersistableObject<DeclaredCustomer> {
  NORV_REFLECTED_CLASS(DeclaredCustomer, "bench::DeclaredCustomer")
  NORV_FIELDS(name, balance, rate, visits, active, scores, next)

  xstring name;
  int64_t balance = 0;
  double rate = 0;
  int32_t visits = 0;
  bool active = false;
  xvector<int32_t> scores;
  cref<DeclaredCustomer> next;
};

// Fills each field from i; for i = 7: name "customer 7", balance 7*100-5000 = -4300, rate 0.5+0 =
// 0.5, visits 7, active true (7%3 = 1), scores {1, 2, 7}.
template <class C>
std::vector<std::unique_ptr<C>> MakeCustomers(std::size_t n) {
  std::vector<std::unique_ptr<C>> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = std::make_unique<C>();
    c->name = "customer " + std::to_string(i);
    c->balance = static_cast<int64_t>(i) * 100 - 5000;
    c->rate = 0.5 + static_cast<double>(i % 7);
    c->visits = static_cast<int32_t>(i % 1000);
    c->active = i % 3 != 0;
    c->scores = {1, 2, static_cast<int32_t>(i)};
    // Only the oid is set: high 32 bits 1, low bits i+5, so i = 0 gives (1<<32)|5.
    c->next.SetOid(OID::FromValue((uint64_t{1} << 32) | (i + 5)));
    out.push_back(std::move(c));
  }
  return out;
}

// All objects go into one archive; ends[i] is the running byte total after object i, so object i
// occupies [ends[i-1], ends[i]), starting at 0 for i = 0. Pass nullptr to skip recording the ends.
template <class C>
void WriteAll(const std::vector<std::unique_ptr<C>>& objects, VectorOfByte& bytes,
              std::vector<std::size_t>* ends) {
  bytes.clear();
  if (ends) ends->clear();
  VectorOutputStream out(bytes);
  Archive ar(&out);
  for (const auto& c : objects) {
    const ptr<IPersistable> p = c->AsIPersistable();
    p.table()->Serialise(p.object(), ar);
    if (ends) ends->push_back(static_cast<std::size_t>(ar.TotalBytes()));
  }
  ar.Flush();
}

template <class C>
void BM_Serialise(benchmark::State& state) {
  const auto objects = MakeCustomers<C>(static_cast<std::size_t>(state.range(0)));
  VectorOfByte bytes;
  for (auto _ : state) {
    WriteAll(objects, bytes, nullptr);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  // Taken from the buffer of the last iteration, averaged over all n objects.
  state.counters["bytes_per_object"] = static_cast<double>(bytes.size()) / state.range(0);
}

template <class C>
void BM_Deserialise(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto objects = MakeCustomers<C>(n);
  VectorOfByte bytes;
  std::vector<std::size_t> ends;
  WriteAll(objects, bytes, &ends);
  std::vector<std::unique_ptr<C>> into;
  // The targets are built once, outside the timed loop, and every iteration overwrites the same n
  // objects.
  for (std::size_t i = 0; i < n; ++i) into.push_back(std::make_unique<C>());
  for (auto _ : state) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Each object gets its own archive over its slice; with ends {20, 41, 60} the slices are
      // [0,20), [20,41) and [41,60).
      InputArchive ar(bytes.data() + begin, ends[i] - begin);
      const ptr<IPersistable> p = into[i]->AsIPersistable();
      p.table()->Deserialise(p.object(), ar);
      begin = ends[i];
    }
    benchmark::DoNotOptimize(into.back()->balance);
  }
  // Only the last object's balance is compared; for n = 1000 that is 999*100-5000 = 94900.
  if (into.back()->balance != objects.back()->balance) state.SkipWithError("read back wrong");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Each class is run at 1000 and at 100000 objects.
BENCHMARK_TEMPLATE(BM_Serialise, HandCustomer)->Arg(1000)->Arg(100000);
BENCHMARK_TEMPLATE(BM_Serialise, DeclaredCustomer)->Arg(1000)->Arg(100000);
BENCHMARK_TEMPLATE(BM_Deserialise, HandCustomer)->Arg(1000)->Arg(100000);
BENCHMARK_TEMPLATE(BM_Deserialise, DeclaredCustomer)->Arg(1000)->Arg(100000);

}  // namespace bench

BENCHMARK_MAIN();
