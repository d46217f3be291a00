/*
 * Runs posted tasks one at a time, in order, on one thread. The loop runs each task outside the
 * lock and sets busy_ meanwhile, so drain() waits until nothing is queued or running; the
 * destructor sets stopping_, lets the queue empty, then joins.
 */
#include "platform/xpc/ReplyThread.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace platform::xpc {

ReplyThread::ReplyThread() : thread_([this] { loop(); }) {}

ReplyThread::~ReplyThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Its owner (the machine's transport) outlives every task that runs here.
  if (isCurrent()) {
    std::fputs("fatal: a reply thread cannot be destroyed from one of its own tasks\n", stderr);
    std::abort();
  }
  thread_.join();
}

void ReplyThread::post(dispatch::Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  changed_.notify_all();
}

void ReplyThread::drain() {
  assert(!isCurrent());
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return tasks_.empty() && !busy_; });
}

void ReplyThread::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
    // Returns only on an empty queue, so tasks posted before destruction still run.
    if (tasks_.empty()) return;  // stopping, and everything ran
    dispatch::Task task = std::move(tasks_.front());
    tasks_.pop_front();
    busy_ = true;
    lock.unlock();
    task();
    // Dropped before relocking: a capture's destructor may call post(), which takes mutex_.
    task = nullptr;  // captures die here, outside the lock
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace platform::xpc
