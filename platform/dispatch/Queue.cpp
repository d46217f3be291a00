/*
 * Holds the process's main-queue pointer, which ScopedMainQueue swaps in and mainQueue() reads,
 * and the task runner that turns a throw into one line on standard error. It also holds the test
 * queue, VirtualQueue. Its tasks sit in a timer heap under its mutex, and atomics mirror the
 * heap's size and earliest deadline. advanceBy() runs the settlers first, then pops and runs due
 * tasks one at a time, each at its own deadline, until none is due by the target.
 */
#include "platform/dispatch/Queue.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/dispatch/VirtualQueue.h"

namespace platform::dispatch {
namespace {
std::atomic<Queue*> installed{nullptr};
}  // namespace

void runContained(Task& task) {
  std::string failure;
  try {
    task();
    return;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // Line breaks become spaces so a failure stays one line: "bad\nvalue" prints as "bad value".
  for (char& c : failure) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "main queue: a task failed: %s\n", failure.c_str());
}

Queue& mainQueue() {
  Queue* queue = installed.load(std::memory_order_acquire);
  if (queue == nullptr) {
    std::fputs("fatal: no main queue installed\n", stderr);
    std::abort();
  }
  return *queue;
}

// exchange hands back the queue installed before, so nested scopes unwind in reverse: install A,
// then B; B's end puts A back.
ScopedMainQueue::ScopedMainQueue(Queue& queue)
    : previous_(installed.exchange(&queue, std::memory_order_acq_rel)) {}

ScopedMainQueue::~ScopedMainQueue() { installed.store(previous_, std::memory_order_release); }

void checkOnMainQueue(std::string_view where) {
  if (!mainQueue().isCurrent()) {
    std::fprintf(stderr, "fatal: %.*s must run on the main queue\n", static_cast<int>(where.size()),
                 where.data());
    std::abort();
  }
}

// --- VirtualQueue ---

VirtualQueue::VirtualQueue() : driver_(std::this_thread::get_id()) {}

void VirtualQueue::async(Task task) {
  std::lock_guard lock(mutex_);
  timers_.push(now_.load(std::memory_order_relaxed), std::move(task));
  noteScheduleLocked();
}

void VirtualQueue::asyncAfter(TimePoint deadline, Task task) {
  std::lock_guard lock(mutex_);
  timers_.push(deadline, std::move(task));
  noteScheduleLocked();
}

void VirtualQueue::noteScheduleLocked() {
  // TimePoint::max() on an empty heap makes the lock-free check in advanceBy() see nothing due.
  earliest_.store(timers_.empty() ? TimePoint::max() : timers_.earliest(), std::memory_order_relaxed);
  scheduled_.store(timers_.size(), std::memory_order_release);
}

TimePoint VirtualQueue::now() const { return now_.load(std::memory_order_acquire); }

bool VirtualQueue::isCurrent() const { return std::this_thread::get_id() == driver_; }

void VirtualQueue::addSettler(std::function<void()> settler) {
  std::lock_guard lock(mutex_);
  // Copy on write: settle() iterates its own shared_ptr to the old list, so a settler that adds a
  // settler leaves that list untouched.
  auto grown = std::make_shared<Settlers>(*settlers_);
  grown->push_back(std::move(settler));
  settlers_ = std::move(grown);
  hasSettlers_.store(true, std::memory_order_release);
}

size_t VirtualQueue::pendingTasks() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

void VirtualQueue::settle() {
  if (!hasSettlers_.load(std::memory_order_acquire)) return;
  std::shared_ptr<const Settlers> settlers;
  {
    std::lock_guard lock(mutex_);
    settlers = settlers_;
  }
  for (const auto& settler : *settlers) settler();
}

void VirtualQueue::advanceBy(Duration step) {
  // Only this thread moves the clock, so it reads it without the lock.
  const TimePoint target = now_.load(std::memory_order_relaxed) + step;
  for (;;) {
    settle();
    // Nothing due by the target: the clock moves on without the lock. A task scheduled from
    // another thread meanwhile is due at the clock it read and runs at the next advance, as one
    // scheduled just after the lock would.
    if (scheduled_.load(std::memory_order_acquire) == 0 || earliest_.load(std::memory_order_relaxed) > target) {
      now_.store(std::max(now_.load(std::memory_order_relaxed), target), std::memory_order_release);
      break;
    }
    Task task;
    bool due = false;
    {
      std::lock_guard lock(mutex_);
      if (!timers_.empty() && timers_.earliest() <= target) {
        // The clock never moves back. A task due at 5 with the clock at 8 runs at 8; one due at
        // 12, with the target 20, moves the clock to 12 first.
        const TimePoint at = std::max(now_.load(std::memory_order_relaxed), timers_.earliest());
        now_.store(at, std::memory_order_release);
        due = timers_.popDue(at, task);
        noteScheduleLocked();
      } else {
        now_.store(target, std::memory_order_release);
      }
    }
    if (!due) break;
    runContained(task);
  }
}

}  // namespace platform::dispatch
