// Tasks ordered by deadline, ties in scheduling order. Not synchronised: its owner locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch {

class TimerHeap {
 public:
  void push(TimePoint deadline, Task task) {
    heap_.push_back(Entry{deadline, next_++, std::move(task)});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
  }
  [[nodiscard]] bool empty() const { return heap_.empty(); }
  [[nodiscard]] size_t size() const { return heap_.size(); }
  [[nodiscard]] TimePoint earliest() const { return heap_.front().deadline; }
  // Removes and returns the earliest task if it is due at `now`.
  std::optional<Task> popDue(TimePoint now) {
    if (heap_.empty() || heap_.front().deadline > now) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    std::optional<Task> task(std::move(heap_.back().task));
    heap_.pop_back();
    return task;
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
