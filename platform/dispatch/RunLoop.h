// A main queue that a thread runs as its run loop, and that also waits on file descriptors.
//
// Contract, besides the queue's (Queue.h):
// - run() runs tasks and watch callbacks on the calling thread until stop(); that thread is the
//   main queue's.
// - watchFileDescriptor() and cancelWatch() are for the main queue's thread only (before run(),
//   the thread that will run it). A callback runs on the
//   main queue with the poll events that came (POLLIN, POLLOUT, POLLHUP, POLLERR), as a task
//   does, and says whether to go on watching. A descriptor must stay open while it is watched.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch {

class RunLoop : public Queue {
 public:
  using WatchId = uint64_t;
  using WatchCallback = std::function<bool(short revents)>;

  // Watches `fd` for the poll events `events` (POLLIN, POLLOUT). Never 0.
  virtual WatchId watchFileDescriptor(int fd, short events, WatchCallback callback) = 0;
  // Ends a watch; a watch that has already ended is ignored.
  virtual void cancelWatch(WatchId id) = 0;

  virtual void run() = 0;
  // Makes run() return once the task running now, if any, has finished. Any thread.
  virtual void stop() = 0;
};

}  // namespace platform::dispatch
