// A bus peer of another user, for the refused-peer scenarios.
//
//   veltrano-e2e-peer <uid> own  <bus address> <record file>
//       owns the helper's name and appends the member of every message it receives to the record
//       file; prints "ready" once it owns the name, then serves until killed.
//   veltrano-e2e-peer <uid> call <bus address>
//       calls the helper's getVersionWithCompletion and prints "ok" or the error's name.
// It switches to <uid> (and that uid as its group) first, so it must start as root.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "helperlink/HelperConstants.h"
#include "platform/xpc/DBusWire.h"

namespace {
std::string recordFile;

int record(sd_bus_message* message, void*, sd_bus_error*) {
  const char* member = sd_bus_message_get_member(message);
  std::ofstream(recordFile, std::ios::app) << (member != nullptr ? member : "?") << "\n";
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  auto uid = static_cast<uid_t>(std::stoul(argv[1]));
  std::string mode = argv[2];
  const char* address = argv[3];
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
    std::perror("setuid");
    return 3;
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) return 4;
  std::string path = platform::xpc::dbus::objectPathFor(kHelperMachServiceName);

  if (mode == "own" && argc == 5) {
    recordFile = argv[4];
    if (sd_bus_add_object(bus, nullptr, path.c_str(), record, nullptr) < 0) return 5;
    if (sd_bus_request_name(bus, kHelperMachServiceName, 0) < 0) return 6;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
      r = sd_bus_process(bus, nullptr);
      if (r < 0) return 7;
      if (r == 0) sd_bus_wait(bus, UINT64_MAX);
    }
  }
  if (mode == "call") {
    sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus, kHelperMachServiceName, path.c_str(), kHelperMachServiceName,
                           "getVersionWithCompletion", &error, &reply, "");
    std::printf("%s\n", r >= 0 ? "ok" : (error.name != nullptr ? error.name : "failed"));
    std::fflush(stdout);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return 0;
  }
  sd_bus_flush_close_unref(bus);
  return 2;
}
