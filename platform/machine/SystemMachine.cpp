#include "platform/machine/SystemMachine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/security/PolkitAgent.h"
#include "platform/security/SystemBlessing.h"
#include "platform/security/TerminalAgent.h"
#include "platform/xpc/DBus.h"

namespace platform::machine {

namespace {

constexpr const char* kRemoved = "Veltrano was removed from this system";

// Whether this host runs from the installed application, and that application is gone: the
// package was removed (or purged) while the host kept running from the files it had opened.
bool removedWhileRunning(const std::filesystem::path& mainBundle) {
  if (mainBundle.lexically_normal() != std::filesystem::path(kSystemApplication)) return false;
  struct stat info {};
  return ::lstat((std::string(kSystemApplication) + "/Contents/Info.plist").c_str(), &info) != 0 && errno == ENOENT;
}

// polkit's agent, which asks nobody once the application is gone: there is nothing left to
// install, and the package's polkit actions went with it.
class InstalledApplicationAgent final : public security::AuthorizationAgent {
 public:
  InstalledApplicationAgent(std::filesystem::path mainBundle, std::shared_ptr<security::AuthorizationAgent> agent)
      : mainBundle_(std::move(mainBundle)), agent_(std::move(agent)) {}

  security::AuthorizationVerdict ask(const security::AuthorizationRequest& request) override {
    if (removedWhileRunning(mainBundle_)) {
      security::recordRefusalReason(std::string(kRemoved));
      return security::AuthorizationVerdict::Deny;
    }
    return agent_->ask(request);
  }

 private:
  const std::filesystem::path mainBundle_;
  const std::shared_ptr<security::AuthorizationAgent> agent_;
};

}  // namespace

std::string systemBusAddress() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe): before any thread
  return address != nullptr && *address != '\0' ? std::string(address) : std::string(kSystemBusSocket);
}

std::unique_ptr<Machine> makeSystemMachine(const std::filesystem::path& mainBundle, const std::string& busAddress) {
  constexpr uid_t kRoot = 0;
  auto machine = std::make_unique<Machine>("/", mainBundle, kRoot);
  machine->mapPath("/Library/PrivilegedHelperTools", kSystemHelperFolder);
  auto services = std::make_shared<xpc::DBusServices>(busAddress, kSystemServiceFolder, kRoot);
  machine->setTransport(services, services);
  machine->setAuthorizationAgent(std::make_shared<InstalledApplicationAgent>(
      mainBundle, std::make_shared<security::PolkitAuthorizationAgent>(busAddress)));
  machine->setHelperBlessing(std::make_shared<security::SystemHelperBlessing>(busAddress));
  machine->setRefusalAdvice(security::explainHelperRefusal);
  machine->setApplicationGone([mainBundle]() -> std::optional<std::string> {
    if (removedWhileRunning(mainBundle)) return std::string(kRemoved);
    return std::nullopt;
  });
  return machine;
}

}  // namespace platform::machine
