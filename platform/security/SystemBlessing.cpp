#include "platform/security/SystemBlessing.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/foundation/SystemError.h"
#include "platform/security/TerminalAgent.h"

namespace platform::security {
namespace {
// Activation, a copy and a bus reload: well within this.
constexpr uint64_t kBlessTimeoutUs = 60ULL * 1000 * 1000;
// The bus's LimitsExceeded: tried again after 150 ms, 300 ms, ... (4.5 s in all).
constexpr int kBusyRetries = 5;
constexpr auto kBusyRetryDelay = std::chrono::milliseconds(150);
}  // namespace

BlessingFailure blessingFailureOf(const char* errorName, const char* message) {
  const std::string name = errorName != nullptr ? errorName : "";
  BlessingFailure failure{message != nullptr ? message : "the blessing service answered " + name, std::nullopt};
  if (name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER) {
    failure.reason = std::string("the blessing service ") + kBlessingServiceName +
                     " is not installed on this system (no activation file for it in "
                     "/usr/share/dbus-1/system-services): reinstall Veltrano as root with scripts/install-system";
  } else if (name == kBlessingPolkitUnavailableError) {
    failure.reason =
        "the blessing service could not ask polkit whether this process may install the helper (polkitd did not "
        "answer it; its reason is in the system bus's journal); this is no refusal: the next call that needs the "
        "helper tries again";
  } else if (name == kBlessingBusyError) {
    failure.reason =
        "the blessing service is busy with other installation requests of this user (another program of this "
        "user is sending it many); this is no refusal: the next call that needs the helper tries again";
  } else if (name == SD_BUS_ERROR_LIMITS_EXCEEDED) {
    failure.reason =
        "the system bus turned the request away again and again: the blessing service's queue is full (other "
        "programs keep sending it requests); this is no refusal: the next call that needs the helper tries again";
  } else if (name == kBlessingNotAuthorizedError) {
    failure.reason =
        "polkit did not let this process install the helper when the blessing service asked (the administrator's "
        "authentication is kept for a few minutes only); the next call that needs the helper asks again";
  }
  return failure;
}

SystemHelperBlessing::SystemHelperBlessing(std::string busAddress) : busAddress_(std::move(busAddress)) {}

bool SystemHelperBlessing::bless(const std::filesystem::path& carried, const std::string& label, std::string& why) {
  int fd = ::open(carried.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = "cannot open " + carried.string() + ": " + foundation::systemErrorText(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    why = carried.string() + " is not a regular file";
    return false;
  }
  sd_bus* bus = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, busAddress_.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  sd_bus_message* call = nullptr;
  if (r >= 0) {
    r = sd_bus_message_new_method_call(bus, &call, kBlessingServiceName, kBlessingServicePath, kBlessingServiceName,
                                       "Bless");
  }
  // One end of a socket pair made for this request: the kernel names its maker (this process) to
  // the service, which acts only for the process an administrator authorized.
  int proof[2] = {-1, -1};
  if (r >= 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, proof) != 0) r = -errno;
  if (r >= 0) r = sd_bus_message_append(call, "shh", label.c_str(), fd, proof[0]);
  for (int end : proof) {
    if (end >= 0) ::close(end);  // the message holds its own copy
  }
  // The bus turns a call away at once while the service's queue is full (others flooding it):
  // sent again a few times, a while apart, before that is the answer.
  for (int attempt = 0; r >= 0; ++attempt) {
    r = sd_bus_call(bus, call, kBlessTimeoutUs, &error, &reply);
    if (r >= 0 || attempt >= kBusyRetries || sd_bus_error_has_name(&error, SD_BUS_ERROR_LIMITS_EXCEEDED) == 0) break;
    sd_bus_error_free(&error);
    std::this_thread::sleep_for(kBusyRetryDelay * (attempt + 1));
    sd_bus_message_unref(call);  // sealed once sent: a copy goes again
    call = nullptr;
    r = sd_bus_message_new_method_call(bus, &call, kBlessingServiceName, kBlessingServicePath, kBlessingServiceName,
                                       "Bless");
    if (r >= 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, proof) != 0) r = -errno;
    if (r >= 0) r = sd_bus_message_append(call, "shh", label.c_str(), fd, proof[0]);
    for (int& end : proof) {
      if (end >= 0) ::close(end);
      end = -1;
    }
  }
  if (r < 0 && error.name != nullptr) {
    BlessingFailure failure = blessingFailureOf(error.name, error.message);
    why = std::move(failure.why);
    if (failure.reason) recordRefusalReason(std::move(failure.reason));
  } else if (r < 0) {
    why = "the blessing service could not be reached: " + foundation::systemErrorText(-r);
    // What to do about it, for the console's why: line.
    if (bus != nullptr && sd_bus_is_open(bus) <= 0) {
      recordRefusalReason("the system bus cannot be reached at " + busAddress_ +
                          " (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket): " + foundation::systemErrorText(-r));
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  ::close(fd);
  return r >= 0;
}

}  // namespace platform::security
