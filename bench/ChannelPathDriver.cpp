// Drives the in-process path of one command through the channel N times, for callgrind: the UI
// layer's encoded "get_tunnel_version" over the VPN channel (engine, codec, registrar), the
// dispatcher, the request pattern, the in-process transport to a helper that answers at once,
// the encoded answer back to the UI thread, and the call's time-out when the clock passes it.
// Calls go one at a time. scripts/bench runs it under callgrind with N and 2N calls; the
// difference divided by N is the cost of one call, start-up excluded.
//
//   build/release/bench/channel_path_driver N
//   valgrind --tool=callgrind build/release/bench/channel_path_driver N
#include <cstdio>
#include <cstdlib>

#include "bench/InProcessMachine.h"
#include "bench/Measure.h"

namespace {
void oneCall(bench::InProcessMachine& machine) {
  machine.sendGetTunnelVersion();
  machine.runUntilIdle();
  machine.passTimeOut();
}
}  // namespace

int main(int argc, char** argv) {
  const long calls = bench::countArgument(argc, argv, 1000, 1, 100000000);
  bench::InProcessMachine machine(bench::InProcessMachine::Helper::Answering);
  oneCall(machine);  // connects to the helper; the same in every run, so it cancels out

  auto before = bench::heapCount();
  for (long i = 0; i < calls; ++i) oneCall(machine);
  auto after = bench::heapCount();

  if (machine.helperAnswers() != calls + 1 || machine.answers() != calls + 1) {
    std::fprintf(stderr, "%ld calls, %ld answers, %ld from the helper\n", calls + 1, machine.answers(),
                 machine.helperAnswers());
    return 1;
  }
  std::printf("calls: %ld\n", calls);
  std::printf("allocations per call: %.1f\n",
              static_cast<double>(after.allocations - before.allocations) / static_cast<double>(calls));
  std::printf("heap left per call: %.1f B\n",
              static_cast<double>(after.liveBytes - before.liveBytes) / static_cast<double>(calls));
  return 0;
}
