// One command's round trip through the bridge and the D-Bus transport ("get_tunnel_version":
// main queue, dispatcher, handler, request pattern, link thread, bus, helper, reply thread,
// answer), against a bare synchronous sd-bus call of the same operation to the same helper on
// the same private bus.
//
//   build/release/bench/roundtrip_bench
#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>

#include "helperlink/HelperConstants.h"
#include "platform/xpc/DBusWire.h"
#include "tests/e2e/PrivateMachine.h"

namespace {

PrivateMachine& machine() {
  static PrivateMachine* instance = [] {
    auto* m = new PrivateMachine();
    auto warm = m->call("access")->wait(15s);  // installs and launches the helper
    if (!warm) {
      std::fputs("the helper did not answer\n", stderr);
      std::abort();
    }
    return m;
  }();
  return *instance;
}

void BridgeRoundTrip(benchmark::State& state) {
  auto& m = machine();
  for (auto _ : state) {
    auto answer = m.call("get_tunnel_version")->wait(10s);
    if (!answer) state.SkipWithError("no answer");
  }
}
BENCHMARK(BridgeRoundTrip)->UseRealTime()->MinTime(2.0);

void BareSdBusCall(benchmark::State& state) {
  auto& m = machine();
  sd_bus* bus = nullptr;
  sd_bus_new(&bus);
  sd_bus_set_address(bus, m.busAddress().c_str());
  sd_bus_set_bus_client(bus, 1);
  sd_bus_start(bus);
  std::string path = platform::xpc::dbus::objectPathFor(kHelperMachServiceName);
  std::string dylib = m.dylib();
  for (auto _ : state) {
    sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
    sd_bus_message* reply = nullptr;
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, kHelperMachServiceName, path.c_str(), kHelperMachServiceName,
                                       "getTunnelVersion") < 0 ||
        platform::xpc::dbus::appendArguments(call, {dylib}) < 0 || sd_bus_call(bus, call, 0, &error, &reply) < 0) {
      state.SkipWithError("call failed");
    }
    sd_bus_message_unref(call);
    benchmark::DoNotOptimize(platform::xpc::dbus::readReply(reply));
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  sd_bus_flush_close_unref(bus);
}
BENCHMARK(BareSdBusCall)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
