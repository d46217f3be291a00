// A polkit authentication agent that dismisses every dialog, as a person closing it would.
// Takes the arguments the host gives a textual agent:
//   veltrano-dismissing-agent --process <pid>,<start-time> --notify-fd <fd>
// registers for that process on the system bus, closes <fd> once registered, and answers every
// BeginAuthentication with org.freedesktop.PolicyKit1.Error.Cancelled until it is terminated.
// Run under the name veltrano-failing-agent it answers instead as an agent whose authentication
// failed (a wrong password, or Ctrl-D at the password prompt): with an error of another kind.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
constexpr const char* kAgentPath = "/com/veltrano/test/DismissingAgent";

bool failing = false;

int begin(sd_bus_message* message, void* /*userdata*/, sd_bus_error* error) {
  const char* action = nullptr;
  if (sd_bus_message_read(message, "s", &action) < 0) action = "?";
  if (failing) {
    std::fprintf(stderr, "failing-agent: failed %s\n", action);
    return sd_bus_error_set(error, "org.freedesktop.PolicyKit1.Error.Failed", "Authentication failed.");
  }
  std::fprintf(stderr, "dismissing-agent: dismissed %s\n", action);
  return sd_bus_error_set(error, "org.freedesktop.PolicyKit1.Error.Cancelled", "The dialog was dismissed.");
}

int cancel(sd_bus_message* message, void* /*userdata*/, sd_bus_error* /*error*/) {
  return sd_bus_reply_method_return(message, "");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("BeginAuthentication", "sssa{ss}sa(sa{sv})", "", begin, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CancelAuthentication", "s", "", cancel, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
}  // namespace

int main(int argc, char** argv) {
  std::string process;
  int notifyFd = -1;
  const char* slash = std::strrchr(argv[0], '/');
  failing = std::strcmp(slash != nullptr ? slash + 1 : argv[0], "veltrano-failing-agent") == 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--process") == 0 && i + 1 < argc) {
      process = argv[++i];
    } else if (std::strcmp(argv[i], "--notify-fd") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      if (*end == '\0' && value >= 0 && value <= INT_MAX) notifyFd = static_cast<int>(value);
    }
  }
  size_t comma = process.find(',');
  if (comma == std::string::npos) {
    std::fputs("usage: veltrano-dismissing-agent --process <pid>,<start-time> --notify-fd <fd>\n", stderr);
    return 2;
  }
  const auto pid = static_cast<uint32_t>(std::stoul(process.substr(0, comma)));
  const uint64_t startTime = std::stoull(process.substr(comma + 1));

  sd_bus* bus = nullptr;
  sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
  int r = sd_bus_open_system(&bus);
  if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, kAgentPath, "org.freedesktop.PolicyKit1.AuthenticationAgent", kVtable, nullptr);
  if (r >= 0) {
    r = sd_bus_call_method(bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                           "org.freedesktop.PolicyKit1.Authority", "RegisterAuthenticationAgent", &error, nullptr,
                           "(sa{sv})ss", "unix-process", 3, "pid", "u", pid, "start-time", "t", startTime, "uid", "i",
                           static_cast<int32_t>(::getuid()), "C", kAgentPath);
  }
  if (r < 0) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): this program runs a single thread
    std::fprintf(stderr, "dismissing-agent: cannot register: %s\n", error.message ? error.message : std::strerror(-r));
    return 1;
  }
  if (notifyFd >= 0) ::close(notifyFd);
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
  }
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return 0;
}
