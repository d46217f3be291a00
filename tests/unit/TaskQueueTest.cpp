// The building blocks that carry work between threads: move-only functions (kept inline or on
// the heap), the main queue's deadline order, and serial threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/SerialThread.h"
#include "platform/dispatch/UniqueFunction.h"
#include "platform/dispatch/VirtualQueue.h"

namespace {
namespace dispatch = platform::dispatch;
using platform::UniqueFunction;
using namespace std::chrono_literals;

// Counts the live copies of what a callable captured; a capture destroyed twice or never shows.
struct Tracker {
  explicit Tracker(int* live) : live(live) { ++*live; }
  Tracker(const Tracker& other) : live(other.live) { ++*live; }
  Tracker(Tracker&& other) noexcept : live(other.live) { ++*live; }
  Tracker& operator=(const Tracker&) = delete;
  ~Tracker() { --*live; }
  int* live;
};

// A capture whose move may throw: such a callable cannot be moved inside the function's own
// storage and lives on the heap.
struct ThrowingMove {
  ThrowingMove() = default;
  ThrowingMove(const ThrowingMove&) = default;
  ThrowingMove(ThrowingMove&&) noexcept(false) {}
};

template <typename Make>
void checkLifecycle(Make make, int expected) {
  int live = 0;
  {
    UniqueFunction<int(int)> first = make(&live);
    ASSERT_TRUE(first);
    EXPECT_EQ(live, 1);
    EXPECT_EQ(first(1), expected + 1);

    UniqueFunction<int(int)> second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from function is empty
    EXPECT_EQ(live, 1);
    EXPECT_EQ(second(2), expected + 2);

    // Assigning over a function lets go of what it held, once.
    UniqueFunction<int(int)> third = make(&live);
    EXPECT_EQ(live, 2);
    third = std::move(second);
    EXPECT_EQ(live, 1);
    EXPECT_EQ(third(3), expected + 3);

    third = nullptr;
    EXPECT_FALSE(third);
    EXPECT_EQ(live, 0);

    UniqueFunction<int(int)> kept = make(&live);
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);
}

TEST(UniqueFunctionTest, EveryKindOfCallableMovesCallsAndDiesOnce) {
  {
    SCOPED_TRACE("small: kept inline");
    checkLifecycle([](int* live) { return [tracker = Tracker(live)](int x) { return 10 + x; }; }, 10);
  }
  {
    SCOPED_TRACE("larger than the inline room: on the heap");
    checkLifecycle(
        [](int* live) {
          std::array<char, 200> padding{};
          padding[0] = 20;
          return [tracker = Tracker(live), padding](int x) { return padding[0] + x; };
        },
        20);
  }
  {
    SCOPED_TRACE("a capture that may throw when moved: on the heap");
    checkLifecycle(
        [](int* live) { return [tracker = Tracker(live), t = ThrowingMove()](int x) {
          (void)t;  // held only for how it moves
          return 30 + x;
        }; }, 30);
  }
}

TEST(UniqueFunctionTest, FunctionsOfAnotherSizeKeepTheirEmptiness) {
  UniqueFunction<int(), 16> empty;
  UniqueFunction<int(), 64> fromEmpty(std::move(empty));
  EXPECT_FALSE(fromEmpty);

  UniqueFunction<int(), 16> full = [] { return 7; };
  UniqueFunction<int(), 64> fromFull(std::move(full));
  ASSERT_TRUE(fromFull);
  EXPECT_EQ(fromFull(), 7);
}

TEST(UniqueFunctionTest, MoveOnlyArgumentsAndCapturesPassThrough) {
  auto owned = std::make_unique<int>(5);
  UniqueFunction<int(std::unique_ptr<int>)> add = [base = std::move(owned)](std::unique_ptr<int> more) {
    return *base + *more;
  };
  UniqueFunction<int(std::unique_ptr<int>)> moved = std::move(add);
  EXPECT_EQ(moved(std::make_unique<int>(4)), 9);
}

// Tasks run by deadline, and in the order they were scheduled when deadlines are equal,
// whatever the order of scheduling, including tasks that schedule others as they run.
TEST(MainQueueOrderTest, DeadlinesThenSchedulingOrder) {
  struct Case {
    const char* name;
    std::vector<int> delays;  // milliseconds, one task each, scheduled in this order
  };
  for (const Case& c : {Case{"one task", {3}}, Case{"in deadline order", {1, 2, 3, 4}},
                        Case{"reversed", {9, 7, 5, 3, 1}}, Case{"ties", {2, 2, 1, 2, 1, 1}},
                        Case{"mixed", {5, 0, 5, 3, 0, 8, 3, 1, 5}}}) {
    SCOPED_TRACE(c.name);
    dispatch::VirtualQueue queue;
    std::vector<size_t> ran;
    for (size_t i = 0; i < c.delays.size(); ++i) {
      queue.asyncAfter(queue.now() + std::chrono::milliseconds(c.delays[i]), [&ran, i] { ran.push_back(i); });
    }
    std::vector<size_t> expected(c.delays.size());
    std::iota(expected.begin(), expected.end(), 0);
    std::stable_sort(expected.begin(), expected.end(), [&](size_t a, size_t b) { return c.delays[a] < c.delays[b]; });
    queue.advanceBy(10ms);
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(queue.pendingTasks(), 0u);
  }

  // A task scheduled by a running task for the same moment runs after those already due then.
  dispatch::VirtualQueue queue;
  std::vector<std::string> ran;
  queue.async([&] {
    ran.push_back("first");
    queue.async([&] { ran.push_back("scheduled by first"); });
  });
  queue.async([&] { ran.push_back("second"); });
  queue.asyncAfter(queue.now() + 1ms, [&] { ran.push_back("later"); });
  queue.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "scheduled by first"}));
  queue.advanceBy(1ms);
  EXPECT_EQ(ran.back(), "later");
}

// Tasks run in the order posted, those posted by a task after those already waiting, and a
// drain returns only once all of them, the later ones included, have run.
TEST(SerialThreadTest, PostedOrderAndDrainCoverTasksPostedByTasks) {
  dispatch::SerialThread thread;
  std::vector<std::string> ran;  // written on the thread only, read after a drain
  // The thread waits until the test's own tasks are all posted.
  std::promise<void> release;
  thread.post([released = release.get_future().share()] { released.wait(); });
  thread.post([&] {
    ran.push_back("a");
    thread.post([&] {
      ran.push_back("c, posted by a");
      thread.post([&] { ran.push_back("d, posted by c"); });
    });
  });
  thread.post([&] { ran.push_back("b"); });
  release.set_value();
  thread.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c, posted by a", "d, posted by c"}));
}

// Every caller of drain() waiting on a busy thread returns once it is idle, and a post to an
// idle thread is run without any other post to wake it.
TEST(SerialThreadTest, EveryDrainerReturnsAndAnIdleThreadWakesForOnePost) {
  dispatch::SerialThread thread;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  thread.post([&ran, released] {
    released.wait();
    ++ran;
  });
  std::vector<std::thread> drainers;
  drainers.reserve(3);
  for (int i = 0; i < 3; ++i) drainers.emplace_back([&thread] { thread.drain(); });
  release.set_value();
  for (auto& drainer : drainers) drainer.join();
  EXPECT_EQ(ran, 1);

  for (int round = 0; round < 100; ++round) {
    thread.post([&ran] { ++ran; });
    thread.drain();
    ASSERT_EQ(ran, 2 + round);
  }
}

TEST(SerialThreadTest, DestroyingRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    dispatch::SerialThread thread;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    thread.post([released] { released.wait(); });
    for (int i = 0; i < 50; ++i) thread.post([&ran] { ++ran; });
    release.set_value();
  }
  EXPECT_EQ(ran, 50);
}

}  // namespace
