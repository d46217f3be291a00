// A main queue on virtual time, for tests. Nothing runs by itself: the test advances the clock
// and every task that falls due runs, in deadline order, on the test's thread.
//
// Work that other threads hand back to the main queue (replies of the in-process XPC transport,
// for instance) is brought in by settlers: callbacks that the queue runs before it looks for the
// next due task, and that wait until their thread has nothing left to do. With them, a test sees
// a deterministic interleaving without sleeping.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerHeap.h"

namespace platform::dispatch {

class VirtualQueue final : public Queue {
 public:
  VirtualQueue();

  void async(Task task) override;
  void asyncAfter(TimePoint deadline, Task task) override;
  [[nodiscard]] TimePoint now() const override;
  [[nodiscard]] bool isCurrent() const override;

  // Moves the clock forward by `step`, running every task due on the way (the clock stands at
  // each task's deadline while it runs).
  void advanceBy(Duration step);
  // Runs what is due now, settling other threads, without moving the clock.
  void runUntilIdle() { advanceBy(Duration::zero()); }

  // Registers a callback that waits for another thread's pending work to finish.
  void addSettler(std::function<void()> settler);

  [[nodiscard]] size_t pendingTasks() const;
  [[nodiscard]] Duration elapsed() const { return now() - TimePoint{}; }

 private:
  void settle();

  using Settlers = std::vector<std::function<void()>>;

  mutable std::mutex mutex_;  // guards timers_, the writes of now_, and settlers_ (the pointer, not the list)
  TimerHeap timers_;
  std::atomic<TimePoint> now_{TimePoint{}};  // read without the lock
  std::atomic<bool> hasSettlers_{false};     // so that a queue without settlers skips settling
  // What advanceBy() reads without the lock to tell that nothing is due: the number of
  // scheduled tasks and the earliest deadline among them. Written with the lock.
  std::atomic<size_t> scheduled_{0};
  std::atomic<TimePoint> earliest_{TimePoint::max()};
  void noteScheduleLocked();
  // Never changed in place: adding a settler installs a new list, so settle() runs the one it
  // picked up without holding the lock and without copying it.
  std::shared_ptr<const Settlers> settlers_ = std::make_shared<const Settlers>();
  std::thread::id driver_;
};

}  // namespace platform::dispatch
