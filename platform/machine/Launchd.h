// The service manager of the simulated machine: it knows which program serves which service
// name and launches it on demand. Implemented by each XPC transport (in-process jobs, or
// activation files in a bus's service directory).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace platform::machine {

struct LaunchJob {
  std::string label;               // also the service name the job serves
  std::filesystem::path program;   // host path of the installed executable
  uid_t user = 0;                  // the user the job runs as
  std::vector<std::string> arguments;
};

class Launchd {
 public:
  virtual ~Launchd() = default;
  // Registers (or replaces) the job. On failure returns false and says why in `error`.
  [[nodiscard]] virtual bool submitJob(const LaunchJob& job, std::string& error) = 0;
  // Starts the registered job now, ahead of its first request, where this manager can; a job
  // that runs already stays as it is. Returns at once and reports nothing: the first request
  // starts the job in any case. Any thread.
  virtual void startJob(const std::string& /*label*/) {}
};

}  // namespace platform::machine
