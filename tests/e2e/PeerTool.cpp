// A bus peer of another user, for the refused-peer scenarios.
//
//   veltrano-e2e-peer <uid> own   <bus address>
//       asks the bus for the helper's name without queueing; prints "owner" when it got it (and
//       then lets it go by leaving), or the error's name.
//   veltrano-e2e-peer <uid> queue <bus address>
//       the same, queueing behind the current owner: prints "owner", "queued" or the error's name.
//   veltrano-e2e-peer <uid> call  <bus address>
//       calls the helper's getVersionWithCompletion and prints "ok" or the error's name.
//   veltrano-e2e-peer <uid> peek  <pid>
//       without the capability to trace others, tries to attach to process <pid> as a debugger
//       (and so read its memory), as another process of its user could; prints "attachable" or
//       "refused". It lets go when it exits.
// It switches to <uid> (and that uid as its group) first, so it must start as root.
#include <linux/capability.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "helperlink/HelperConstants.h"
#include "platform/xpc/DBusWire.h"

namespace {
// Drops CAP_SYS_PTRACE from this process's effective capabilities (the permitted ones stay, so
// that a process of the same user and capabilities is still an equal).
bool dropTracing() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

void print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  auto uid = static_cast<uid_t>(std::stoul(argv[1]));
  std::string mode = argv[2];
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
    std::perror("setuid");
    return 3;
  }
  if (mode == "peek") {
    if (!dropTracing()) return 4;
    auto pid = static_cast<pid_t>(std::stol(argv[3]));
    print(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? "attachable" : "refused");
    return 0;
  }

  const char* address = argv[3];
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) return 4;
  std::string path = platform::xpc::dbus::objectPathFor(kHelperMachServiceName);

  if (mode == "own" || mode == "queue") {
    sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
    sd_bus_message* reply = nullptr;
    // RequestName flags: 4 = do not queue.
    uint32_t flags = mode == "own" ? 4u : 0u;
    uint32_t result = 0;
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", &error, &reply, "su", kHelperMachServiceName, flags);
    if (r < 0 || sd_bus_message_read(reply, "u", &result) < 0) {
      print(error.name != nullptr ? error.name : "failed");
      return 0;
    }
    // 1 primary owner, 2 queued, 3 exists, 4 already the owner.
    print(result == 1 || result == 4 ? "owner" : result == 2 ? "queued" : "exists");
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return 0;
  }
  if (mode == "call") {
    sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus, kHelperMachServiceName, path.c_str(), kHelperMachServiceName,
                           "getVersionWithCompletion", &error, &reply, "");
    print(r >= 0 ? "ok" : (error.name != nullptr ? error.name : "failed"));
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return 0;
  }
  sd_bus_flush_close_unref(bus);
  return 2;
}
