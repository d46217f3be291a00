// The main queue on GLib's main loop: for a process whose main thread also runs a toolkit
// (GTK), so that the toolkit's events, the queue's tasks and the watched descriptors take turns
// on one thread. Made, run and stopped on the process's main thread (stop() from any thread);
// the tasks run inside the default main context. A task that iterates the context itself (a
// modal dialog's loop) lets the toolkit's events through but no other task: they wait until it
// has finished, as on any serial queue. (A descriptor watch's callback is GLib's own source:
// it may run inside such a loop.)
#pragma once

#include <memory>

#include "platform/dispatch/RunLoop.h"

namespace platform::dispatch {

class GLibRunLoop final : public RunLoop {
 public:
  GLibRunLoop();
  ~GLibRunLoop() override;
  GLibRunLoop(const GLibRunLoop&) = delete;
  GLibRunLoop& operator=(const GLibRunLoop&) = delete;

  void async(Task task) override;
  void asyncAfter(TimePoint deadline, Task task) override;
  [[nodiscard]] TimePoint now() const override { return Clock::now(); }
  [[nodiscard]] bool isCurrent() const override;

  WatchId watchFileDescriptor(int fd, short events, WatchCallback callback) override;
  void cancelWatch(WatchId id) override;

  void run() override;
  void stop() override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform::dispatch
