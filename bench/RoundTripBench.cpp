// One command's round trip through the bridge and the D-Bus transport ("get_tunnel_version":
// main queue, dispatcher, handler, request pattern, link thread, bus, helper, reply thread,
// answer) against a bare synchronous sd-bus call of the same operation to the same helper on the
// same private bus. The two sides alternate call by call (and round by round with 16 calls in
// flight), so that load on the machine falls on both alike; the ratio printed is the median of
// the ratios of the pairs.
//
// A third side, interleaved with the two, makes the same bare call from a main-queue task while
// the caller waits for it: the hop to the main queue and the wake-up of the waiting caller that
// any call dispatched on the main queue pays, with nothing of the host in between. The bridge's
// ratio to it is what the host itself adds.
//
//   build/release/bench/roundtrip_bench [pairs]
#include <atomic>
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
// and waits for every answer. `version`, when given, gets whether every answer was a version.
void bridgeCalls(bench::BusMachine& machine, const std::shared_ptr<VPNPlugin>& plugin, int count,
                 std::atomic<bool>* version = nullptr) {
  // Shared with the answers: the last one may still be notifying when the wait ends.
  auto answers = std::make_shared<bench::AnswerCounter>();
  for (int i = 0; i < count; ++i) {
    machine.post([plugin, answers, version] {
      plugin->handleMethodCall(ui::MethodCall{"get_tunnel_version", {}},
                               ui::MethodResult([answers, version](const ui::MethodAnswer& answer) {
                                 auto* success = std::get_if<ui::SuccessAnswer>(&answer);
                                 if (version != nullptr && (success == nullptr || !success->value.is<std::string>())) {
                                   version->store(false);
                                 }
                                 answers->add();
                               }));
    });
  }
  answers->waitFor(count);
}

// The bare call made from a main-queue task, the caller waiting as for the bridge's answers.
bool bareBehindTheMainQueue(bench::BusMachine& machine, bench::BareClient& bare, const std::string& dylib, int count) {
  auto answers = std::make_shared<bench::AnswerCounter>();
  auto answered = std::make_shared<std::atomic<bool>>(true);
  machine.post([&bare, &dylib, count, answers, answered] {
    bool all = count == 1 ? bare.getTunnelVersion(dylib) : bare.getTunnelVersions(dylib, count, count) == count;
    answered->store(all);
    for (int i = 0; i < count; ++i) answers->add();
  });
  answers->waitFor(count);
  return answered->load();
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = static_cast<int>(bench::countArgument(argc, argv, 3000, 4, 10000000));
  const int rounds = pairs / 4;

  bench::BusMachine machine;
  auto plugin = machine.plugin();
  // Installs and launches the helper, and warms both paths up. Answers that are not the core's
  // version (a helper that refused its core library answers null at once) would measure nothing.
  std::atomic<bool> version{true};
  bridgeCalls(machine, plugin, 1, &version);
  if (!version) bench::fail("the bridge's get_tunnel_version was not answered with a version; " + machine.busLogTail());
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
  bench::Samples hoppedOne;
  for (int i = 0; i < pairs; ++i) {
    // Rotate which side goes first, so none always follows another.
    for (int side = 0; side < 3; ++side) {
      auto start = bench::Clock::now();
      switch ((side + i) % 3) {
        case 0:
          bridgeCalls(machine, plugin, 1);
          bridgeOne.add(bench::microsSince(start));
          break;
        case 1:
          bare.getTunnelVersion(dylib);
          bareOne.add(bench::microsSince(start));
          break;
        default:
          if (!bareBehindTheMainQueue(machine, bare, dylib, 1)) {
            std::fputs("the helper did not answer the bare call\n", stderr);
            return 1;
          }
          hoppedOne.add(bench::microsSince(start));
          break;
      }
    }
  }

  bench::Samples bridgeMany;
  bench::Samples bareMany;
  bench::Samples hoppedMany;
  for (int i = 0; i < rounds; ++i) {
    for (int side = 0; side < 3; ++side) {
      auto start = bench::Clock::now();
      bool answered = true;
      switch ((side + i) % 3) {
        case 0:
          bridgeCalls(machine, plugin, kInFlight);
          bridgeMany.add(bench::microsSince(start));
          break;
        case 1:
          answered = bare.getTunnelVersions(dylib, kInFlight, kInFlight) == kInFlight;
          bareMany.add(bench::microsSince(start));
          break;
        default:
          answered = bareBehindTheMainQueue(machine, bare, dylib, kInFlight);
          hoppedMany.add(bench::microsSince(start));
          break;
      }
      if (!answered) {
        std::fputs("the helper did not answer every bare call\n", stderr);
        return 1;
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
  bench::printRatio("Round trip, one at a time, against the bare call behind the main queue",
                    bridgeOne.medianRatioTo(hoppedOne), detail(bridgeOne, hoppedOne, "per call"), 1.10);
  bench::printRatio("Round trip, 16 in flight, against the bare calls behind the main queue",
                    bridgeMany.medianRatioTo(hoppedMany), detail(bridgeMany, hoppedMany, "per round of 16"), 1.10);
  // What the hop alone costs: its share of the first two ratios is not the host's to remove.
  std::printf("The hop alone, the bare call behind the main queue against the bare call: %s one at a time, %s with "
              "16 in flight (medians of the pairs' ratios)\n",
              bench::format(hoppedOne.medianRatioTo(bareOne), 2).c_str(),
              bench::format(hoppedMany.medianRatioTo(bareMany), 2).c_str());
  return 0;
}
