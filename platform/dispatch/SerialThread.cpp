#include "platform/dispatch/SerialThread.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace platform::dispatch {

SerialThread::SerialThread() : thread_([this] { loop(); }) {}

SerialThread::~SerialThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  // Its owner (a transport, an engine) outlives every task that runs here.
  if (isCurrent()) {
    std::fputs("fatal: a serial thread cannot be destroyed from one of its own tasks\n", stderr);
    std::abort();
  }
  thread_.join();
}

// Each side wakes the other only when it is asleep: a post to a busy thread, or the end of a
// round nobody waits for, costs no wake-up.
void SerialThread::post(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake = waitingForWork_;
  }
  if (wake) work_.notify_one();
}

void SerialThread::drain() {
  assert(!isCurrent());
  std::unique_lock lock(mutex_);
  while (!tasks_.empty() || busy_) {
    ++drainers_;
    idle_.wait(lock);
    --drainers_;
  }
}

void SerialThread::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      waitingForWork_ = true;
      work_.wait(lock);
      waitingForWork_ = false;
    }
    if (tasks_.empty()) return;  // stopping, and everything ran
    running_.swap(tasks_);
    busy_ = true;
    lock.unlock();
    // In the order they were posted; what is posted meanwhile waits for the next round.
    for (Task& task : running_) {
      task();
      task = nullptr;  // captures die here, outside the lock
    }
    running_.clear();
    lock.lock();
    busy_ = false;
    if (drainers_ > 0 && tasks_.empty()) idle_.notify_all();
  }
}

}  // namespace platform::dispatch
