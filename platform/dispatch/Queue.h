// The main queue: the one serial queue on which the application's own state lives.
//
// Contract (shared by every implementation):
// - async() and asyncAfter() may be called from any thread; the task runs later on the main
//   queue, never inside the call.
// - Tasks run one at a time, in deadline order; tasks with the same deadline run in the order
//   they were scheduled.
// - now() reads the queue's monotonic clock; deadlines are points on that clock, never
//   wall-clock times.
// - isCurrent() tells whether the caller is running on the main queue.
// - A task that throws fails alone: the queue writes one line about it to standard error and
//   goes on with the next task.
//
// The implementations: a RunLoop (RunLoop.h) runs tasks on the process's main thread as the
// application's run loop, either its own (RunLoopQueue) or GLib's main loop (GLibRunLoop) when a
// toolkit shares the thread; VirtualQueue (tests) runs nothing until the test advances its clock.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/dispatch/UniqueFunction.h"

namespace platform::dispatch {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using Task = UniqueFunction<void()>;

class Queue {
 public:
  virtual ~Queue() = default;
  virtual void async(Task task) = 0;
  virtual void asyncAfter(TimePoint deadline, Task task) = 0;
  [[nodiscard]] virtual TimePoint now() const = 0;
  [[nodiscard]] virtual bool isCurrent() const = 0;
};

// The process's main queue. Aborts if none has been installed.
Queue& mainQueue();

// Installs a queue as the main queue for the lifetime of this object (a test's virtual queue,
// or the run loop's queue in the application), restoring the previous one afterwards.
class ScopedMainQueue {
 public:
  explicit ScopedMainQueue(Queue& queue);
  ~ScopedMainQueue();
  ScopedMainQueue(const ScopedMainQueue&) = delete;
  ScopedMainQueue& operator=(const ScopedMainQueue&) = delete;

 private:
  Queue* previous_;
};

// Runs one task of a queue. A task that throws has failed on its own: the failure goes to
// standard error as one line and the queue goes on with the next task.
void runContained(Task& task);

// Debug check that the caller runs on the main queue; names the caller when it fails.
void checkOnMainQueue(std::string_view where);

}  // namespace platform::dispatch

#ifdef NDEBUG
#define DCHECK_ON_MAIN_QUEUE() ((void)0)
#else
#define DCHECK_ON_MAIN_QUEUE() ::platform::dispatch::checkOnMainQueue(__func__)
#endif
