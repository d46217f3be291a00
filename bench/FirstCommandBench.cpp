// The first command on a fresh machine: "get_tunnel_version" from the UI layer with the helper
// not installed (authorization, installation, activation, connection checks, reply) against the
// helper's bare activation on a machine of its own where the helper was put in place without the
// host (a bare sd-bus client connects and calls; the bus activates the helper). Both sides start
// from a running bus and end with the helper's reply. Fresh machines alternate side by side.
//
//   build/release/bench/first_command_bench [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BusMachine.h"
#include "bench/Measure.h"

namespace ui = platform::uiengine;
using namespace std::chrono_literals;

namespace {

// Microseconds from the call to the helper's answer.
double bridgeFirstCommand() {
  bench::BusMachine machine;
  auto plugin = machine.plugin();  // the application is up; the command is the first one
  bench::AnswerCounter answers;
  bool fromHelper = false;
  auto start = bench::Clock::now();
  machine.post([plugin, &answers, &fromHelper] {
    plugin->handleMethodCall(ui::MethodCall{"get_tunnel_version", {}},
                             ui::MethodResult([&answers, &fromHelper](ui::MethodAnswer answer) {
                               auto* success = std::get_if<ui::SuccessAnswer>(&answer);
                               fromHelper = success != nullptr && success->value.is<std::string>();
                               answers.add();
                             }));
  });
  answers.waitFor(1);
  double elapsed = bench::microsSince(start);
  if (!fromHelper) {
    bench::fail("the first command was not answered by the helper with its version; " + machine.busLogTail());
  }
  return elapsed;
}

struct BareTimes {
  double installation = 0;
  double activation = 0;
};

BareTimes bareFirstCall() {
  bench::BusMachine machine;
  BareTimes times;
  auto start = bench::Clock::now();
  machine.installHelperBare();
  times.installation = bench::microsSince(start);
  start = bench::Clock::now();
  bench::BareClient client(machine.busAddress());
  if (!client.getTunnelVersion(machine.dylib())) {
    bench::fail("the bare call was not answered by the helper; " + machine.busLogTail());
  }
  times.activation = bench::microsSince(start);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = static_cast<int>(bench::countArgument(argc, argv, 50, 1, 10000));
  bench::Samples bridge;
  bench::Samples activation;
  bench::Samples installAndActivation;
  for (int i = 0; i < rounds; ++i) {
    for (int side = 0; side < 2; ++side) {
      if ((side + i) % 2 == 0) {
        bridge.add(bridgeFirstCommand());
      } else {
        auto times = bareFirstCall();
        activation.add(times.activation);
        installAndActivation.add(times.installation + times.activation);
      }
    }
  }
  auto ms = [](double micros) { return bench::format(micros / 1000, 2); };
  bench::printRatio("First command on a fresh machine", bridge.medianRatioTo(activation),
                    "median of the pairs' ratios; bridge median " + ms(bridge.median()) + " ms, bare activation " + ms(activation.median()) +
                        " ms; min " + ms(bridge.min()) + " / " + ms(activation.min()) + " ms (ratio " +
                        bench::format(bridge.min() / activation.min(), 2) + "); " + std::to_string(bridge.size()) +
                        " machines each",
                    1.10);
  std::printf("First command against a bare installation and activation: %s (bare %s ms)\n",
              bench::format(bridge.medianRatioTo(installAndActivation), 2).c_str(),
              ms(installAndActivation.median()).c_str());
  return 0;
}
