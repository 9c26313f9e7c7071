#pragma once
// PagedStack<T,N>: a last-in-first-out stack kept in a linked list of pages of N slots.
//
// Each page holds N slots (default-initialised when the page is made), its element count and
// its neighbours below and above. Every page below the top page is full. pop() leaves the
// emptied top page allocated until the next pop, so the reference pop returns stays valid until
// the next push or pop. No spare page is kept; clear() and the destructor free every page.
//
// Requires: T is default-constructible and copy-assignable, N >= 1.
// Thread-safety: one thread at a time.

#include <cstdint>

#include "zoPersistStore/outside/zo_utils.h"

namespace norv {

template <class T, std::int64_t N>
class PagedStack {
  static_assert(N >= 1, "a page holds at least one slot");

 public:
  struct Page {
    T slots[N];
    std::int64_t count;
    Page* below;
    Page* above;
  };

  PagedStack() = default;
  PagedStack(const PagedStack&) = delete;
  PagedStack& operator=(const PagedStack&) = delete;
  ~PagedStack() { clear(); }

  bool empty() const { return total_ == 0; }
  std::int64_t size() const { return total_; }

  // Pushes x; starts a page above when the top page is full. May throw std::bad_alloc (the
  // stack is then unchanged).
  void push(const T& x) {
    if (top_ == nullptr || top_->count == N) {
      Page* p = new Page;
      p->count = 0;
      p->below = top_;
      p->above = nullptr;
      if (top_) {
        top_->above = p;
      } else {
        bottom_ = p;
      }
      top_ = p;
    }
    top_->slots[top_->count++] = x;
    ++total_;
  }

  // Removes the top element and returns a reference to it, valid until the next push or pop.
  // Requires (checked, throws NorvSystemException): the stack is not empty.
  T& pop() {
    if (total_ == 0) throw NorvSystemException("PagedStack::pop on an empty stack");
    if (top_->count == 0) {
      Page* empty = top_;
      top_ = empty->below;
      top_->above = nullptr;
      delete empty;
    }
    --total_;
    return top_->slots[--top_->count];
  }

  // The top element. Requires (checked): the stack is not empty.
  T& top() {
    if (total_ == 0) throw NorvSystemException("PagedStack::top on an empty stack");
    const Page* p = top_->count ? top_ : top_->below;
    return const_cast<Page*>(p)->slots[p->count - 1];
  }

  // Frees every page from the bottom up.
  void clear() {
    for (Page* p = bottom_; p != nullptr;) {
      Page* above = p->above;
      delete p;
      p = above;
    }
    bottom_ = top_ = nullptr;
    total_ = 0;
  }

  // For tests and diagnostics.
  std::int64_t page_count() const {
    std::int64_t n = 0;
    for (const Page* p = bottom_; p; p = p->above) ++n;
    return n;
  }
  const Page* top_page() const { return top_; }

 private:
  Page* bottom_ = nullptr;
  Page* top_ = nullptr;
  std::int64_t total_ = 0;
};

}  // namespace norv
