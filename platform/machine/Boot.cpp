// Machine::boot: which machine this process runs on.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/machine/Machine.h"
#include "platform/machine/SystemMachine.h"
#include "platform/security/TerminalAgent.h"
#include "platform/xpc/DBus.h"

namespace platform::machine {

std::unique_ptr<Machine> Machine::boot(const std::filesystem::path& mainBundle, std::string& why) {
  // An empty value counts as unset and gives the private machine.
  const char* kind = std::getenv("VELTRANO_MACHINE");  // NOLINT(concurrency-mt-unsafe): before any thread
  const std::string chosen = kind != nullptr && *kind != '\0' ? kind : "private";
  // The system machine takes nothing else from the environment; its bus address comes from
  // systemBusAddress().
  if (chosen == "system") return makeSystemMachine(mainBundle, systemBusAddress());
  if (chosen != "private") {
    why = "Unknown machine kind \"" + chosen + "\" in VELTRANO_MACHINE (private or system).";
    return nullptr;
  }
  const char* root = std::getenv("VELTRANO_MACHINE_ROOT");  // NOLINT(concurrency-mt-unsafe): before any thread
  const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe): before any thread
  struct stat rootInfo {};
  // The root folder must exist, because its owner's uid becomes the privileged uid of the machine
  // and of the bus services: whoever owns that folder plays root.
  if (root == nullptr || bus == nullptr || ::stat(root, &rootInfo) != 0) {
    why = "No machine to run on: set VELTRANO_MACHINE_ROOT and DBUS_SYSTEM_BUS_ADDRESS (scripts/run does).";
    return nullptr;
  }
  auto machine = std::make_unique<Machine>(root, mainBundle, rootInfo.st_uid);
  auto services =
      std::make_shared<xpc::DBusServices>(bus, std::filesystem::path(root) / "dbus" / "services", rootInfo.st_uid);
  machine->setTransport(services, services);
  machine->setAuthorizationAgent(std::make_shared<security::TerminalAuthorizationAgent>());
  return machine;
}

}  // namespace platform::machine
