// Object runtime: allocation and registration, a full collection of 1 M objects, lock pairs.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "zoObject/cspace.h"
#include "zoObject/cspace_lock.h"
#include "zoObject/iobject.h"
#include "zoObject/obj_sys_state.h"
#include "zoUtils/xvector.h"

namespace {

using namespace norv;

// A small object with two references, laid out as a mixin-built object is.
struct BenchObject {
  ObjSysState sys;
  BenchObject* next = nullptr;
  BenchObject* other = nullptr;
  static const IObject::Table kTable;
  ptr<IObject> obj() { return ptr<IObject>(this, &kTable); }
};

const IObject::Table BenchObject::kTable = {
    [](const void*, const ReflectedInterface&) -> const void* { return nullptr; },
    [](const void*, const ReflectedInterface&) -> const void* { std::abort(); },
    [](const void*) -> const ReflectedClass& { std::abort(); },
    [](const void* self, IObjectVisitor& v) {
      const auto* o = static_cast<const BenchObject*>(self);
      if (o->next) v.VisitObject(o->next->obj());
      if (o->other) v.VisitObject(o->other->obj());
    },
    [](void*) {},
    [](void* self) { delete static_cast<BenchObject*>(self); },
    [](const void* self) -> ObjSysState& {
      return const_cast<BenchObject*>(static_cast<const BenchObject*>(self))->sys;
    }};

// new + RegisterGcObject with the space lock held, as the store registers loaded objects.
void BM_AllocateAndRegister(benchmark::State& state) {
  CSpace* cs = CreateCSpace(-2, GCThreadFn{});
  Lock(cs, CSLM_WRITE);
  int64_t n = 0;
  for (auto _ : state) {
    RegisterGcObject(cs, (new BenchObject)->obj());
    if (++n % (1 << 20) == 0) {
      state.PauseTiming();
      SynchronousGc(cs);  // frees them all: nothing is rooted
      state.ResumeTiming();
    }
  }
  Unlock(cs);
  Destroy(cs);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocateAndRegister);

// A chain of 1 M objects with cross links, all reachable from one root.
BenchObject* BuildGraph(CSpace* cs, int n) {
  xvector<BenchObject*> all(n);
  for (int i = 0; i < n; ++i) {
    all[i] = new BenchObject;
    RegisterGcObject(cs, all[i]->obj());
  }
  for (int i = 0; i + 1 < n; ++i) {
    all[i]->next = all[i + 1];
    all[i]->other = all[(int64_t{i} * 7919) % n];
  }
  return all[0];
}

// Everything survives: mark of 1 M objects plus the sweep pass over the table.
void BM_FullCollection1MAllLive(benchmark::State& state) {
  CSpace* cs = CreateCSpace(-2, GCThreadFn{});
  BenchObject* root = BuildGraph(cs, 1 << 20);
  AddGcRoot(cs, root->obj());
  for (auto _ : state) SynchronousGc(cs);
  state.SetItemsProcessed(state.iterations() * (1 << 20));
  Destroy(cs);
}
BENCHMARK(BM_FullCollection1MAllLive)->Unit(benchmark::kMillisecond);

// Nothing survives: the sweep frees 1 M objects.
void BM_FullCollection1MAllGarbage(benchmark::State& state) {
  CSpace* cs = CreateCSpace(-2, GCThreadFn{});
  for (auto _ : state) {
    state.PauseTiming();
    BuildGraph(cs, 1 << 20);
    state.ResumeTiming();
    SynchronousGc(cs);
  }
  state.SetItemsProcessed(state.iterations() * (1 << 20));
  Destroy(cs);
}
BENCHMARK(BM_FullCollection1MAllGarbage)->Unit(benchmark::kMillisecond);

void BM_LockUnlockUncontended(benchmark::State& state) {
  CSpace* cs = CreateCSpace(-2, GCThreadFn{});
  for (auto _ : state) {
    Lock(cs, CSLM_WRITE);
    Unlock(cs);
  }
  Destroy(cs);
}
BENCHMARK(BM_LockUnlockUncontended);

void BM_LockUnlockReentrant(benchmark::State& state) {
  CSpace* cs = CreateCSpace(-2, GCThreadFn{});
  Lock(cs, CSLM_WRITE);
  for (auto _ : state) {
    Lock(cs, CSLM_WRITE);
    Unlock(cs);
  }
  Unlock(cs);
  Destroy(cs);
}
BENCHMARK(BM_LockUnlockReentrant);

void BM_LockMultiple4Uncontended(benchmark::State& state) {
  CSpace* cs[4];
  for (CSpace*& c : cs) c = CreateCSpace(-2, GCThreadFn{});
  for (auto _ : state) {
    LockMultipleCSpaces(cs, 4, CSLM_WRITE);
    UnlockMultipleCSpaces(cs, 4);
  }
  for (CSpace* c : cs) Destroy(c);
}
BENCHMARK(BM_LockMultiple4Uncontended);

}  // namespace

BENCHMARK_MAIN();
