// The real main queue: a run loop on the thread that calls run(), with a monotonic timer heap.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerHeap.h"

namespace platform::dispatch {

class RunLoopQueue final : public Queue {
 public:
  void async(Task task) override;
  void asyncAfter(TimePoint deadline, Task task) override;
  [[nodiscard]] TimePoint now() const override { return Clock::now(); }
  [[nodiscard]] bool isCurrent() const override;

  // Runs tasks on the calling thread until stop() is called. The calling thread becomes the
  // main queue's thread.
  void run();
  // Makes run() return once the task running now, if any, has finished. Any thread.
  void stop();

 private:
  mutable std::mutex mutex_;  // guards timers_, stopped_ and runner_
  std::condition_variable wake_;
  TimerHeap timers_;
  bool stopped_ = false;
  std::thread::id runner_;
};

}  // namespace platform::dispatch
