#pragma once
// The mutation API: how applications change reflected objects so that the installed operation
// callbacks (operation_callbacks.h) hear of every change; with none installed each function
// just performs the change. Requires of every function: the caller holds the lock of the
// owner's space. `owner` is the object whose field or container changes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <type_traits>
#include <utility>

#include "zoObject/operation_callbacks.h"
#include "zoUtils/export.h"
#include "zoUtils/xvector.h"

namespace norv {

namespace detail {
// The three words of a persistent reference.
struct PrefWords {
  uint64_t oid;
  void* object;
  const void* table;
};
static_assert(sizeof(PrefWords) == 24);

template <class Pref>
constexpr void CheckPrefLayout() {
  static_assert(sizeof(Pref) == 24 && alignof(Pref) == 8,
                "a persistent reference is three words: OID, object, IPersistable table");
  static_assert(std::is_trivially_copyable_v<Pref>, "a persistent reference is a plain value");
}

template <class Pref>
PrefWords WordsOf(const Pref& p) {
  PrefWords w;
  std::memcpy(&w, &p, sizeof w);
  return w;
}

// The OID a reference designates: its OID word, else its bound object's OID (0: transient or
// null).
NORV_API uint64_t EffectiveOid(const PrefWords& w);
// True when both references designate the same target (both null included).
NORV_API bool SamePrefTarget(const PrefWords& a, const PrefWords& b);
// Throws NorvSystemException "<what>: index <index> count <count> out of range (size <size>)".
[[noreturn]] NORV_API void ThrowRange(const char* what, size_t index, size_t count, size_t size);

// The order of a model set: persistent targets by OID, transient ones (which sort first) by
// address, null first of all.
struct PrefKey {
  uint64_t oid;
  uintptr_t address;
  friend bool operator<(const PrefKey& a, const PrefKey& b) {
    return a.oid != b.oid ? a.oid < b.oid : a.address < b.address;
  }
  friend bool operator==(const PrefKey& a, const PrefKey& b) {
    return a.oid == b.oid && a.address == b.address;
  }
};
inline PrefKey KeyOf(const PrefWords& w) {
  const uint64_t oid = EffectiveOid(w);
  return PrefKey{oid, oid != 0 ? 0 : reinterpret_cast<uintptr_t>(w.object)};
}
}  // namespace detail

// ---- Fields

// field = value. With callbacks: OnBeforeAssignValue, the assignment, then
// OnAfterAssignValueWithPrefs when `visitPrefs` is given, else OnAfterAssignValueWithoutPrefs.
// When OnAfterAssignValueWithPrefs throws (the store refuses a reference the new value holds),
// the field gets its old value back before the exception leaves.
template <class T>
void AssignValue(ptr<IObject> owner, T& field, T value, PrefVisitFn visitPrefs = nullptr) {
  IOperationCallBacks* cb = GetOperationCallBacks();
  if (cb == nullptr) {
    field = std::move(value);
    return;
  }
  AssignValue_params p;
  p.object = owner;
  p.value = &field;
  p.visitPrefs = visitPrefs;
  cb->OnBeforeAssignValue(p);
  if (visitPrefs != nullptr) {
    T old = std::move(field);
    field = std::move(value);
    try {
      cb->OnAfterAssignValueWithPrefs(p);
    } catch (...) {
      field = std::move(old);
      throw;
    }
  } else {
    field = std::move(value);
    cb->OnAfterAssignValueWithoutPrefs(p);
  }
}

// field += delta, after OnOffsetValue.
template <class T>
void OffsetValue(ptr<IObject> owner, T& field, T delta) {
  if (IOperationCallBacks* cb = GetOperationCallBacks()) {
    OffsetValue_params p;
    p.object = owner;
    p.value = &field;
    cb->OnOffsetValue(p);
  }
  field += delta;
}

// Assigns a persistent reference. With callbacks, OnAssignPref performs the assignment (from a
// copy of `value`, so `value` may alias anything). Assigning a reference to the target the
// field already designates (null to null included) changes no ownership: the words are copied
// without callbacks, so the target is not queued for deletion.
template <class Pref>
void AssignPref(ptr<IObject> owner, Pref& field, const Pref& value) {
  detail::CheckPrefLayout<Pref>();
  const Pref copy = value;
  IOperationCallBacks* cb = GetOperationCallBacks();
  if (cb == nullptr || detail::SamePrefTarget(detail::WordsOf(field), detail::WordsOf(copy))) {
    field = copy;
    return;
  }
  AssignPref_params p;
  p.object = owner;
  p.field = &field;
  p.newValue = &copy;
  cb->OnAssignPref(p);
}

// ---- Vectors of values

// Inserts `count` copies of first[0..count) before `index` (index <= size, else
// NorvSystemException), then OnCreateIntoVector; when that throws, the copies are taken out
// again before the exception leaves. `first` may point into `v`.
template <class T>
void InsertIntoVector(ptr<IObject> owner, xvector<T>& v, size_t index, const T* first, size_t count,
                      PrefArrayVisitFn visitPrefs = nullptr) {
  if (index > v.size()) detail::ThrowRange("InsertIntoVector", index, count, v.size());
  if (count == 0) return;
  xvector<T> items(first, first + count);
  v.insert(v.begin() + index, std::make_move_iterator(items.begin()),
           std::make_move_iterator(items.end()));
  if (IOperationCallBacks* cb = GetOperationCallBacks()) {
    CreateIntoVector_params p;
    p.object = owner;
    p.first = &v[index];
    p.count = count;
    p.visitPrefs = visitPrefs;
    p.elementSize = sizeof(T);
    try {
      cb->OnCreateIntoVector(p);
    } catch (...) {
      // Refused (an element the owner may not hold): the vector is as it was.
      v.erase(v.begin() + index, v.begin() + index + count);
      throw;
    }
  }
}

template <class T>
void PushBackIntoVector(ptr<IObject> owner, xvector<T>& v, const T& value,
                        PrefArrayVisitFn visitPrefs = nullptr) {
  InsertIntoVector(owner, v, v.size(), &value, 1, visitPrefs);
}

// OnDeleteFromVector, then erases [index, index + count) (a range outside the vector throws
// NorvSystemException and changes nothing).
template <class T>
void EraseFromVector(ptr<IObject> owner, xvector<T>& v, size_t index, size_t count,
                     PrefArrayVisitFn visitPrefs = nullptr) {
  if (index > v.size() || count > v.size() - index) {
    detail::ThrowRange("EraseFromVector", index, count, v.size());
  }
  if (count == 0) return;
  if (IOperationCallBacks* cb = GetOperationCallBacks()) {
    void* data = v.data();
    DeleteFromVector_params p;
    p.object = owner;
    p.data = &data;
    p.index = index;
    p.count = count;
    p.visitPrefs = visitPrefs;
    p.elementSize = sizeof(T);
    cb->OnDeleteFromVector(p);
  }
  v.erase(v.begin() + index, v.begin() + index + count);
}

// ---- Model vectors: vectors of persistent references that own their targets

template <class Pref>
using MVector = xvector<Pref>;

template <class Pref>
void InsertIntoMVector(ptr<IObject> owner, MVector<Pref>& v, size_t index, const Pref* first,
                       size_t count) {
  detail::CheckPrefLayout<Pref>();
  if (index > v.size()) detail::ThrowRange("InsertIntoMVector", index, count, v.size());
  if (count == 0) return;
  MVector<Pref> items(first, first + count);
  v.insert(v.begin() + index, items.begin(), items.end());
  if (IOperationCallBacks* cb = GetOperationCallBacks()) {
    CreateIntoMVector_params p;
    p.object = owner;
    p.first = &v[index];
    p.count = count;
    try {
      cb->OnCreateIntoMVector(p);
    } catch (...) {
      // Refused (a target the owner may not hold): the vector is as it was.
      v.erase(v.begin() + index, v.begin() + index + count);
      throw;
    }
  }
}

template <class Pref>
void PushBackIntoMVector(ptr<IObject> owner, MVector<Pref>& v, const Pref& value) {
  InsertIntoMVector(owner, v, v.size(), &value, 1);
}

template <class Pref>
void EraseFromMVector(ptr<IObject> owner, MVector<Pref>& v, size_t index, size_t count) {
  detail::CheckPrefLayout<Pref>();
  if (index > v.size() || count > v.size() - index) {
    detail::ThrowRange("EraseFromMVector", index, count, v.size());
  }
  if (count == 0) return;
  if (IOperationCallBacks* cb = GetOperationCallBacks()) {
    void* data = v.data();
    DeleteFromMVector_params p;
    p.object = owner;
    p.data = &data;
    p.index = index;
    p.count = count;
    cb->OnDeleteFromMVector(p);
  }
  v.erase(v.begin() + index, v.begin() + index + count);
}

// ---- Model sets: ordered sets of persistent references that own their targets

// Elements are unique by target and ordered by detail::PrefKey: persistent targets by OID,
// transient ones by address. A transient element that becomes persistent changes its key; the
// set re-sorts itself before its next operation, so lookups stay right.
template <class Pref>
class MSet {
 public:
  size_t size() const { return elements_.size(); }
  bool empty() const { return elements_.empty(); }
  // The elements in order; valid until the next change.
  const xvector<Pref>& elements() {
    Normalise();
    return elements_;
  }
  // The position of the element designating the same target as `value`, or size().
  size_t Find(const Pref& value) {
    Normalise();
    const detail::PrefKey key = detail::KeyOf(detail::WordsOf(value));
    const size_t i = LowerBound(key);
    return i < elements_.size() && KeyAt(i) == key ? i : elements_.size();
  }
  bool Contains(const Pref& value) { return Find(value) != elements_.size(); }

 private:
  template <class P>
  friend bool InsertIntoMSet(ptr<IObject>, MSet<P>&, const P&);
  template <class P>
  friend void EraseFromMSetAt(ptr<IObject>, MSet<P>&, size_t, size_t);

  detail::PrefKey KeyAt(size_t i) const { return detail::KeyOf(detail::WordsOf(elements_[i])); }
  size_t LowerBound(const detail::PrefKey& key) const {
    size_t lo = 0, hi = elements_.size();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (KeyAt(mid) < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // Transient elements sort first; re-sort when one of them has become persistent.
  void Normalise() {
    bool changed = false;
    for (const Pref& e : elements_) {
      const detail::PrefWords w = detail::WordsOf(e);
      if (w.oid != 0 || w.object == nullptr) break;
      if (detail::EffectiveOid(w) != 0) {
        changed = true;
        break;
      }
    }
    if (!changed) return;
    std::sort(elements_.begin(), elements_.end(), [](const Pref& a, const Pref& b) {
      return detail::KeyOf(detail::WordsOf(a)) < detail::KeyOf(detail::WordsOf(b));
    });
  }

  xvector<Pref> elements_;
};

// Inserts `value` unless the set holds its target already (false); then OnInsertIntoMSet on it
// (when that throws, the element is taken out again). Null references are not inserted (false).
template <class Pref>
bool InsertIntoMSet(ptr<IObject> owner, MSet<Pref>& set, const Pref& value) {
  detail::CheckPrefLayout<Pref>();
  const detail::PrefWords w = detail::WordsOf(value);
  if (w.oid == 0 && w.object == nullptr) return false;
  const size_t i = set.Find(value);
  if (i != set.elements_.size()) return false;
  const size_t at = set.LowerBound(detail::KeyOf(w));
  set.elements_.insert(set.elements_.begin() + at, value);
  if (IOperationCallBacks* cb = GetOperationCallBacks()) {
    InsertIntoMSet_params p;
    p.object = owner;
    p.first = &set.elements_[at];
    p.count = 1;
    try {
      cb->OnInsertIntoMSet(p);
    } catch (...) {
      // Refused (a target the owner may not hold): the set is as it was.
      set.elements_.erase(set.elements_.begin() + at);
      throw;
    }
    set.Normalise();  // the callback may have made the target persistent
  }
  return true;
}

// OnDeleteFromMSet on elements [index, index + count) in set order, then erases them.
template <class Pref>
void EraseFromMSetAt(ptr<IObject> owner, MSet<Pref>& set, size_t index, size_t count) {
  set.Normalise();
  auto& v = set.elements_;
  if (index > v.size() || count > v.size() - index) {
    detail::ThrowRange("EraseFromMSet", index, count, v.size());
  }
  if (count == 0) return;
  if (IOperationCallBacks* cb = GetOperationCallBacks()) {
    DeleteFromMSet_params p;
    p.object = owner;
    p.first = &v[index];
    p.count = count;
    cb->OnDeleteFromMSet(p);
  }
  v.erase(v.begin() + index, v.begin() + index + count);
}

// Erases the element designating `value`'s target; false when there is none.
template <class Pref>
bool EraseFromMSet(ptr<IObject> owner, MSet<Pref>& set, const Pref& value) {
  const size_t i = set.Find(value);
  if (i == set.size()) return false;
  EraseFromMSetAt(owner, set, i, 1);
  return true;
}

// ---- Sets of values

// Inserts `value`; when it was new, OnSetInsert on the stored element (when that throws, the
// element is taken out again). Returns whether it was new.
template <class T, class Less>
bool InsertIntoSet(ptr<IObject> owner, std::set<T, Less>& set, T value,
                   PrefVisitFn visitPrefs = nullptr) {
  auto [it, inserted] = set.insert(std::move(value));
  if (!inserted) return false;
  if (IOperationCallBacks* cb = GetOperationCallBacks()) {
    AssignValue_params p;
    p.object = owner;
    p.value = const_cast<T*>(&*it);
    p.visitPrefs = visitPrefs;
    try {
      cb->OnSetInsert(p);
    } catch (...) {
      set.erase(it);  // refused: the set is as it was
      throw;
    }
  }
  return true;
}

// OnSetDelete on the stored element equal to `value`, then erases it. False when absent.
template <class T, class Less>
bool EraseFromSet(ptr<IObject> owner, std::set<T, Less>& set, const T& value,
                  PrefVisitFn visitPrefs = nullptr) {
  auto it = set.find(value);
  if (it == set.end()) return false;
  if (IOperationCallBacks* cb = GetOperationCallBacks()) {
    AssignValue_params p;
    p.object = owner;
    p.value = const_cast<T*>(&*it);
    p.visitPrefs = visitPrefs;
    cb->OnSetDelete(p);
  }
  set.erase(it);
  return true;
}

}  // namespace norv
