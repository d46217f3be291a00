/*
 * Runs the main queue on the thread that calls run(): due tasks one at a time, then a ppoll on the
 * eventfd and the watched descriptors, timed to the earliest deadline. Other threads push tasks
 * under the mutex and write the eventfd only while the runner waits and is not yet woken, so a
 * burst of posts costs one write. Watch callbacks run after each poll, as contained tasks.
 */
#include "platform/dispatch/RunLoopQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace platform::dispatch {

// Non-blocking, so the read in run() never stalls when the counter is zero.
RunLoopQueue::RunLoopQueue() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wakeFd_ < 0) {
    std::perror("fatal: the main queue's eventfd");
    std::abort();
  }
}

RunLoopQueue::~RunLoopQueue() { ::close(wakeFd_); }

void RunLoopQueue::async(Task task) { asyncAfter(now(), std::move(task)); }

void RunLoopQueue::asyncAfter(TimePoint deadline, Task task) {
  bool wakeRunner = false;
  {
    std::lock_guard lock(mutex_);
    timers_.push(deadline, std::move(task));
    // One write per wait is enough: the runner looks at the whole heap when it wakes.
    if (waiting_ && !woken_) wakeRunner = woken_ = true;
  }
  if (wakeRunner) wake();
}

void RunLoopQueue::wake() {
  const uint64_t one = 1;
  // A full counter (never, in practice) still leaves the descriptor readable: the runner wakes.
  [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

bool RunLoopQueue::isCurrent() const {
  std::lock_guard lock(mutex_);
  return runner_ == std::this_thread::get_id();
}

RunLoop::WatchId RunLoopQueue::watchFileDescriptor(int fd, short events, WatchCallback callback) {
  const WatchId id = nextWatch_++;
  watches_.push_back(Watch{id, fd, events, std::move(callback)});
  return id;
}

void RunLoopQueue::cancelWatch(WatchId id) {
  std::erase_if(watches_, [id](const Watch& watch) { return watch.id == id; });
}

void RunLoopQueue::run() {
  std::unique_lock lock(mutex_);
  runner_ = std::this_thread::get_id();
  stopped_ = false;
  Task task;
  std::vector<pollfd> fds;
  std::vector<WatchId> ids;
  while (!stopped_) {
    // One due task per pass, with the lock released while it runs so other threads can post;
    // stopped_ is rechecked after each.
    if (timers_.popDue(Clock::now(), task)) {
      lock.unlock();
      runContained(task);
      task = nullptr;  // release captures outside the lock
      lock.lock();
      continue;
    }
    timespec timeout{};
    timespec* limit = nullptr;
    if (!timers_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(timers_.earliest() - Clock::now());
      // A passed deadline gives a zero timeout, so ppoll returns at once; 3.5 s left gives tv_sec
      // 3, tv_nsec 500000000.
      left = std::max(left, std::chrono::nanoseconds::zero());
      timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      limit = &timeout;
    }
    // Set before unlocking, so a post after this sees waiting_ and writes the eventfd; no wake-up
    // is lost before ppoll.
    waiting_ = true;
    woken_ = false;
    lock.unlock();

    // The watches change only on this thread, so they are read without the lock.
    fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
    ids.clear();
    for (const auto& watch : watches_) {
      fds.push_back(pollfd{watch.fd, watch.events, 0});
      ids.push_back(watch.id);
    }
    // With no timers the limit is null and ppoll waits for a descriptor alone; EINTR just goes
    // round again.
    int ready = ::ppoll(fds.data(), fds.size(), limit, nullptr);
    if (ready < 0 && errno != EINTR) {
      std::perror("fatal: the main queue's ppoll");
      std::abort();
    }
    // The read resets the counter, so the next ppoll blocks again.
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t read = ::read(wakeFd_, &count, sizeof count);
    }
    for (size_t i = 1; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // A callback may have ended this watch (or another) meanwhile.
      auto found = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.id == ids[i - 1]; });
      if (found == watches_.end()) continue;
      WatchCallback callback = found->callback;  // the callback may cancel its own watch
      bool keep = true;
      // If the callback throws, keep stays true and the watch goes on.
      Task call = [&] { keep = callback(fds[i].revents); };
      runContained(call);
      if (!keep) cancelWatch(ids[i - 1]);
    }

    lock.lock();
    waiting_ = false;
  }
  // Cleared under the lock, so isCurrent() is false once run() returns.
  runner_ = {};
}

void RunLoopQueue::stop() {
  bool wakeRunner = false;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (waiting_ && !woken_) wakeRunner = woken_ = true;
  }
  if (wakeRunner) wake();
}

}  // namespace platform::dispatch
