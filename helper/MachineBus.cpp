// Starts the bus of a private machine and stays in front of it.
//
//   veltrano-machine-bus [--die-with-parent] <machine-root>
//
// Writes <root>/dbus/bus.conf (a bus whose service directory is <root>/dbus/services and whose
// policy lets only this launcher's user, the machine's privileged user, own or queue for the
// helper's name, and nobody own any other name), runs dbus-daemon --nofork under it in a process
// group of its own, prints the bus address on its first line of standard output, and writes it
// to <root>/dbus/address and its own pid to <root>/dbus/launcher.pid. Services that the bus
// activates inherit
//   VELTRANO_CORE_RECORD=<root>/core-record.log   VELTRANO_HELPER_KNOBS=<root>/helper-knobs
// It reaps every process of the machine, and on SIGTERM or SIGINT stops the bus and every helper
// it launched (SIGTERM, then after 3 seconds SIGKILL to whatever is left, never to itself),
// removes its pid and address files, then exits.
//
// dbus-daemon running as root raises its open-file limit to 65536; where root lacks
// CAP_SYS_RESOURCE (a container) that fails with a warning although the limit it has is ample for
// one machine. The launcher raises the limit itself where it can, and otherwise replaces that one
// line of the bus's log with a note saying so. With --die-with-parent it also does so when its parent process dies
// (tests use it, so that a crashed test leaves no bus behind).
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "helperlink/HelperConstants.h"
#include "platform/foundation/SystemError.h"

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

std::string busConfig(const fs::path& dbus, uid_t privilegedUid) {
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
         "    <deny own=\"*\"/>\n"
         "    <allow send_destination=\"*\"/>\n"
         "    <allow receive_sender=\"*\"/>\n"
         "  </policy>\n"
         "  <policy user=\"" + std::to_string(privilegedUid) + "\">\n"
         "    <allow own=\"" + kHelperMachServiceName + "\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

constexpr rlim_t kBusFileLimit = 65536;  // what dbus-daemon asks for when it runs as root
constexpr const char* kFileLimitWarning = "Failed to set fd limit";

// Gives the bus the open-file limit it would raise itself; false when that is not allowed here.
bool raiseFileLimitForTheBus() {
  if (::getuid() != 0) return true;  // dbus-daemon leaves the limit alone then
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kBusFileLimit) return true;
  rlimit raised = limit;
  raised.rlim_cur = kBusFileLimit;
  if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < kBusFileLimit) raised.rlim_max = kBusFileLimit;
  return ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

// Copies the bus's log lines from `fd` to standard error until every writer is gone, with the
// fd-limit warning replaced by a note.
void forwardBusLog(int fd) {
  FILE* in = ::fdopen(fd, "r");
  if (in == nullptr) return;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = ::getline(&line, &capacity, in)) > 0) {
    if (std::strstr(line, kFileLimitWarning) != nullptr) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      std::fprintf(stderr,
                   "machine-bus: the bus keeps the open-file limit of %llu (raising it to %llu needs "
                   "CAP_SYS_RESOURCE, which root lacks here); that is ample for one machine\n",
                   static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(kBusFileLimit));
    } else {
      std::fwrite(line, 1, static_cast<size_t>(length), stderr);
    }
    std::fflush(stderr);
  }
  std::free(line);
  std::fclose(in);
}

// The launcher's own children (the bus, and every orphan of the machine it has taken in).
std::set<pid_t> ownChildren() {
  std::set<pid_t> children;
  std::string tasks = "/proc/" + std::to_string(::getpid()) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return children;
  while (dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): this handle is read by one thread
    if (entry->d_name[0] == '.') continue;
    std::ifstream file(tasks + "/" + entry->d_name + "/children");
    pid_t pid = 0;
    while (file >> pid) children.insert(pid);
  }
  ::closedir(dir);
  return children;
}

// Sends `signal` to every process of the machine: the bus's process group, and any child that
// has left it. Never to the launcher itself.
void signalMachine(pid_t busGroup, int signal) {
  ::kill(-busGroup, signal);
  for (pid_t child : ownChildren()) ::kill(child, signal);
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
  if (ec || !writeFile(dbus / "bus.conf", busConfig(dbus, ::getuid()))) {
    std::fprintf(stderr, "machine-bus: cannot prepare %s\n", dbus.c_str());
    return 1;
  }
  // Set before the launcher starts any thread.
  ::setenv("VELTRANO_CORE_RECORD", (root / "core-record.log").c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  ::setenv("VELTRANO_HELPER_KNOBS", (root / "helper-knobs").c_str(), 1);     // NOLINT(concurrency-mt-unsafe)

  // Out of the caller's process group (a terminal's ^C is for the host), and the reaper of the
  // machine's orphans.
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const bool limitRaised = raiseFileLimitForTheBus();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (dieWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return 1;  // the parent is already gone
  }

  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return 1;
  int logFds[2] = {-1, -1};
  if (!limitRaised && ::pipe(logFds) != 0) return 1;
  pid_t daemon = ::fork();
  if (daemon == 0) {
    // The bus and every helper it launches form one process group, which stopping signals.
    ::setpgid(0, 0);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    ::close(pipeFds[0]);
    if (logFds[1] >= 0) {
      ::dup2(logFds[1], STDERR_FILENO);
      ::close(logFds[0]);
      ::close(logFds[1]);
    }
    std::string config = "--config-file=" + (dbus / "bus.conf").string();
    std::string printAddress = "--print-address=" + std::to_string(pipeFds[1]);
    ::execlp("dbus-daemon", "dbus-daemon", "--nofork", config.c_str(), printAddress.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "machine-bus: cannot run dbus-daemon: %s\n", platform::foundation::systemErrorText(errno).c_str());
    std::_Exit(127);
  }
  ::setpgid(daemon, daemon);  // as the child does, whichever runs first
  ::close(pipeFds[1]);
  if (logFds[0] >= 0) {
    ::close(logFds[1]);
    std::thread(forwardBusLog, logFds[0]).detach();
  }
  std::string address;
  char c = 0;
  while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  ::close(pipeFds[0]);
  // Without its guid the address names the socket alone, so that it stays right for a bus
  // restarted on the same machine.
  if (auto guid = address.find(",guid="); guid != std::string::npos) address.erase(guid);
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
  signalMachine(daemon, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool killed = false;
  for (;;) {
    pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid < 0 && errno == ECHILD) break;
    if (pid > 0) continue;
    if (std::chrono::steady_clock::now() > deadline) {
      if (killed) break;  // what SIGKILL has not ended in 3 seconds is beyond our reach
      signalMachine(daemon, SIGKILL);
      killed = true;
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fs::remove(dbus / "launcher.pid", ec);
  fs::remove(dbus / "address", ec);
  return 0;
}
