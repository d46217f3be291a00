/*
 * Pins a caller process through a pidfd and checks that it runs as the connection's uid. pin opens
 * a pidfd from a pid, madeBy takes the peer's pidfd from a socket, and held takes a pidfd already
 * obtained. All three hand over to adopt. adopt reads the uids and start time from /proc and then
 * confirms through the pidfd that the process still lives, so those readings belong to it. holds
 * looks through the process's open descriptors for one that refers to a given file.
 */
#include "platform/security/CallerProcess.h"

#include <dirent.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/foundation/SystemError.h"
#include "platform/security/Polkit.h"

namespace platform::security {
namespace {

// The pid a pidfd names ("Pid:" of its fdinfo): -1 once the process has exited, 0 when it is
// outside this pid namespace.
pid_t pidOfPidfd(int pidfd) {
  // If the fdinfo file cannot be read or has no Pid line, the result is 0, which callers treat as
  // gone.
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("Pid:", 0) == 0) return static_cast<pid_t>(std::strtol(line.c_str() + 4, nullptr, 10));
  }
  return 0;
}

// Linux 6.5's SO_PEERPIDFD, which older headers lack.
constexpr int kPeerPidfd = 77;

}  // namespace

std::optional<std::pair<uid_t, uid_t>> processUids(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The Uid line lists the real, effective, saved and filesystem uids. Only the first two are
  // read. A missing file or line gives nullopt.
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0;
    unsigned long effective = 0;
    if (fields >> real >> effective) return std::make_pair(static_cast<uid_t>(real), static_cast<uid_t>(effective));
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<CallerProcess> CallerProcess::pin(pid_t pid, uid_t uid, std::string& why) {
  if (pid <= 0) {
    why = "the bus gave no process for the caller";
    return std::nullopt;
  }
  // pidfd_open returns -1 on failure, and the wrapper then reports invalid.
  foundation::FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    why = "process " + std::to_string(pid) + " is gone (" + foundation::systemErrorText(errno) + ")";
    return std::nullopt;
  }
  return adopt(std::move(pidfd), pid, uid, why);
}

std::optional<CallerProcess> CallerProcess::madeBy(int socket, uid_t uid, bool& unsupported, std::string& why) {
  unsupported = false;
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, kPeerPidfd, &pidfd, &size) != 0) {
    // Only ENOPROTOOPT, a kernel without the option, sets unsupported. That lets the caller tell
    // an old kernel apart from other failures.
    unsupported = errno == ENOPROTOOPT;
    why = "the request's socket names no maker (" + foundation::systemErrorText(errno) + ")";
    return std::nullopt;
  }
  // Wrapping the descriptor at once closes it on every return below.
  foundation::FileDescriptor maker(pidfd);
  const pid_t pid = pidOfPidfd(maker.fd);
  // Both -1 (exited) and 0 (outside this pid namespace) are refused.
  if (pid <= 0) {
    why = "the maker of the request's socket is gone";
    return std::nullopt;
  }
  return adopt(std::move(maker), pid, uid, why);
}

std::optional<CallerProcess> CallerProcess::held(foundation::FileDescriptor pidfd, uid_t uid, std::string& why) {
  const pid_t pid = pidOfPidfd(pidfd.fd);
  if (pid <= 0) {
    why = "the process of the bus's handle is gone";
    return std::nullopt;
  }
  return adopt(std::move(pidfd), pid, uid, why);
}

bool CallerProcess::makersKnown() {
  // The probe runs once, on the first call, and its answer is cached for the life of the process.
  static const bool known = [] {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return true;  // assume the stronger kernel
    int pidfd = -1;
    socklen_t size = sizeof pidfd;
    // A success, or any error other than ENOPROTOOPT, means the kernel knows the option.
    const bool named = ::getsockopt(ends[0], SOL_SOCKET, kPeerPidfd, &pidfd, &size) == 0 || errno != ENOPROTOOPT;
    if (pidfd >= 0) ::close(pidfd);
    ::close(ends[0]);
    ::close(ends[1]);
    return named;
  }();
  return known;
}

std::optional<CallerProcess> CallerProcess::adopt(foundation::FileDescriptor pidfd, pid_t pid, uid_t uid,
                                                  std::string& why) {
  auto uids = processUids(pid);
  const uint64_t startTime = polkit::processStartTime(pid);
  // The object is built before the checks because alive() polls its pidfd.
  CallerProcess process(pid, uid, startTime, std::move(pidfd));
  // Read after the pidfd was opened and confirmed alive after the reads: what was read belongs
  // to the process the pidfd names.
  if (!uids || startTime == 0 || !process.alive()) {
    why = "process " + std::to_string(pid) + " is gone";
    return std::nullopt;
  }
  // Real and effective uids must both equal the connection's uid. A process with real uid 1000 and
  // effective uid 0 on a connection of uid 1000 is refused.
  if (uids->first != uid || uids->second != uid) {
    why = "process " + std::to_string(pid) + " runs as uid " + std::to_string(uids->second) + ", the connection as " +
          std::to_string(uid);
    return std::nullopt;
  }
  return process;
}

bool CallerProcess::holds(int fd) const {
  const std::string folder = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* entries = ::opendir(folder.c_str());
  if (entries == nullptr) return false;
  bool found = false;
  const pid_t self = ::getpid();
  while (!found) {
    errno = 0;
    const dirent* entry = ::readdir(entries);  // NOLINT(concurrency-mt-unsafe): this stream is ours alone
    if (entry == nullptr) break;
    char* end = nullptr;
    const long theirs = std::strtol(entry->d_name, &end, 10);
    // Names that are not wholly a number, such as "." and "..", are skipped.
    if (end == entry->d_name || *end != '\0') continue;
    // kcmp returns 0 when both descriptors refer to the same open file description.
    found = ::syscall(SYS_kcmp, self, pid_, KCMP_FILE, fd, theirs) == 0;
  }
  ::closedir(entries);
  // Liveness is checked after the scan so that the listing read from /proc belongs to the pinned
  // process.
  return found && alive();
}

bool CallerProcess::alive() const {
  // A pidfd becomes readable when its process exits.
  pollfd watch{pidfd_.fd, POLLIN, 0};
  // With a zero timeout, 0 means the pidfd is not readable and the process still runs. A poll
  // error also counts as not alive.
  return ::poll(&watch, 1, 0) == 0;
}

}  // namespace platform::security
