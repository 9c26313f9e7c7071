/*
 * Tests the mutation helpers, which report each change to the object callbacks installed with
 * SetOperationCallBacks. Recorder logs every callback as a string, and the tests compare that list
 * for order, values and counts. For every test the fixture installs the recorder, creates an owner
 * node and holds a write lock on the space, then releases the lock and checks that the recorder is
 * still installed. The tests check which callback each helper calls, and whether it comes before
 * or after the change. They also check that a change the callback refuses by throwing is undone,
 * that mutations still apply with no callbacks installed, and how transactions set the lock and
 * the thread's space.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "test_objects.h"
#include "zoObject/cspace.h"
#include "zoObject/cspace_lock.h"
#include "zoObject/mutation.h"
#include "zoObject/operation_callbacks.h"
#include "zoUtils/norv_system_exception.h"

namespace norv::test {
namespace {

// These empty visitors are passed only so a callback can check which visit function it received;
// the " fn" suffix compares the pointer against VisitNothing.
void VisitNothing(IPrefVisitor&, const void*) {}
void VisitNothingInArray(IPrefVisitor&, const void*, size_t, size_t) {}

// Records every callback with what it saw, and acts like the store where the runtime relies on
// it: OnAssignPref copies the words; OnInsertIntoMSet may give the new element an OID.
class Recorder : public IOperationCallBacks {
 public:
  // One entry per callback, in call order; the tests compare the whole list.
  xvector<std::string> events;
  int* watched = nullptr;  // value of the watched int at each callback
  // Zero leaves inserted elements alone; otherwise each transient element inserted into a model
  // set takes this value, and the value then goes up by one.
  uint64_t nextOid = 0;    // when set, inserted transient set elements get OIDs

  std::string Obj(const FieldParams& p) { return p.object ? "obj" : "null"; }
  void SetThreadLocalStorage(CSpace* cs) override {
    // Logs "tls 1" when the space passed equals the thread's space at the moment of the call.
    events.push_back("tls " + std::to_string(cs == GetThreadCSpace()));
  }
  void OnBeginTransaction(CSpace*) override { events.push_back("begin"); }
  void OnEndTransaction(CSpace*) override { events.push_back("end"); }
  void OnBeforeAssignValue(const AssignValue_params& p) override {
    // Sees the field before the change: assigning 2 to a field holding 1 logs "before 1".
    events.push_back("before " + std::to_string(*static_cast<int*>(p.value)));
  }
  void OnAfterAssignValueWithoutPrefs(const AssignValue_params& p) override {
    events.push_back("after " + std::to_string(*static_cast<int*>(p.value)));
  }
  void OnAfterAssignValueWithPrefs(const AssignValue_params& p) override {
    events.push_back("afterPrefs " + std::to_string(*static_cast<int*>(p.value)) +
                     (p.visitPrefs == &VisitNothing ? " fn" : ""));
  }
  void OnAssignPref(const AssignPref_params& p) override {
    const auto* n = static_cast<const TestPref*>(p.newValue);
    events.push_back("pref " + std::to_string(n->oid));
    // The helper leaves the write to this callback, so the whole TestPref is copied into the field
    // here; without it the field would stay as it was.
    std::memcpy(p.field, p.newValue, sizeof(TestPref));
  }
  bool OnOffsetValue(const OffsetValue_params& p) override {
    // Sees the value before the offset: a field holding 3 offset by 4 logs "offset 3" and ends at
    // 7.
    events.push_back("offset " + std::to_string(*static_cast<int*>(p.value)));
    return true;
  }
  void OnCreateIntoVector(const CreateIntoVector_params& p) override {
    // `first` points at the first inserted element inside the vector, so inserting {7, 8} at index
    // 1 logs "vecCreate 7 2 4", where 4 is sizeof(int).
    events.push_back("vecCreate " + std::to_string(*static_cast<int*>(p.first)) + " " +
                     std::to_string(p.count) + " " + std::to_string(p.elementSize) +
                     (p.visitPrefs ? " fn" : ""));
  }
  void OnDeleteFromVector(const DeleteFromVector_params& p) override {
    // Called before deletion, so data[index] still holds the first element to go.
    const int* data = static_cast<const int*>(*p.data);
    events.push_back("vecDelete " + std::to_string(data[p.index]) + " " + std::to_string(p.count) +
                     " " + std::to_string(p.elementSize));
  }
  void OnCreateIntoMVector(const CreateIntoMVector_params& p) override {
    events.push_back("mvecCreate " + std::to_string(static_cast<TestPref*>(p.first)->oid) + " " +
                     std::to_string(p.count));
  }
  void OnDeleteFromMVector(const DeleteFromMVector_params& p) override {
    const auto* data = static_cast<const TestPref*>(*p.data);
    events.push_back("mvecDelete " + std::to_string(data[p.index].oid) + " " +
                     std::to_string(p.count));
  }
  void OnSetInsert(const AssignValue_params& p) override {
    events.push_back("setInsert " + std::to_string(*static_cast<int*>(p.value)));
  }
  void OnSetDelete(const AssignValue_params& p) override {
    events.push_back("setDelete " + std::to_string(*static_cast<int*>(p.value)));
  }
  void OnInsertIntoMSet(const InsertIntoMSet_params& p) override {
    auto* e = static_cast<TestPref*>(p.first);
    events.push_back("msetInsert " + std::to_string(p.count));
    // Only a bound element whose object has no OID yet is given one, which lets a test check that
    // the set stays ordered when an element becomes persistent during insertion.
    if (nextOid != 0 && e->cached && e->cached.As<Node>()->ps.oid == 0) {
      e->cached.As<Node>()->ps.oid = nextOid++;
    }
  }
  void OnDeleteFromMSet(const DeleteFromMSet_params& p) override {
    events.push_back("msetDelete " + std::to_string(static_cast<TestPref*>(p.first)->oid) + " " +
                     std::to_string(p.count));
  }
};

class MutationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetOperationCallBacks(&recorder_);
    owner_ = Node::In(cs());
    // The fixture holds the write lock for every test; a test that needs the space unlocked must
    // lock it again before it ends, so TearDown's Unlock balances.
    Lock(cs(), CSLM_WRITE);
  }
  void TearDown() override {
    Unlock(cs());
    // Fails if a test swapped the callbacks and did not put the recorder back.
    EXPECT_EQ(SetOperationCallBacks(previous_), &recorder_);
  }
  CSpace* cs() { return space_.cs(); }
  ptr<IObject> owner() { return owner_->obj(); }
  xvector<std::string>& events() { return recorder_.events; }

  SpaceFixture space_;
  Recorder recorder_;
  IOperationCallBacks* previous_ = nullptr;
  Node* owner_ = nullptr;
};

TEST_F(MutationTest, FieldAssignmentCallsBeforeAndTheRightAfter) {
  int field = 1;
  // With no visitor, the "after" callback without references is used; with a visitor, the one with
  // references is used instead.
  AssignValue(owner(), field, 2);
  AssignValue(owner(), field, 3, &VisitNothing);
  OffsetValue(owner(), field, 4);
  EXPECT_EQ(field, 7);
  EXPECT_EQ(events(), (xvector<std::string>{"before 1", "after 2", "before 2", "afterPrefs 3 fn",
                                            "offset 3"}));
}

TEST_F(MutationTest, PrefAssignmentIsPerformedByTheCallbackAndSkippedForTheSameTarget) {
  Node* a = Node::In(cs(), 11);
  Node* b = Node::In(cs());
  TestPref field;
  AssignPref(owner(), field, TestPref{11, a->pers()});
  EXPECT_EQ(field.cached.object(), a);
  // The same target, by OID alone or through the bound object: no ownership change.
  AssignPref(owner(), field, TestPref{11, nullptr});
  EXPECT_EQ(field.cached.object(), nullptr);
  AssignPref(owner(), field, TestPref{0, a->pers()});
  AssignPref(owner(), field, field);  // self-assignment
  AssignPref(owner(), field, TestPref{0, b->pers()});
  EXPECT_EQ(field.cached.object(), b);
  // Null from a bound target calls the callback ("pref 0"), but the second null-to-null assignment
  // does not.
  AssignPref(owner(), field, TestPref{});
  AssignPref(owner(), field, TestPref{});  // null to null
  EXPECT_EQ(events(), (xvector<std::string>{"pref 11", "pref 0", "pref 0"}));
  EXPECT_FALSE(field.cached);
}

TEST_F(MutationTest, VectorsCallAfterInsertionAndBeforeDeletion) {
  xvector<int> v{1, 2, 3};
  const int more[] = {7, 8};
  InsertIntoVector(owner(), v, 1, more, 2, &VisitNothingInArray);
  PushBackIntoVector(owner(), v, 9);
  // The source lies inside the vector itself (elements 3 and 9 of {1,7,8,2,3,9}), and the inserted
  // copies still come out right.
  InsertIntoVector(owner(), v, 0, v.data() + 4, 2);  // from itself
  // Removes 1, 7 and 8 from {3,9,1,7,8,2,3,9}, logged as "vecDelete 1 3 4".
  EraseFromVector(owner(), v, 2, 3);
  EXPECT_EQ(v, (xvector<int>{3, 9, 2, 3, 9}));
  // Index 6 is past the end of a 5-element vector.
  EXPECT_THROW(InsertIntoVector(owner(), v, 6, more, 1), NorvSystemException);
  // 4 + 2 runs past the end of 5 elements.
  EXPECT_THROW(EraseFromVector(owner(), v, 4, 2), NorvSystemException);
  EraseFromVector(owner(), v, 5, 0);  // empty: no callback
  EXPECT_EQ(events(), (xvector<std::string>{"vecCreate 7 2 4 fn", "vecCreate 9 1 4",
                                            "vecCreate 3 2 4", "vecDelete 1 3 4"}));
}

TEST_F(MutationTest, ModelVectorsAndValueSets) {
  MVector<TestPref> mv;
  const TestPref prefs[] = {{1, nullptr}, {2, nullptr}, {3, nullptr}};
  InsertIntoMVector(owner(), mv, 0, prefs, 3);
  PushBackIntoMVector(owner(), mv, TestPref{4, nullptr});
  // Removes OIDs 2 and 3, leaving {1, 4}.
  EraseFromMVector(owner(), mv, 1, 2);
  ASSERT_EQ(mv.size(), 2u);
  EXPECT_EQ(mv[1].oid, 4u);
  EXPECT_THROW(EraseFromMVector(owner(), mv, 1, 5), NorvSystemException);

  std::set<int> s;
  EXPECT_TRUE(InsertIntoSet(owner(), s, 5));
  // A duplicate insertion or an erase of a missing value returns false and calls no callback.
  EXPECT_FALSE(InsertIntoSet(owner(), s, 5));
  EXPECT_FALSE(EraseFromSet(owner(), s, 6));
  EXPECT_TRUE(EraseFromSet(owner(), s, 5));
  EXPECT_EQ(events(), (xvector<std::string>{"mvecCreate 1 3", "mvecCreate 4 1", "mvecDelete 2 2",
                                            "setInsert 5", "setDelete 5"}));
}

TEST_F(MutationTest, ModelSetsStayOrderedWhenTransientElementsBecomePersistent) {
  MSet<TestPref> set;
  Node* t1 = Node::In(cs());
  Node* t2 = Node::In(cs());
  EXPECT_TRUE(InsertIntoMSet(owner(), set, TestPref{30, nullptr}));
  EXPECT_TRUE(InsertIntoMSet(owner(), set, TestPref{0, t1->pers()}));
  EXPECT_TRUE(InsertIntoMSet(owner(), set, TestPref{0, t2->pers()}));
  // The same bound object counts as a duplicate, and a null element is refused.
  EXPECT_FALSE(InsertIntoMSet(owner(), set, TestPref{0, t1->pers()}));  // same target
  EXPECT_FALSE(InsertIntoMSet(owner(), set, TestPref{}));               // null
  EXPECT_EQ(set.size(), 3u);
  // Both transient ones become persistent behind the set's back, around OID 30.
  t1->ps.oid = 40;
  t2->ps.oid = 20;
  EXPECT_TRUE(set.Contains(TestPref{40, nullptr}));
  EXPECT_TRUE(set.Contains(TestPref{20, nullptr}));
  // The set orders by each bound object's current OID: t2 (20) now comes before 30 and t1 (40)
  // after it.
  EXPECT_EQ(set.Find(TestPref{0, t2->pers()}), 0u);
  EXPECT_EQ(set.elements()[2].cached.object(), t1);
  EXPECT_TRUE(EraseFromMSet(owner(), set, TestPref{30, nullptr}));
  EXPECT_FALSE(EraseFromMSet(owner(), set, TestPref{30, nullptr}));
  // Removes the two elements left, which leaves the set empty.
  EraseFromMSetAt(owner(), set, 0, 2);
  EXPECT_TRUE(set.empty());

  // A callback that makes the inserted element persistent keeps the set ordered.
  recorder_.nextOid = 5;
  Node* t3 = Node::In(cs());
  InsertIntoMSet(owner(), set, TestPref{9, nullptr});
  InsertIntoMSet(owner(), set, TestPref{0, t3->pers()});
  // t3 gets OID 5 during its insertion and so sorts before 9.
  EXPECT_EQ(set.elements()[0].cached.object(), t3);
  EXPECT_TRUE(set.Contains(TestPref{5, nullptr}));
}

// A callback that refuses an insertion or a value holding references (throws) leaves the
// container or field as it was before the call: the store refuses an element the owner may not
// hold, and a field still holding it would reach an object that the owner's collector does not
// account for.
TEST_F(MutationTest, AChangeTheCallbackRefusesIsUndone) {
  // Each insertion callback throws a distinct int, so EXPECT_THROW only has to match the type. The
  // callbacks for values without references do nothing, so that assignment still goes through.
  struct Refuser : Recorder {
    void OnBeforeAssignValue(const AssignValue_params&) override {}
    void OnAfterAssignValueWithoutPrefs(const AssignValue_params&) override {}
    void OnAfterAssignValueWithPrefs(const AssignValue_params&) override { throw 5; }
    void OnCreateIntoVector(const CreateIntoVector_params&) override { throw 1; }
    void OnCreateIntoMVector(const CreateIntoMVector_params&) override { throw 2; }
    void OnInsertIntoMSet(const InsertIntoMSet_params&) override { throw 3; }
    void OnSetInsert(const AssignValue_params&) override { throw 4; }
  } refuser;
  // The recorder is put back at the end, because TearDown checks that it is installed.
  SetOperationCallBacks(&refuser);
  xvector<int> v{1, 2, 3};
  const int more[] = {7, 8};
  EXPECT_THROW(InsertIntoVector(owner(), v, 1, more, 2), int);
  EXPECT_EQ(v, (xvector<int>{1, 2, 3}));
  MVector<TestPref> mv{TestPref{4, nullptr}};
  const TestPref prefs[] = {{5, nullptr}, {6, nullptr}};
  EXPECT_THROW(InsertIntoMVector(owner(), mv, 0, prefs, 2), int);
  ASSERT_EQ(mv.size(), 1u);
  EXPECT_EQ(mv[0].oid, 4u);
  MSet<TestPref> ms;
  EXPECT_THROW(InsertIntoMSet(owner(), ms, TestPref{9, nullptr}), int);
  EXPECT_EQ(ms.size(), 0u);
  std::set<int> s{1};
  EXPECT_THROW(InsertIntoSet(owner(), s, 5), int);
  EXPECT_EQ(s, (std::set<int>{1}));
  xvector<int> field{1, 2};
  // The visitor marks the value as holding references, so the throwing callback is reached and the
  // field keeps {1, 2}.
  EXPECT_THROW(AssignValue(owner(), field, xvector<int>{3}, &VisitNothing), int);
  EXPECT_EQ(field, (xvector<int>{1, 2}));
  AssignValue(owner(), field, xvector<int>{4});  // without references: nothing to refuse
  EXPECT_EQ(field, (xvector<int>{4}));
  SetOperationCallBacks(&recorder_);
}

TEST_F(MutationTest, WithoutCallbacksMutationsJustChange) {
  // With no callbacks installed, the pref is still stored although no Recorder copies it, and
  // nothing is logged.
  SetOperationCallBacks(nullptr);
  int field = 0;
  AssignValue(owner(), field, 5, &VisitNothing);
  OffsetValue(owner(), field, -2);
  TestPref pref;
  Node* a = Node::In(cs(), 3);
  AssignPref(owner(), pref, TestPref{3, a->pers()});
  xvector<int> v;
  PushBackIntoVector(owner(), v, 1);
  EraseFromVector(owner(), v, 0, 1);
  MSet<TestPref> set;
  InsertIntoMSet(owner(), set, pref);
  EXPECT_EQ(field, 3);
  EXPECT_EQ(pref.cached.object(), a);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(events().empty());
  SetOperationCallBacks(&recorder_);
}

TEST_F(MutationTest, TransactionsLockSetTheSpaceAndBracketTheCallbacks) {
  // Unlocked first, because BeginTransaction takes its own lock in transaction mode.
  Unlock(cs());
  SpaceFixture outer;
  SetThreadCSpace(outer.cs());
  BeginTransaction(cs());
  EXPECT_TRUE(IsLockedByThisThread(cs()));
  EXPECT_EQ(GetCSpaceLockMode(cs()), CSLM_TRANSACTION);
  EXPECT_EQ(GetThreadCSpace(), cs());
  // Only the innermost transaction, here `cs()`, may be ended.
  EXPECT_THROW(EndTransaction(outer.cs()), NorvSystemException);  // not the innermost
  { CSpaceTransaction nested(cs(), CSLM_WRITE); }
  EndTransaction(cs());
  EXPECT_FALSE(IsLockedByThisThread(cs()));
  // Ending the transaction gives the thread back the space it had before it began.
  EXPECT_EQ(GetThreadCSpace(), outer.cs());
  EXPECT_EQ(events(), (xvector<std::string>{"tls 1", "begin", "tls 1", "begin", "end", "tls 1",
                                            "end", "tls 1"}));
  SetThreadCSpace(nullptr);
  Lock(cs(), CSLM_WRITE);
}

class FailingBegin : public IOperationCallBacks {
 public:
  void OnBeginTransaction(CSpace*) override { throw NorvSystemException("no"); }
};

TEST(TransactionFailureTest, AFailedBeginRestoresLockAndSpace) {
  SpaceFixture space;
  FailingBegin failing;
  IOperationCallBacks* previous = SetOperationCallBacks(&failing);
  // When begin throws, the lock is released and the thread keeps the null space it had before.
  EXPECT_THROW(BeginTransaction(space.cs()), NorvSystemException);
  EXPECT_FALSE(IsLockedByThisThread(space.cs()));
  EXPECT_EQ(GetThreadCSpace(), nullptr);
  SetOperationCallBacks(previous);
}

}  // namespace
}  // namespace norv::test
