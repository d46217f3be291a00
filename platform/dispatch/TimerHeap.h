// Tasks ordered by deadline, ties in scheduling order. Not synchronised: its owner locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch {

class TimerHeap {
 public:
  void push(TimePoint deadline, Task&& task) {
    heap_.push_back(Entry{deadline, next_++, std::move(task)});
    if (heap_.size() > 1) std::push_heap(heap_.begin(), heap_.end(), Later{});
  }
  [[nodiscard]] bool empty() const { return heap_.empty(); }
  [[nodiscard]] size_t size() const { return heap_.size(); }
  [[nodiscard]] TimePoint earliest() const { return heap_.front().deadline; }
  // Moves the earliest task into `task` if it is due at `now`; false, and `task` untouched,
  // when none is.
  bool popDue(TimePoint now, Task& task) {
    if (heap_.empty() || heap_.front().deadline > now) return false;
    if (heap_.size() > 1) std::pop_heap(heap_.begin(), heap_.end(), Later{});
    task = std::move(heap_.back().task);
    heap_.pop_back();
    return true;
  }

 private:
  struct Entry {
    TimePoint deadline;
    uint64_t sequence;
    Task task;
  };
  // The heap's order: the earliest deadline, then the earliest scheduled, at the front.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
    }
  };
  std::vector<Entry> heap_;  // the vector keeps its capacity: a steady queue allocates nothing
  uint64_t next_ = 0;
};

}  // namespace platform::dispatch
