// One serial thread on which a transport delivers replies and connection events.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/dispatch/Queue.h"

namespace platform::xpc {

class ReplyThread {
 public:
  ReplyThread();
  ~ReplyThread();  // runs what is queued, then joins
  ReplyThread(const ReplyThread&) = delete;
  ReplyThread& operator=(const ReplyThread&) = delete;

  void post(dispatch::Task task);  // any thread
  // Waits until nothing is queued or running. Not from the reply thread itself.
  void drain();
  [[nodiscard]] bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void loop();
  std::mutex mutex_;  // guards tasks_, busy_ and stopping_
  std::condition_variable changed_;
  std::deque<dispatch::Task> tasks_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::xpc
