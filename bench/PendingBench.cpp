// Memory of calls the helper never answers, and the cost of scheduling many of them.
//
// In process (the UI engine's channel, the bridge, the in-process transport, a silent helper):
// 100,000 calls pending at once, then answered null by their time-outs. A first round grows the
// containers that keep their capacity (the main queue's timer heap); the figures come from a
// second round on top of it: heap per pending call, and heap still held per call once every
// call is answered. The timer entry alone is measured apart on a bare queue.
// Scheduling: the time to hand 10,000 and 100,000 calls to the host until all are pending, on
// fresh machines, alternating.
//
// Over D-Bus (a private bus, the reference helper silent for "getTunnelVersion"): the same two
// rounds with 90 calls, fewer than one link lets wait for a reply at once (96): more would
// wait in the link behind the first ones and be sent, and given up, a time-out later.
//
//   build/release/bench/pending_bench [calls]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "bench/BusMachine.h"
#include "bench/InProcessMachine.h"
#include "bench/Measure.h"
#include "platform/dispatch/VirtualQueue.h"

namespace ui = platform::uiengine;
using namespace std::chrono_literals;

namespace {

constexpr long kChunk = 1000;  // calls the UI layer sends before the main queue runs

struct Heap {
  int64_t counted = 0;  // C++ blocks, usable size
  int64_t malloced = 0;  // every malloc arena, C included
  static Heap now() { return {bench::heapCount().liveBytes, bench::mallocInUse()}; }
};

std::string perCall(const Heap& before, const Heap& after, long calls) {
  return bench::format(static_cast<double>(after.counted - before.counted) / static_cast<double>(calls), 0) +
         " B per call counted by operator new, " +
         bench::format(static_cast<double>(after.malloced - before.malloced) / static_cast<double>(calls), 0) +
         " B by malloc";
}

double perCallValue(const Heap& before, const Heap& after, long calls) {
  return static_cast<double>(after.counted - before.counted) / static_cast<double>(calls);
}

// Hands `calls` calls to the host and runs the main queue until every one is pending.
void schedule(bench::InProcessMachine& machine, long calls) {
  for (long sent = 0; sent < calls; sent += kChunk) {
    for (long i = sent; i < std::min(calls, sent + kChunk); ++i) machine.sendGetTunnelVersion();
    machine.runUntilIdle();
  }
}

void inProcess(long calls) {
  {
    bench::InProcessMachine machine(bench::InProcessMachine::Helper::Silent);
    machine.sendGetTunnelVersion();  // connects
    machine.runUntilIdle();
    machine.passTimeOut();

    auto rss = bench::residentBytes();
    Heap firstStart = Heap::now();
    schedule(machine, calls);  // first round: grows what keeps its capacity
    Heap firstPending = Heap::now();
    const double residentPerCall = static_cast<double>(bench::residentBytes() - rss) / static_cast<double>(calls);
    machine.passTimeOut();
    machine.runUntilIdle();
    Heap firstAnswered = Heap::now();

    Heap start = Heap::now();
    schedule(machine, calls);
    Heap pending = Heap::now();
    machine.passTimeOut();
    machine.runUntilIdle();
    Heap answered = Heap::now();
    if (machine.answers() != 2 * calls + 1 || machine.helperAnswers() != 0) {
      bench::fail("in process: " + std::to_string(machine.answers()) + " answers for " + std::to_string(2 * calls + 1) +
                  " calls");
    }
    bench::printFigure("Heap per pending call, in process", perCallValue(start, pending, calls), "B",
                       std::to_string(calls) + " pending; " + perCall(start, pending, calls) + "; resident " +
                           bench::format(residentPerCall, 0) + " B per call in the first round; goal <= 256");
    bench::printFigure("Heap held per call once answered by its time-out, in process",
                       perCallValue(start, answered, calls), "B", perCall(start, answered, calls) + "; goal 0");
    // The first round pays for the tables that keep their capacity (the link's slots, the
    // time-out queue): what a burst of pending calls costs the first time, and keeps while the
    // connection lives.
    bench::printFigure("Heap per pending call, in process, the first time (tables' growth included)",
                       perCallValue(firstStart, firstPending, calls), "B",
                       perCall(firstStart, firstPending, calls) + "; goal <= 256");
    bench::printFigure("Heap kept per call once the first round is answered (the tables' capacity)",
                       perCallValue(firstStart, firstAnswered, calls), "B", perCall(firstStart, firstAnswered, calls));
  }

  // The main queue's timer entry of a time-out alone: a task holding one shared object.
  {
    platform::dispatch::VirtualQueue queue;
    auto shared = std::make_shared<int>(0);
    Heap before = Heap::now();
    for (long i = 0; i < calls; ++i) queue.asyncAfter(queue.now() + 5s, [shared] {});
    Heap after = Heap::now();
    bench::printFigure("Of which the main queue's timer entry", perCallValue(before, after, calls), "B",
                       perCall(before, after, calls) + ", heap growth included");
  }

  // Scheduling 10 times the calls should take about 10 times as long.
  bench::Samples small;
  bench::Samples large;
  for (int round = 0; round < 5; ++round) {
    for (long n : {calls / 10, calls}) {
      bench::InProcessMachine machine(bench::InProcessMachine::Helper::Silent);
      machine.sendGetTunnelVersion();
      machine.runUntilIdle();
      auto start = bench::Clock::now();
      schedule(machine, n);
      (n == calls ? large : small).add(bench::microsSince(start));
    }
  }
  bench::printRatio("Scheduling " + std::to_string(calls) + " against " + std::to_string(calls / 10) + " calls",
                    large.median() / small.median(),
                    "medians " + bench::format(large.median() / 1000, 0) + " ms / " +
                        bench::format(small.median() / 1000, 1) + " ms, " + std::to_string(large.size()) + " runs each",
                    12.0);
}

void overDBus(int calls) {
  bench::BusMachine machine;
  auto plugin = machine.plugin();
  // Shared with the answers, which may still come while the machine goes away.
  auto answers = std::make_shared<bench::AnswerCounter>();
  auto send = [&](int count) {
    for (int i = 0; i < count; ++i) {
      machine.post([plugin, answers] {
        plugin->handleMethodCall(ui::MethodCall{"get_tunnel_version", {}},
                                 ui::MethodResult([answers](const ui::MethodAnswer&) { answers->add(); }));
      });
    }
  };
  send(1);  // installs, launches and connects; answered by the helper
  if (!answers->waitFor(1, 15s)) {
    bench::fail("over D-Bus: the helper did not answer; " + machine.busLogTail());
  }
  machine.setSilent("getTunnelVersion");

  // Waits until every call so far is answered (by its time-out), and a little more for the
  // time-outs' tasks to be released and for the link to give the messages up: it does so a
  // reply limit after it sent each, a little after the call's time-out, more so under load.
  auto settle = [&](int expected) {
    if (!answers->waitFor(expected, 15s)) {
      bench::fail("over D-Bus: calls were not answered by their time-outs; " + machine.busLogTail());
    }
    std::this_thread::sleep_for(1s);
  };
  send(calls);
  settle(1 + calls);

  Heap start = Heap::now();
  send(calls);
  machine.onMain([] {});  // every call handled: the main queue runs its tasks in order
  std::this_thread::sleep_for(200ms);  // and the link's thread has sent them
  Heap pending = Heap::now();
  settle(1 + 2 * calls);
  Heap answered = Heap::now();
  bench::printFigure("Heap per pending call, over D-Bus", static_cast<double>(pending.malloced - start.malloced) / calls,
                     "B", std::to_string(calls) + " pending; " + perCall(start, pending, calls));
  bench::printFigure("Heap held per call once answered by its time-out, over D-Bus",
                     static_cast<double>(answered.malloced - start.malloced) / calls, "B",
                     perCall(start, answered, calls) + "; goal 0");
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = bench::countArgument(argc, argv, 100000, 10, 10000000);
  inProcess(calls);
  overDBus(90);
  return 0;
}
