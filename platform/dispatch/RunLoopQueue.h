// The main queue's own run loop: a monotonic timer heap and the watched descriptors, waited on
// with ppoll on the thread that calls run(). Other threads wake it through an eventfd.
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/TimerHeap.h"

namespace platform::dispatch {

class RunLoopQueue final : public RunLoop {
 public:
  RunLoopQueue();
  ~RunLoopQueue() override;
  RunLoopQueue(const RunLoopQueue&) = delete;
  RunLoopQueue& operator=(const RunLoopQueue&) = delete;

  void async(Task task) override;
  void asyncAfter(TimePoint deadline, Task task) override;
  [[nodiscard]] TimePoint now() const override { return Clock::now(); }
  [[nodiscard]] bool isCurrent() const override;

  WatchId watchFileDescriptor(int fd, short events, WatchCallback callback) override;
  void cancelWatch(WatchId id) override;

  void run() override;
  void stop() override;

 private:
  void wake();

  mutable std::mutex mutex_;  // guards timers_, stopped_, runner_, waiting_ and woken_
  TimerHeap timers_;
  bool stopped_ = false;
  bool waiting_ = false;  // the runner is in ppoll (or about to be)
  bool woken_ = false;    // the eventfd has been written since the runner last waited
  std::thread::id runner_;
  int wakeFd_ = -1;

  struct Watch {
    WatchId id;
    int fd;
    short events;
    WatchCallback callback;
  };
  std::vector<Watch> watches_;  // main queue only
  WatchId nextWatch_ = 1;       // main queue only
};

}  // namespace platform::dispatch
