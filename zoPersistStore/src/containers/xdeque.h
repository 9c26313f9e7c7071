#pragma once
// xdeque<T,N>: a double-ended sequence kept in a doubly linked list of pages of N slots.
//
// Layout. Each page holds N element slots, then its begin and end index (the used slots are
// begin..end-1, 0 <= begin <= end <= N), then its prev and next page. The deque holds its first
// and last page, the element count (the sum of the pages' counts) and one spare page.
//
// Invariants (outside an operation):
//   (1) the pages form a doubly linked list from first_ to last_, and none of them is empty;
//   (2) an empty deque has no pages: first_ = last_ = null, count_ = 0;
//   (3) the spare page belongs to the allocator and is in no list;
//   (4) pages never move: push_back, pop_back and operations at other pages leave references
//       to the remaining elements valid. insert and erase may move the elements of the pages
//       they touch, so only the iterators they return are valid afterwards.
//
// Slots outside a page's used run hold stale (but constructed) values: a popped or erased
// element is destroyed only when its page is freed, and a page that becomes the spare keeps
// its elements until it is reused. T is meant to be a cheap value type (OIDs, pointers, jobs).
//
// Requires: T is default-constructible and copy-assignable, N >= 2.
// Thread-safety: one thread at a time; const members may run concurrently with each other.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "zoUtils/norv_system_exception.h"
#include "zoUtils/xstring.h"

namespace norv {

template <class T, std::int64_t N>
class xdeque {
  static_assert(N >= 2, "a page holds at least two slots");

 public:
  struct Page {
    T slots[N];  // default-initialised when the page is made
    std::int64_t begin;
    std::int64_t end;
    Page* prev;
    Page* next;

    std::int64_t size() const { return end - begin; }
    // Removes slots i..j-1, moving the shorter side (the front part on a tie). Returns the slot
    // where the element that followed the range now stands. An empty range returns i.
    std::int64_t EraseRange(std::int64_t i, std::int64_t j) {
      if (j <= i) return i;
      const std::int64_t n = j - i;
      if (end - j >= i - begin) {
        MoveUp(begin, i - begin, n);
        begin += n;
        return j;
      }
      MoveDown(j, end - j, n);
      end -= n;
      return i;
    }
    // Copies `count` slots starting at `from` to `from - by` (front to back, overlap-safe).
    void MoveDown(std::int64_t from, std::int64_t count, std::int64_t by) {
      for (std::int64_t k = 0; k < count; ++k) slots[from + k - by] = slots[from + k];
    }
    // Copies `count` slots starting at `from` to `from + by` (back to front, overlap-safe).
    void MoveUp(std::int64_t from, std::int64_t count, std::int64_t by) {
      for (std::int64_t k = count - 1; k >= 0; --k) slots[from + k + by] = slots[from + k];
    }
  };

  // Holds at most one spare page, so a deque that is filled and drained repeatedly does not
  // allocate on every cycle.
  class PageAllocator {
   public:
    PageAllocator() = default;
    PageAllocator(const PageAllocator&) = delete;
    PageAllocator& operator=(const PageAllocator&) = delete;
    ~PageAllocator() { delete spare_; }

    // The spare page (prev and next cleared, otherwise unchanged) or a new page with begin =
    // end = N/2. The caller sets begin and end before using it. May throw std::bad_alloc.
    Page* New() {
      if (Page* p = spare_) {
        spare_ = nullptr;
        p->prev = p->next = nullptr;
        return p;
      }
      Page* p = new Page;
      p->begin = p->end = N / 2;
      p->prev = p->next = nullptr;
      return p;
    }
    // Keeps the page as the spare when none is held, else frees it (destroying its elements).
    void Delete(Page* p) {
      if (spare_ == nullptr) {
        spare_ = p;
      } else {
        delete p;
      }
    }
    const Page* spare() const { return spare_; }

   private:
    Page* spare_ = nullptr;
  };

  // Iterator: (page, slot, absolute position). Equality, order and difference use the position
  // alone. Advancing past a page's last used slot moves to the next page's begin, except on the
  // last page, where it stops at the end index (that is end()).
  template <bool kConst>
  class IteratorPolicy {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::int64_t;
    using pointer = std::conditional_t<kConst, const T*, T*>;
    using reference = std::conditional_t<kConst, const T&, T&>;
    using PagePtr = std::conditional_t<kConst, const Page*, Page*>;

    IteratorPolicy() = default;
    IteratorPolicy(PagePtr page, std::int64_t slot, std::int64_t pos)
        : page_(page), slot_(slot), pos_(pos) {}
    template <bool kOther, std::enable_if_t<kConst && !kOther, int> = 0>
    IteratorPolicy(const IteratorPolicy<kOther>& o)  // NOLINT: iterator to const_iterator
        : page_(o.page()), slot_(o.slot()), pos_(o.position()) {}

    PagePtr page() const { return page_; }
    std::int64_t slot() const { return slot_; }
    std::int64_t position() const { return pos_; }

    reference operator*() const { return page_->slots[slot_]; }
    pointer operator->() const { return &page_->slots[slot_]; }
    reference operator[](std::int64_t n) const { return *(*this + n); }

    IteratorPolicy& operator++() {
      ++slot_;
      ++pos_;
      if (slot_ == page_->end && page_->next != nullptr) {
        page_ = page_->next;
        slot_ = page_->begin;
      }
      return *this;
    }
    IteratorPolicy operator++(int) {
      IteratorPolicy r = *this;
      ++*this;
      return r;
    }
    IteratorPolicy& operator--() { return *this += -1; }
    IteratorPolicy operator--(int) {
      IteratorPolicy r = *this;
      --*this;
      return r;
    }
    // Moves by n positions of either sign, crossing pages by their own element counts.
    // Requires: the result lies within begin()..end() of the deque.
    IteratorPolicy& operator+=(std::int64_t n) {
      pos_ += n;
      while (n > 0) {
        const std::int64_t ahead = page_->end - slot_;
        if (n < ahead || page_->next == nullptr) {
          slot_ += n;
          return *this;
        }
        n -= ahead;
        page_ = page_->next;
        slot_ = page_->begin;
      }
      while (n < 0) {
        const std::int64_t behind = slot_ - page_->begin;
        if (-n <= behind) {
          slot_ += n;
          return *this;
        }
        n += behind + 1;
        page_ = page_->prev;
        slot_ = page_->end - 1;
      }
      return *this;
    }
    IteratorPolicy& operator-=(std::int64_t n) { return *this += -n; }
    friend IteratorPolicy operator+(IteratorPolicy it, std::int64_t n) { return it += n; }
    friend IteratorPolicy operator+(std::int64_t n, IteratorPolicy it) { return it += n; }
    friend IteratorPolicy operator-(IteratorPolicy it, std::int64_t n) { return it += -n; }
    friend std::int64_t operator-(const IteratorPolicy& a, const IteratorPolicy& b) {
      return a.pos_ - b.pos_;
    }
    friend bool operator==(const IteratorPolicy& a, const IteratorPolicy& b) {
      return a.pos_ == b.pos_;
    }
    friend bool operator!=(const IteratorPolicy& a, const IteratorPolicy& b) {
      return a.pos_ != b.pos_;
    }
    friend bool operator<(const IteratorPolicy& a, const IteratorPolicy& b) {
      return a.pos_ < b.pos_;
    }
    friend bool operator>(const IteratorPolicy& a, const IteratorPolicy& b) { return b < a; }
    friend bool operator<=(const IteratorPolicy& a, const IteratorPolicy& b) { return !(b < a); }
    friend bool operator>=(const IteratorPolicy& a, const IteratorPolicy& b) { return !(a < b); }

   private:
    PagePtr page_ = nullptr;
    std::int64_t slot_ = -1;
    std::int64_t pos_ = 0;
  };
  using make_iterator = IteratorPolicy<false>;
  using make_const_iterator = IteratorPolicy<true>;
  using iterator = make_iterator;
  using const_iterator = make_const_iterator;
  using value_type = T;
  using size_type = std::int64_t;

  static constexpr std::int64_t kPageSlots = N;

  xdeque() = default;
  xdeque(const xdeque& o) { insert(end(), o.begin(), o.end()); }
  xdeque(xdeque&& o) noexcept { swap(o); }
  // Copy and move assignment keep this deque's spare page.
  xdeque& operator=(const xdeque& o) {
    if (this != &o) {
      xdeque copy(o);
      swap(copy);
    }
    return *this;
  }
  xdeque& operator=(xdeque&& o) noexcept {
    if (this != &o) {
      clear();
      swap(o);
    }
    return *this;
  }
  ~xdeque() { clear(); }

  bool empty() const { return count_ == 0; }
  std::int64_t size() const { return count_; }

  iterator begin() { return first_ ? iterator(first_, first_->begin, 0) : iterator(); }
  iterator end() { return last_ ? iterator(last_, last_->end, count_) : iterator(); }
  const_iterator begin() const {
    return first_ ? const_iterator(first_, first_->begin, 0) : const_iterator();
  }
  const_iterator end() const {
    return last_ ? const_iterator(last_, last_->end, count_) : const_iterator();
  }

  // Requires (checked, throws NorvSystemException): the deque is not empty.
  T& front() {
    CheckNotEmpty("front");
    return first_->slots[first_->begin];
  }
  const T& front() const {
    CheckNotEmpty("front");
    return first_->slots[first_->begin];
  }
  T& back() {
    CheckNotEmpty("back");
    return last_->slots[last_->end - 1];
  }
  const T& back() const {
    CheckNotEmpty("back");
    return last_->slots[last_->end - 1];
  }
  // Requires: 0 <= i < size().
  T& operator[](std::int64_t i) { return begin()[i]; }
  const T& operator[](std::int64_t i) const { return begin()[i]; }

  // Appends x. A page started by push_back fills from slot 0.
  void push_back(const T& x) {
    if (last_ == nullptr || last_->end == N) {
      Page* p = alloc_.New();
      p->begin = p->end = 0;
      LinkBefore(p, nullptr);
    }
    last_->slots[last_->end] = x;
    ++last_->end;
    ++count_;
  }
  // Appends n copies of x. Here and in push_front and resize, x may be an element of this
  // deque: it is copied before elements move.
  void push_back(std::int64_t n, const T& x) {
    if (n <= 0) return;
    const T v = x;
    assign_range(InsertSpace(end(), n), n, v);
  }
  // Inserts x before the first element (InsertSpace at begin()).
  void push_front(const T& x) {
    const T v = x;
    *InsertSpace(begin(), 1) = v;
  }

  // Removes the last element; an emptied page goes back to the allocator.
  // Requires (checked, throws NorvSystemException): the deque is not empty.
  void pop_back() {
    CheckNotEmpty("pop_back");
    --count_;
    if (--last_->end == last_->begin) ErasePage(last_);
  }
  // Removes the first element. Requires (checked): the deque is not empty.
  void pop_front() {
    CheckNotEmpty("pop_front");
    --count_;
    if (++first_->begin == first_->end) ErasePage(first_);
  }

  // Inserts copies of [first, last) before pos; returns the iterator to the first inserted
  // element (pos when the range is empty). The source may be this deque.
  template <class It>
  iterator insert(const_iterator pos, It first, It last) {
    if (first == last) return Mutable(pos);
    if constexpr (std::is_same_v<It, iterator> || std::is_same_v<It, const_iterator>) {
      // The source may be this deque, whose elements InsertSpace moves: copy it out first.
      const std::vector<T> copy(first, last);
      return insert(pos, copy.begin(), copy.end());
    } else {
      const std::int64_t n = static_cast<std::int64_t>(std::distance(first, last));
      iterator r = InsertSpace(Mutable(pos), n);
      iterator w = r;
      for (; first != last; ++first, ++w) *w = *first;
      return r;
    }
  }

  // Removes [first, last); returns the iterator to the element that followed the range, or
  // end(). Emptied pages go back to the allocator (the first becomes the spare if none is held).
  iterator erase(const_iterator first, const_iterator last) {
    if (first.page() == nullptr || last.position() <= first.position()) return Mutable(first);
    Page* p = const_cast<Page*>(first.page());
    Page* l = const_cast<Page*>(last.page());
    const std::int64_t i = first.slot(), j = last.slot(), pos = first.position();
    count_ -= last.position() - pos;
    if (p == l) {
      const std::int64_t k = p->EraseRange(i, j);
      if (p->size() == 0) {
        Page* next = p->next;
        ErasePage(p);
        return next ? iterator(next, next->begin, pos) : end();
      }
      return iterator(p, k, pos);
    }
    Page* start = p;
    if (i > p->begin) {
      p->end = i;
      start = p->next;
    }
    Page* stop = l;
    if (l == nullptr || j >= l->end) {
      stop = l ? l->next : nullptr;
    } else {
      l->EraseRange(l->begin, j);
    }
    ErasePages(start, stop);
    return stop ? iterator(stop, stop->begin, pos) : end();
  }
  // erase(begin() + i, begin() + j). Requires: 0 <= i, j <= size().
  iterator erase_range(std::int64_t i, std::int64_t j) {
    if (j <= i) return begin() + i;
    return erase(begin() + i, begin() + j);
  }

  // Removes every element. The first page becomes the spare if none is held; the rest are
  // freed.
  void erase() {
    Page* p = first_;
    while (p != nullptr) {
      Page* next = p->next;
      alloc_.Delete(p);
      p = next;
    }
    first_ = last_ = nullptr;
    count_ = 0;
  }
  void clear() { erase(); }

  // Shrinks to n elements, or grows with copies of x.
  void resize(std::int64_t n, const T& x = T()) {
    if (n < 0) n = 0;
    if (n <= count_) {
      if (n < count_) erase(begin() + n, end());
    } else {
      const std::int64_t grow = n - count_;
      const T v = x;
      assign_range(InsertSpace(end(), grow), grow, v);
    }
  }

  // Writes x into the n slots that start at pos. Requires: pos + n <= end().
  void assign_range(iterator pos, std::int64_t n, const T& x) {
    Page* p = pos.page();
    std::int64_t s = pos.slot();
    for (std::int64_t k = 0; k < n; ++k) {
      if (s == p->end) {
        p = p->next;
        s = p->begin;
      }
      p->slots[s++] = x;
    }
  }

  // Exchanges the contents; each deque keeps its own spare page.
  void swap(xdeque& o) noexcept {
    std::swap(first_, o.first_);
    std::swap(last_, o.last_);
    std::swap(count_, o.count_);
  }

  // For tests and diagnostics.
  const Page* first_page() const { return first_; }
  const Page* last_page() const { return last_; }
  const Page* spare_page() const { return alloc_.spare(); }
  std::int64_t page_count() const {
    std::int64_t n = 0;
    for (const Page* p = first_; p; p = p->next) ++n;
    return n;
  }

 private:
  void CheckNotEmpty(const char* op) const {
    if (count_ == 0) throw NorvSystemException(xstring("xdeque::") + op + " on an empty deque");
  }
  static iterator Mutable(const const_iterator& it) {
    return iterator(const_cast<Page*>(it.page()), it.slot(), it.position());
  }
  // Links p before `before`, or after the last page when `before` is null.
  void LinkBefore(Page* p, Page* before) {
    p->next = before;
    p->prev = before ? before->prev : last_;
    if (p->prev) {
      p->prev->next = p;
    } else {
      first_ = p;
    }
    if (before) {
      before->prev = p;
    } else {
      last_ = p;
    }
  }
  void Unlink(Page* p) {
    if (p->prev) {
      p->prev->next = p->next;
    } else {
      first_ = p->next;
    }
    if (p->next) {
      p->next->prev = p->prev;
    } else {
      last_ = p->prev;
    }
    p->prev = p->next = nullptr;
  }

  // Makes n (> 0) slots at pos holding stale values and returns the iterator to the first of
  // them; pos's absolute position is kept and the count grows by n. Tries room before the used
  // slots of pos's page first, then room after them, then new pages.
  iterator InsertSpace(iterator pos, std::int64_t n) {
    Page* p = pos.page();
    if (p == nullptr) {
      Page* run = InsertPagesForElements(nullptr, n);
      count_ += n;
      return iterator(run, run->begin, pos.position());
    }
    const std::int64_t i = pos.slot(), b = p->begin, e = p->end;
    if (n <= b) {
      p->MoveDown(b, i - b, n);
      p->begin = b - n;
      count_ += n;
      return iterator(p, i - n, pos.position());
    }
    if (n <= N - e) {
      p->MoveUp(i, e - i, n);
      p->end = e + n;
      count_ += n;
      return pos;
    }
    Page* run;
    if (i == b) {
      run = InsertPagesForElements(p, n);
    } else if (i == e) {
      run = InsertPagesForElements(p->next, n);
    } else {
      // Split p: its slots i..e-1 go to a new page after the run. Everything is allocated
      // before anything is linked, so a failed allocation changes nothing.
      Page* tail = alloc_.New();
      Page* after = p->next;
      try {
        run = InsertPagesForElements(after, n);
      } catch (...) {
        alloc_.Delete(tail);
        throw;
      }
      LinkBefore(tail, after);
      MoveTail(p, i, tail);
    }
    count_ += n;
    return iterator(run, 0, pos.position());
  }
  // Moves slots i..end-1 of p to slots 0.. of q and sets p's end to i.
  static void MoveTail(Page* p, std::int64_t i, Page* q) {
    for (std::int64_t k = i; k < p->end; ++k) q->slots[k - i] = p->slots[k];
    q->begin = 0;
    q->end = p->end - i;
    p->end = i;
  }

  // Builds a run of new pages holding exactly n slots, a partial page (n mod N slots) first
  // and then full pages, and links it before `before` (at the back when null). Returns its
  // first page. All pages are allocated before any is linked: on std::bad_alloc the deque is
  // unchanged.
  Page* InsertPagesForElements(Page* before, std::int64_t n) {
    std::vector<Page*> run;
    run.reserve(static_cast<std::size_t>(n / N + 1));
    try {
      if (n % N != 0) run.push_back(NewPage(n % N));
      for (std::int64_t k = 0; k < n / N; ++k) run.push_back(NewPage(N));
    } catch (...) {
      for (Page* p : run) alloc_.Delete(p);
      throw;
    }
    for (Page* p : run) LinkBefore(p, before);
    return run.front();
  }
  Page* NewPage(std::int64_t used) {
    Page* p = alloc_.New();
    p->begin = 0;
    p->end = used;
    return p;
  }
  // Unlinks one page and gives it back to the allocator.
  void ErasePage(Page* p) {
    Unlink(p);
    alloc_.Delete(p);
  }
  // Unlinks and gives back the pages from `from` up to, not including, `to`.
  void ErasePages(Page* from, Page* to) {
    while (from != to) {
      Page* next = from->next;
      ErasePage(from);
      from = next;
    }
  }

  Page* first_ = nullptr;
  Page* last_ = nullptr;
  std::int64_t count_ = 0;
  PageAllocator alloc_;
};

}  // namespace norv
