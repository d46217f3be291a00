// The process behind a request that reached a root service over the bus, pinned so that a
// decision about it cannot be spent by another process.
//
// The bus reports a connection's uid reliably, but its pid only as it was when the connection
// was made: that process may have exited and its pid gone to another one since. So a pid is
// only trusted together with proof that the process now at that pid is the sender:
// - pin() opens a pidfd for the pid, so that the process it names cannot be swapped for another
//   one unnoticed (alive() says whether it is still the same), and reads its start time for the
//   authority, which keeps authorizations per pid and start time;
// - holds() asks the kernel (kcmp) whether that process holds the very open file that came with
//   the request. A descriptor passed on the bus is the sender's own open file: another process
//   has it only if the sender gave it away.
// Needs root (or the right to trace the process). Any thread; one object per request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/TrustedPath.h"

namespace platform::security {

class CallerProcess {
 public:
  // The process now at `pid`, if it runs as `uid` (real and effective); the reason otherwise.
  static std::optional<CallerProcess> pin(pid_t pid, uid_t uid, std::string& why);

  // True when the process has `fd`'s open file among its descriptors.
  [[nodiscard]] bool holds(int fd) const;
  // True while the pinned process has not exited.
  [[nodiscard]] bool alive() const;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] uid_t uid() const { return uid_; }
  [[nodiscard]] uint64_t startTime() const { return startTime_; }

 private:
  CallerProcess(pid_t pid, uid_t uid, uint64_t startTime, foundation::FileDescriptor pidfd)
      : pid_(pid), uid_(uid), startTime_(startTime), pidfd_(std::move(pidfd)) {}

  pid_t pid_;
  uid_t uid_;
  uint64_t startTime_;
  foundation::FileDescriptor pidfd_;
};

}  // namespace platform::security
