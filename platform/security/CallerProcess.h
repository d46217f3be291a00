// The process behind a request that reached a root service over the bus, pinned so that a
// decision about it cannot be spent by another process.
//
// The bus reports a connection's uid reliably, but its pid only as it was when the connection
// was made: that process may have exited and its pid gone to another one since. So the process
// is found another way, in order of strength:
// - madeBy(): the request carries one end of a socket pair that the sender made for it; the
//   kernel names the pair's maker with a pidfd (SO_PEERPIDFD, Linux 6.5 and later), which
//   stays with that process even after its pid is reused. Nobody else can make such a socket
//   in the sender's name, and nothing can take one out of another process.
// - pin(), on older kernels: a pidfd opened for the pid the bus gives, and holds(): the kernel's
//   word (kcmp) that the process now at that pid holds the very open file that came with the
//   request. Weaker: a process can be made to hold a descriptor that others send it.
// Either way the pidfd keeps the process from being swapped for another one unnoticed (alive()
// says whether it is still the same), and its start time goes to the authority, which keeps
// authorizations per pid and start time. Needs root (or the right to trace the process). Any
// thread; one object per request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/foundation/TrustedPath.h"

namespace platform::security {

// The real and effective uid of the process now at `pid`, from /proc; nothing when they cannot
// be read. Only meaningful while a pidfd shows that process has not exited.
std::optional<std::pair<uid_t, uid_t>> processUids(pid_t pid);

class CallerProcess {
 public:
  // The process now at `pid`, if it runs as `uid` (real and effective); the reason otherwise.
  static std::optional<CallerProcess> pin(pid_t pid, uid_t uid, std::string& why);
  // The process that made the socket pair whose end is `socket`, if it runs as `uid`. Sets
  // `unsupported` (and returns nothing) where the kernel cannot name a socket's maker.
  static std::optional<CallerProcess> madeBy(int socket, uid_t uid, bool& unsupported, std::string& why);
  // The process of `pidfd` (a handle the bus gave for a connection's process), if it runs as `uid`.
  static std::optional<CallerProcess> held(foundation::FileDescriptor pidfd, uid_t uid, std::string& why);
  // Whether this kernel names the maker of a socket pair (SO_PEERPIDFD), so that madeBy() can
  // work at all. Asked of the kernel once.
  static bool makersKnown();

  // True when the process has `fd`'s open file among its descriptors.
  [[nodiscard]] bool holds(int fd) const;
  // True while the pinned process has not exited.
  [[nodiscard]] bool alive() const;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] uid_t uid() const { return uid_; }
  [[nodiscard]] uint64_t startTime() const { return startTime_; }

 private:
  static std::optional<CallerProcess> adopt(foundation::FileDescriptor pidfd, pid_t pid, uid_t uid, std::string& why);
  CallerProcess(pid_t pid, uid_t uid, uint64_t startTime, foundation::FileDescriptor pidfd)
      : pid_(pid), uid_(uid), startTime_(startTime), pidfd_(std::move(pidfd)) {}

  pid_t pid_;
  uid_t uid_;
  uint64_t startTime_;
  foundation::FileDescriptor pidfd_;
};

}  // namespace platform::security
