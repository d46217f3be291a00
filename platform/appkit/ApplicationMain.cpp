// NSApplicationMain: the process's entry into the run loop, on the machine booted from the
// environment (Machine::boot): by default a private machine,
//   VELTRANO_MACHINE_ROOT    the machine's root folder (system paths live under it); its
//                            owner is the machine's privileged user
//   DBUS_SYSTEM_BUS_ADDRESS  the machine's bus (services, activation, launchd)
// or, with VELTRANO_MACHINE=system, this Linux system (SystemMachine.h).
// The main bundle is the .app folder around the running executable (Contents/MacOS/<name>).
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "platform/appkit/AppKit.h"
#include "platform/dispatch/RunLoopQueue.h"
#include "platform/machine/Machine.h"

namespace platform::appkit {
namespace fs = std::filesystem;

namespace {
std::optional<fs::path> mainBundleOfExecutable() {
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path macos = executable.parent_path();
  fs::path contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  return contents.parent_path();
}

// The application's main queue and the scope that installs it: made once in NSApplicationMain,
// never destroyed.
alignas(dispatch::RunLoopQueue) unsigned char processQueueStorage[sizeof(dispatch::RunLoopQueue)];
alignas(dispatch::ScopedMainQueue) unsigned char processQueueScopeStorage[sizeof(dispatch::ScopedMainQueue)];
}  // namespace

int NSApplicationMain(int /*argc*/, char** /*argv*/) {
  // Before anything is read: no core dump, and no debugger of the same user, may see the
  // application's memory (the account token passes through it).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A closed standard output (a reader that went away) fails the write; the line is dropped and
  // the application goes on.
  std::signal(SIGPIPE, SIG_IGN);

  auto bundle = mainBundleOfExecutable();
  if (!bundle) {
    std::fputs("The application must run from its bundle (<Name>.app/Contents/MacOS/<executable>).\n", stderr);
    return 1;
  }
  std::string why;
  std::unique_ptr<machine::Machine> machine = machine::Machine::boot(*bundle, why);
  if (!machine) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  machine::Machine::Scope machineScope(*machine);

  // The main queue stays installed until the process ends: reply threads and the installer's
  // thread may still post to it after the run loop has stopped, and that work is dropped with
  // the process rather than finding no queue (or a destroyed one).
  // Both live in storage of the process that nothing ever destroys.
  auto& queue = *new (processQueueStorage) dispatch::RunLoopQueue;
  new (processQueueScopeStorage) dispatch::ScopedMainQueue(queue);
  int status = 0;
  {
    Application application;
    application.setTerminationHandler([&queue] { queue.stop(); });
    queue.async([&] {
      if (auto error = loadMainInterface(application, bundle->string())) {
        std::fprintf(stderr, "%s\n", error->c_str());
        status = 1;
        application.terminate();
        return;
      }
      application.delegate()->applicationDidFinishLaunching(application);
    });
    queue.run();
  }
  return status;
}

}  // namespace platform::appkit
