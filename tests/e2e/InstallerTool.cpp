// An installation of the helper on a private machine, killed at one of its steps, as a crash
// there would end it. A program of its own, so that the installation starts in a fresh process of
// one thread, whatever threads the test that runs it has.
//
//   veltrano-e2e-installer <machine root> <bus address> <step> <file>
//       <step>: create, read, write, flush, rename or sync-folder; <file>: helper or activation.
//       Kills itself with SIGKILL when that step of that file begins. Exits with 1 when the
//       installation ended without reaching it, 2 on bad arguments.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "helperlink/HelperConstants.h"
#include "helperlink/HelperInstall.h"
#include "platform/foundation/FileManager.h"
#include "platform/machine/Machine.h"
#include "platform/security/AuthorizationAgent.h"
#include "platform/xpc/DBus.h"

namespace fs = std::filesystem;
using platform::foundation::FileStep;

namespace {
bool parseStep(const std::string& name, FileStep& step) {
  const std::pair<const char*, FileStep> steps[] = {
      {"create", FileStep::Create}, {"read", FileStep::Read},     {"write", FileStep::Write},
      {"flush", FileStep::Flush},   {"rename", FileStep::Rename}, {"sync-folder", FileStep::SyncFolder},
  };
  for (const auto& [spelling, value] : steps) {
    if (name == spelling) {
      step = value;
      return true;
    }
  }
  return false;
}
}  // namespace

int main(int argc, char** argv) {
  FileStep step = FileStep::Create;
  const std::string file = argc == 5 ? argv[4] : "";
  if (argc != 5 || !parseStep(argv[3], step) || (file != "helper" && file != "activation")) {
    std::fprintf(stderr, "usage: %s <machine root> <bus address> <step> helper|activation\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  platform::machine::Machine machine(root, VELTRANO_BUNDLE_DIR, ::getuid());
  auto services = std::make_shared<platform::xpc::DBusServices>(argv[2], root / "dbus" / "services", ::getuid());
  machine.setTransport(services, services);
  machine.setAuthorizationAgent(std::make_shared<platform::security::ProgrammedAuthorizationAgent>());
  platform::machine::Machine::Scope scope(machine);

  const fs::path killAt = file == "helper" ? machine.resolve(kHelperInstallPath)
                                           : root / "dbus" / "services" / (std::string(kHelperLabel) + ".service");
  platform::foundation::setFileFaultProbe([&](FileStep at, const fs::path& target) {
    if (at == step && target == killAt) ::raise(SIGKILL);
    return 0;
  });
  try {
    installHelper();
  } catch (...) {
  }
  return 1;
}
