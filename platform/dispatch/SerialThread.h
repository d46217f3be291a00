// A thread that runs posted tasks one at a time, in order. Used for a transport's reply thread
// and for the UI layer's own thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch {

class SerialThread {
 public:
  SerialThread();
  ~SerialThread();  // runs what is queued, then joins; fatal if called from its own thread
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

  void post(Task task);  // any thread
  // Waits until nothing is queued or running. Not from the thread itself.
  void drain();
  [[nodiscard]] bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void loop();
  std::mutex mutex_;  // guards everything below but running_
  std::condition_variable work_;  // the thread waits here for tasks (or the end)
  std::condition_variable idle_;  // drain() waits here for the thread to be idle
  bool waitingForWork_ = false;   // the thread sleeps on work_: a post wakes it
  int drainers_ = 0;              // callers of drain() asleep on idle_
  std::vector<Task> tasks_;
  // The tasks being run, taken from tasks_ all at once. Thread only; both vectors keep their
  // capacity, so a steady flow of tasks allocates nothing here.
  std::vector<Task> running_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::dispatch
