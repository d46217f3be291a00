// Tasks ordered by deadline, ties in scheduling order. Not synchronised: its owner locks.
#pragma once

#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch {

class TimerHeap {
 public:
  void push(TimePoint deadline, Task task) {
    heap_.push(Entry{deadline, next_++, std::make_shared<Task>(std::move(task))});
  }
  [[nodiscard]] bool empty() const { return heap_.empty(); }
  [[nodiscard]] size_t size() const { return heap_.size(); }
  [[nodiscard]] TimePoint earliest() const { return heap_.top().deadline; }
  // Removes and returns the earliest task if it is due at `now`.
  std::optional<Task> popDue(TimePoint now) {
    if (heap_.empty() || heap_.top().deadline > now) return std::nullopt;
    Task task = std::move(*heap_.top().task);
    heap_.pop();
    return task;
  }

 private:
  struct Entry {
    TimePoint deadline;
    uint64_t sequence;
    std::shared_ptr<Task> task;  // priority_queue only hands out const references
    bool operator>(const Entry& other) const {
      return deadline != other.deadline ? deadline > other.deadline : sequence > other.sequence;
    }
  };
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  uint64_t next_ = 0;
};

}  // namespace platform::dispatch
