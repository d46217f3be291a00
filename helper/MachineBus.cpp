// Starts the bus of a private machine and stays in front of it.
//
//   veltrano-machine-bus [--die-with-parent] <machine-root>
//
// Writes <root>/dbus/bus.conf (a bus whose service directory is <root>/dbus/services and whose
// policy lets the helper own its name), runs dbus-daemon --nofork under it, prints the bus
// address on its first line of standard output, and writes it to <root>/dbus/address and its own
// pid to <root>/dbus/launcher.pid. Services that the bus activates inherit
//   VELTRANO_CORE_RECORD=<root>/core-record.log   VELTRANO_HELPER_KNOBS=<root>/helper-knobs
// It reaps every process of the machine, and on SIGTERM or SIGINT stops the bus and every helper
// it launched, then exits. With --die-with-parent it also does so when its parent process dies
// (tests use it, so that a crashed test leaves no bus behind).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {
bool writeFile(const fs::path& file, const std::string& text) {
  fs::path temporary = file;
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(temporary, file, ec);
  return !ec;
}

std::string busConfig(const fs::path& dbus) {
  std::string socket = (dbus / "bus.socket").string();
  std::string listen = socket.size() < 100 ? "unix:path=" + socket : "unix:tmpdir=/tmp";
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>" + listen + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <servicedir>" + (dbus / "services").string() + "</servicedir>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\"/>\n"
         "    <allow receive_sender=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// dbus-daemon, run as root, tries to raise its open-file limit to 65536 and warns on every start
// where the hard limit is lower (a container). The relay copies its standard error to ours and
// says that once, plainly.
void relayDaemonErrors(int from) {
  FILE* in = ::fdopen(from, "r");
  if (in == nullptr) return;
  char* line = nullptr;
  size_t size = 0;
  while (::getline(&line, &size, in) > 0) {
    if (std::strstr(line, "Failed to set fd limit") != nullptr) {
      std::fputs("machine-bus: the bus keeps this system's open-file limit (it cannot raise it to 65536 here); "
                 "a private machine needs far fewer\n",
                 stderr);
    } else {
      std::fputs(line, stderr);
    }
    std::fflush(stderr);
  }
  std::free(line);
  std::fclose(in);
}

void reapAll() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}
}  // namespace

int main(int argc, char** argv) {
  bool dieWithParent = argc == 3 && std::strcmp(argv[1], "--die-with-parent") == 0;
  if (argc != 2 && !dieWithParent) {
    std::fprintf(stderr, "usage: %s [--die-with-parent] <machine-root>\n", argv[0]);
    return 2;
  }
  fs::path root = fs::absolute(argv[argc - 1]);
  fs::path dbus = root / "dbus";
  std::error_code ec;
  fs::create_directories(dbus / "services", ec);
  if (ec || !writeFile(dbus / "bus.conf", busConfig(dbus))) {
    std::fprintf(stderr, "machine-bus: cannot prepare %s\n", dbus.c_str());
    return 1;
  }
  ::setenv("VELTRANO_CORE_RECORD", (root / "core-record.log").c_str(), 1);
  ::setenv("VELTRANO_HELPER_KNOBS", (root / "helper-knobs").c_str(), 1);

  // Our own process group, so that stopping reaches every helper; and the reaper of orphans.
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  if (dieWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return 1;  // the parent is already gone
  }

  int pipeFds[2];
  int errorFds[2];
  if (::pipe(pipeFds) != 0 || ::pipe2(errorFds, O_CLOEXEC) != 0) return 1;
  pid_t daemon = ::fork();
  if (daemon == 0) {
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    ::close(pipeFds[0]);
    ::dup2(errorFds[1], STDERR_FILENO);
    std::string config = "--config-file=" + (dbus / "bus.conf").string();
    std::string printAddress = "--print-address=" + std::to_string(pipeFds[1]);
    ::execlp("dbus-daemon", "dbus-daemon", "--nofork", config.c_str(), printAddress.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "machine-bus: cannot run dbus-daemon: %s\n", std::strerror(errno));
    std::_Exit(127);
  }
  ::close(pipeFds[1]);
  ::close(errorFds[1]);
  std::thread(relayDaemonErrors, errorFds[0]).detach();
  std::string address;
  char c = 0;
  while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  ::close(pipeFds[0]);
  if (address.empty()) {
    std::fputs("machine-bus: dbus-daemon gave no address\n", stderr);
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    return 1;
  }
  writeFile(dbus / "address", address + "\n");
  writeFile(dbus / "launcher.pid", std::to_string(::getpid()) + "\n");
  std::printf("%s\n", address.c_str());
  std::fflush(stdout);
  ::fclose(stdout);

  for (;;) {
    int signal = 0;
    sigwait(&signals, &signal);
    if (signal == SIGCHLD) {
      int status = 0;
      pid_t pid;
      bool daemonGone = false;
      while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == daemon) daemonGone = true;
      }
      if (daemonGone) break;
      continue;
    }
    break;  // SIGTERM or SIGINT
  }
  // Stop the bus and every helper of this machine, then reap them.
  ::kill(-::getpgrp(), SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid < 0 && errno == ECHILD) break;
    if (pid > 0) continue;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-::getpgrp(), SIGKILL);
      reapAll();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fs::remove(dbus / "launcher.pid", ec);
  fs::remove(dbus / "address", ec);
  return 0;
}
