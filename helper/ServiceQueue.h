// The main queue of a root service that runs its bus connection on one thread (the helper, the
// blessing service): its tasks run between the bus's messages, on that thread, when the loop calls
// runDue(), and the loop waits on the bus no longer than until the next one is due. For that thread
// alone: unlike the application's queues, async() from another thread is not supported.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerHeap.h"

namespace helper {

class ServiceQueue final : public platform::dispatch::Queue {
 public:
  void async(platform::dispatch::Task task) override { timers_.push(now(), std::move(task)); }
  void asyncAfter(platform::dispatch::TimePoint deadline, platform::dispatch::Task task) override {
    timers_.push(deadline, std::move(task));
  }
  [[nodiscard]] platform::dispatch::TimePoint now() const override { return platform::dispatch::Clock::now(); }
  [[nodiscard]] bool isCurrent() const override { return true; }

  // Runs every task due now. Returns how long the loop may wait for the bus before the next one
  // is due, in microseconds (sd_bus_wait's unit): UINT64_MAX when none is scheduled.
  uint64_t runDue() {
    platform::dispatch::Task task;
    while (timers_.popDue(now(), task)) {
      task();
      task = nullptr;
    }
    if (timers_.empty()) return UINT64_MAX;
    const auto left = std::chrono::ceil<std::chrono::microseconds>(timers_.earliest() - now());
    return left.count() > 0 ? static_cast<uint64_t>(left.count()) : 0;
  }
  [[nodiscard]] bool empty() const { return timers_.empty(); }

 private:
  platform::dispatch::TimerHeap timers_;
};

}  // namespace helper
