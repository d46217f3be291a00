// One command's round trip through the bridge and the D-Bus transport ("get_tunnel_version":
// main queue, dispatcher, handler, request pattern, link thread, bus, helper, reply thread,
// answer) against a bare synchronous sd-bus call of the same operation to the same helper on the
// same private bus. The two sides alternate call by call (and round by round with 16 calls in
// flight), so that load on the machine falls on both alike; the ratio printed is the median of
// the ratios of the pairs.
//
//   build/release/bench/roundtrip_bench [pairs]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BusMachine.h"
#include "bench/Measure.h"

namespace ui = platform::uiengine;
using namespace std::chrono_literals;

namespace {

constexpr int kInFlight = 16;

// Sends `count` "get_tunnel_version" calls as the UI layer would, each its own main-queue task,
// and waits for every answer.
void bridgeCalls(bench::BusMachine& machine, const std::shared_ptr<VPNPlugin>& plugin, int count) {
  bench::AnswerCounter answers;
  for (int i = 0; i < count; ++i) {
    machine.post([plugin, &answers] {
      plugin->handleMethodCall(ui::MethodCall{"get_tunnel_version", {}},
                               ui::MethodResult([&answers](const ui::MethodAnswer&) { answers.add(); }));
    });
  }
  answers.waitFor(count);
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = static_cast<int>(bench::countArgument(argc, argv, 3000, 4, 10000000));
  const int rounds = pairs / 4;

  bench::BusMachine machine;
  auto plugin = machine.plugin();
  // Installs and launches the helper, and warms both paths up.
  bridgeCalls(machine, plugin, 1);
  bench::BareClient bare(machine.busAddress());
  const std::string dylib = machine.dylib();
  for (int i = 0; i < 100; ++i) {
    bridgeCalls(machine, plugin, 1);
    if (!bare.getTunnelVersion(dylib)) {
      std::fputs("the helper did not answer the bare call\n", stderr);
      return 1;
    }
  }

  bench::Samples bridgeOne;
  bench::Samples bareOne;
  for (int i = 0; i < pairs; ++i) {
    // Alternate which side goes first, so neither always follows the other.
    for (int side = 0; side < 2; ++side) {
      auto start = bench::Clock::now();
      if ((side + i) % 2 == 0) {
        bridgeCalls(machine, plugin, 1);
        bridgeOne.add(bench::microsSince(start));
      } else {
        bare.getTunnelVersion(dylib);
        bareOne.add(bench::microsSince(start));
      }
    }
  }

  bench::Samples bridgeMany;
  bench::Samples bareMany;
  for (int i = 0; i < rounds; ++i) {
    for (int side = 0; side < 2; ++side) {
      auto start = bench::Clock::now();
      if ((side + i) % 2 == 0) {
        bridgeCalls(machine, plugin, kInFlight);
        bridgeMany.add(bench::microsSince(start));
      } else {
        if (bare.getTunnelVersions(dylib, kInFlight, kInFlight) != kInFlight) {
          std::fputs("the helper did not answer every bare call\n", stderr);
          return 1;
        }
        bareMany.add(bench::microsSince(start));
      }
    }
  }

  auto detail = [](const bench::Samples& bridge, const bench::Samples& bareSide, const char* unit) {
    return "median of the pairs' ratios; bridge median " + bench::format(bridge.median(), 0) + " us, bare " + bench::format(bareSide.median(), 0) +
           " us " + unit + "; min " + bench::format(bridge.min(), 0) + " / " + bench::format(bareSide.min(), 0) +
           " us (ratio " + bench::format(bridge.min() / bareSide.min(), 2) + "); " + std::to_string(bridge.size()) + " samples each";
  };
  bench::printRatio("Round trip, one at a time", bridgeOne.medianRatioTo(bareOne),
                    detail(bridgeOne, bareOne, "per call"), 1.10);
  bench::printRatio("Round trip, 16 in flight", bridgeMany.medianRatioTo(bareMany),
                    detail(bridgeMany, bareMany, "per round of 16"), 1.10);
  return 0;
}
