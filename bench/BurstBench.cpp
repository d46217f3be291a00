// A burst: the UI layer sends 1000 "get_tunnel_version" calls at once to a live helper over
// D-Bus. Counts the calls that the helper answered and those answered null by their time-out
// (the bus lets one connection wait for a bounded number of replies; calls beyond it fail on
// the bus unless the transport keeps them back). Side by side: a bare sd-bus client sending the
// same 1000 calls with at most 64 in flight, and all at once.
//
//   build/release/bench/burst_bench [calls]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BusMachine.h"
#include "bench/Measure.h"

namespace ui = platform::uiengine;
using namespace std::chrono_literals;

namespace {

struct Tally {
  std::atomic<int> helper{0};
  std::atomic<int> null{0};
  std::atomic<int> other{0};
  bench::AnswerCounter all;
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = static_cast<int>(bench::countArgument(argc, argv, 1000, 1, 100000));
  const int rounds = 3;
  bench::BusMachine machine;
  auto plugin = machine.plugin();
  bench::BareClient bare(machine.busAddress());
  const std::string dylib = machine.dylib();

  auto burst = [&](Tally& tally, int count) {
    for (int i = 0; i < count; ++i) {
      machine.post([plugin, &tally] {
        plugin->handleMethodCall(ui::MethodCall{"get_tunnel_version", {}},
                                 ui::MethodResult([&tally](ui::MethodAnswer answer) {
                                   auto* success = std::get_if<ui::SuccessAnswer>(&answer);
                                   if (success != nullptr && success->value.is<std::string>()) {
                                     ++tally.helper;
                                   } else if (success != nullptr && success->value.isNull()) {
                                     ++tally.null;
                                   } else {
                                     ++tally.other;
                                   }
                                   tally.all.add();
                                 }));
      });
    }
    return tally.all.waitFor(count, 20s);
  };

  {
    Tally warm;  // installs, launches and connects
    if (!burst(warm, 1) || warm.helper != 1) {
      bench::fail("the helper did not answer the first call with a version; " + machine.busLogTail());
    }
  }

  bench::Samples bridgeTimes;
  bench::Samples bareTimes;
  int helperAnswers = calls;
  int timeOuts = 0;
  int others = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = bench::Clock::now();
    if (bare.getTunnelVersions(dylib, calls, 64) != calls) {
      std::fputs("the helper did not answer every windowed bare call\n", stderr);
      return 1;
    }
    bareTimes.add(bench::microsSince(start));

    Tally tally;
    start = bench::Clock::now();
    if (!burst(tally, calls)) {
      bench::fail("only " + std::to_string(tally.all.count()) + " of " + std::to_string(calls) +
                  " calls were answered; " + machine.busLogTail());
    }
    bridgeTimes.add(bench::microsSince(start));
    helperAnswers = std::min(helperAnswers, tally.helper.load());
    timeOuts = std::max(timeOuts, tally.null.load());
    others = std::max(others, tally.other.load());
  }
  const int bareAtOnce = bare.getTunnelVersions(dylib, calls, calls);

  std::printf("Burst of %d calls at once: %d answered by the helper, %d by the time-out, %d otherwise "
              "(worst of %d rounds; goal: all by the helper)\n",
              calls, helperAnswers, timeOuts, others, rounds);
  bench::printFigure("Burst time to the last answer against a bare client with 64 in flight",
                     bridgeTimes.median() / bareTimes.median(), "x",
                     "medians " + bench::format(bridgeTimes.median() / 1000, 1) + " ms / " +
                         bench::format(bareTimes.median() / 1000, 1) + " ms; a bare client sending all at once got " +
                         std::to_string(bareAtOnce) + " answers");
  return 0;
}
