#include "platform/machine/SystemMachine.h"

#include <cstdlib>

#include "platform/security/PolkitAgent.h"
#include "platform/security/SystemBlessing.h"
#include "platform/xpc/DBus.h"

namespace platform::machine {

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
  machine->setAuthorizationAgent(std::make_shared<security::PolkitAuthorizationAgent>(busAddress));
  machine->setHelperBlessing(std::make_shared<security::SystemHelperBlessing>(busAddress));
  machine->setRefusalAdvice(security::explainHelperRefusal);
  return machine;
}

}  // namespace platform::machine
