#include "platform/security/PolkitAgent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/foundation/SystemError.h"
#include "platform/security/Polkit.h"
#include "platform/security/ServiceManagement.h"

namespace platform::security {
namespace {

// How long a textual agent may take to register before the check goes ahead without it.
constexpr int kAgentRegistrationMs = 10000;

std::optional<std::string> textualAgentProgram() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process writes its environment
  if (const char* program = std::getenv("VELTRANO_POLKIT_AGENT"); program != nullptr && *program != '\0') {
    return std::string(program);
  }
  // In a graphical session its own agent asks; a textual one registered for this process would
  // take its place.
  auto set = [](const char* name) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process writes its environment
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (set("WAYLAND_DISPLAY") || set("DISPLAY")) return std::nullopt;
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return std::nullopt;
  ::close(tty);
  return std::string("pkttyagent");
}

// A textual agent registered for this process for the lifetime of the object.
class TextualAgent {
 public:
  explicit TextualAgent(const std::string& program) {
    int notify[2];
    if (::pipe2(notify, O_CLOEXEC) != 0) return;
    std::string subject = std::to_string(::getpid()) + "," + std::to_string(polkit::processStartTime(::getpid()));
    const std::string failure = "cannot run the polkit agent " + program + "\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on: the notify descriptor becomes 3 and crosses the
      // exec, and the agent ends with this thread if the host is killed while it asks.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (notify[1] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(notify[1], 3);
      }
      ::execlp(program.c_str(), program.c_str(), "--process", subject.c_str(), "--notify-fd", "3",
               static_cast<char*>(nullptr));
      [[maybe_unused]] ssize_t written = ::write(2, failure.data(), failure.size());
      ::_exit(127);
    }
    ::close(notify[1]);
    if (pid_ > 0) {
      // Registered once the agent closes its end (or exits).
      pollfd wait{notify[0], POLLIN, 0};
      while (::poll(&wait, 1, kAgentRegistrationMs) < 0 && errno == EINTR) {
      }
    }
    ::close(notify[0]);
  }

  ~TextualAgent() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  TextualAgent(const TextualAgent&) = delete;
  TextualAgent& operator=(const TextualAgent&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace

PolkitAuthorizationAgent::PolkitAuthorizationAgent(std::string busAddress) : busAddress_(std::move(busAddress)) {}

AuthorizationVerdict PolkitAuthorizationAgent::ask(const AuthorizationRequest& request) {
  for (const auto& right : request.rights) {
    if (right != kSMRightBlessPrivilegedHelper) return AuthorizationVerdict::Deny;
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, busAddress_.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  // Takes no descriptors from anybody while the administrator is asked.
  if (r >= 0) r = sd_bus_negotiate_fds(bus, 0);
  if (r >= 0) r = sd_bus_start(bus);
  polkit::Answer answer = polkit::Answer::Failed;
  std::string why;
  if (r >= 0) {
    std::optional<TextualAgent> agent;
    if (auto program = textualAgentProgram()) agent.emplace(*program);
    answer = polkit::checkAuthorization(bus, polkit::Subject::self(), polkit::kBlessHelperAction, true, &why);
  } else {
    why = std::string("cannot reach the system bus: ") + foundation::systemErrorText(-r);
  }
  sd_bus_flush_close_unref(bus);
  switch (answer) {
    case polkit::Answer::Authorized:
      return AuthorizationVerdict::Allow;
    case polkit::Answer::Cancelled:
      return AuthorizationVerdict::Cancel;
    case polkit::Answer::NotAuthorized:
      return AuthorizationVerdict::Deny;
    case polkit::Answer::Failed:
      std::fprintf(stderr, "polkit: %s\n", why.c_str());
      return AuthorizationVerdict::Deny;
  }
  return AuthorizationVerdict::Deny;
}

}  // namespace platform::security
