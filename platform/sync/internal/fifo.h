#pragma once

// Fifo: the queue inside a channel. A vector read from a moving head: the
// storage is kept once the queue empties, so a channel that fills and drains
// over and over allocates nothing in the steady state (a deque allocates a
// block for every few values and frees it on the receiving thread). Not
// thread-safe: the channel's lock guards it.

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace platform::sync_internal {

template <class T>
class Fifo {
 public:
  using iterator = typename std::vector<T>::iterator;

  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }

  void push_back(T value) { items_.push_back(std::move(value)); }

  // Drops the front value; the channel has moved it out already.
  void pop_front() {
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= kCompactAfter && head_ * 2 >= items_.size()) {
      // A queue that never empties: the taken half goes, at most once per
      // as many pops as values remain.
      items_.erase(items_.begin(), begin());
      head_ = 0;
    }
  }

  void erase(iterator it) {
    items_.erase(it);
    if (empty()) {
      items_.clear();
      head_ = 0;
    }
  }

 private:
  static constexpr std::size_t kCompactAfter = 64;
  std::vector<T> items_;
  std::size_t head_ = 0;  // items_[0, head_) are taken
};

}  // namespace platform::sync_internal
