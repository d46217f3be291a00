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
  changed_.notify_all();
  // Its owner (a transport, an engine) outlives every task that runs here.
  if (isCurrent()) {
    std::fputs("fatal: a serial thread cannot be destroyed from one of its own tasks\n", stderr);
    std::abort();
  }
  thread_.join();
}

void SerialThread::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  changed_.notify_all();
}

void SerialThread::drain() {
  assert(!isCurrent());
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return tasks_.empty() && !busy_; });
}

void SerialThread::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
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
    changed_.notify_all();
  }
}

}  // namespace platform::dispatch
