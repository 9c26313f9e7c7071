#pragma once
// A workload whose store transactions each change a fixed subset of four PSpaces, and the check
// that a reopened store holds every such transaction either in all of its PSpaces or in none.
//
// Round k changes the PSpaces RoundMembers(k) in one store transaction. In each member the
// anchor root "last" gets value k and a new Node(k) is put at the head of the anchor's chain
// (`next`). A store thus records, per PSpace, exactly the rounds that reached it.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>

#include "pspace/pspace_test_util.h"
#include "zoPersistStore/store/persist_store_txn.h"
#include "zoPersistStore/store/store_exceptions.h"

namespace norv::test {

constexpr int kGroupSpaces = 4;

inline std::string GroupSpaceName(int i) { return "p" + std::to_string(i); }

// The members of round k as a bit set: a non-empty subset of the four PSpaces fixed by k.
inline unsigned RoundMembers(std::int64_t k) {
  std::uint64_t x = static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  const unsigned m = static_cast<unsigned>(x >> 13) & 0xFu;
  return m != 0 ? m : 1u << (k % kGroupSpaces);
}

class GroupWorkload {
 public:
  // Opens (creating when absent) the four PSpaces of `store`; a new one gets its anchor.
  explicit GroupWorkload(PersistStore* store) : store_(store) {
    for (int i = 0; i < kGroupSpaces; ++i) {
      spaces_[i] = store->OpenPSpace(GroupSpaceName(i).c_str(), OM_OPEN_ALWAYS);
      InPSpace in(spaces_[i]);
      if (!spaces_[i]->GetRoot("last")) spaces_[i]->AddRoot("last", NewNode(0)->AsIPersistable());
    }
  }

  PSpace* Space(int i) const { return spaces_[i]; }

  // The newest round in any PSpace.
  std::int64_t LastRound() const {
    std::int64_t last = 0;
    for (PSpace* ps : spaces_) {
      InPSpace in(ps);
      last = std::max(last, ps->GetRoot("last").As<Node>()->value);
    }
    return last;
  }

  // Applies round k to its members in one store transaction.
  void ApplyRound(std::int64_t k) {
    const unsigned members = RoundMembers(k);
    PSpaceLockMode modes[kGroupSpaces];
    CSpace* locks[kGroupSpaces];
    int n = 0;
    for (int i = 0; i < kGroupSpaces; ++i) {
      if ((members & (1u << i)) == 0) continue;
      modes[n] = {spaces_[i], CSLM_WRITE};
      locks[n++] = spaces_[i]->GetCSpace();
    }
    LockMultipleCSpaces(locks, n, CSLM_WRITE);
    PersistStoreTxn* txn = store_->OpenTxn(modes, n);
    for (int j = 0; j < n; ++j) {
      DeclareThreadPSpace context(modes[j].pspace);
      Node* anchor = modes[j].pspace->GetRoot("last").As<Node>();
      Node* head = anchor->next ? anchor->next.Get() : nullptr;
      AssignPref(anchor->AsIObject(), anchor->next, cref<Node>(NewNode(k, head)));
      AssignValue<std::int64_t>(anchor->AsIObject(), anchor->value, k);
    }
    txn->Close();
    UnlockMultipleCSpaces(locks, n);
  }

 private:
  PersistStore* store_;
  PSpace* spaces_[kGroupSpaces];
};

// Checks the PSpaces of a reopened store: every round is in all of its members or in none; a
// PSpace's chain holds only its own rounds, newest first, headed by its anchor's value; every
// round up to `mustHave` is there. Returns the first violation, or "" (and the newest round in
// `last`).
inline std::string CheckGroups(PersistStore* store, std::int64_t mustHave, std::int64_t* last) {
  std::set<std::int64_t> present[kGroupSpaces];
  std::int64_t newest = 0;
  std::ostringstream why;
  for (int i = 0; i < kGroupSpaces; ++i) {
    PSpace* ps = nullptr;
    try {
      ps = store->OpenPSpace(GroupSpaceName(i).c_str(), OM_OPEN_EXISTING);
    } catch (const OpenPSpaceException&) {
      continue;  // never written: it holds no round
    }
    InPSpace in(ps);
    ptr<IPersistable> root = ps->GetRoot("last");
    if (!root) {
      why << GroupSpaceName(i) << " has no anchor";
      return why.str();
    }
    Node* anchor = root.As<Node>();
    std::int64_t previous = anchor->value + 1;
    try {
      for (Node* n = anchor->next ? anchor->next.Get() : nullptr; n != nullptr;
           n = n->next ? n->next.Get() : nullptr) {
        if (n->value >= previous || (RoundMembers(n->value) & (1u << i)) == 0) {
          why << GroupSpaceName(i) << " holds round " << n->value << " out of place";
          return why.str();
        }
        if (present[i].empty() && n->value != anchor->value) {
          why << GroupSpaceName(i) << " anchor says " << anchor->value << ", chain starts at "
              << n->value;
          return why.str();
        }
        present[i].insert(n->value);
        previous = n->value;
      }
    } catch (const std::exception& e) {
      why << GroupSpaceName(i) << " chain is broken: " << e.what();
      return why.str();
    }
    if (present[i].empty() && anchor->value != 0) {
      why << GroupSpaceName(i) << " anchor says " << anchor->value << " but the chain is empty";
      return why.str();
    }
    newest = std::max(newest, anchor->value);
  }
  for (std::int64_t k = 1; k <= std::max(newest, mustHave); ++k) {
    int in = 0;
    int members = 0;
    for (int i = 0; i < kGroupSpaces; ++i) {
      if ((RoundMembers(k) & (1u << i)) == 0) continue;
      ++members;
      in += present[i].count(k) != 0 ? 1 : 0;
    }
    if (in != 0 && in != members) {
      why << "round " << k << " is in " << in << " of its " << members << " PSpaces";
      return why.str();
    }
    if (k <= mustHave && in == 0) {
      why << "round " << k << " was flushed but is missing";
      return why.str();
    }
  }
  if (last != nullptr) *last = newest;
  return "";
}

}  // namespace norv::test
