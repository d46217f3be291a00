// Starts a machine bus launcher (veltrano-machine-bus) for the end-to-end tests and benchmarks.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

// Forks `tool --die-with-parent <root>`, its standard error going to <root>/bus.log, and reads
// the bus address from its first line of output into `address` (left empty when the bus did not
// start). Returns the launcher's pid, or -1 when it could not be started.
inline pid_t startMachineBus(const std::string& tool, const std::filesystem::path& root, std::string& address) {
  address.clear();
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t launcher = ::fork();
  if (launcher == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    if (std::freopen((root / "bus.log").c_str(), "a", stderr) == nullptr) std::_Exit(126);
    ::execl(tool.c_str(), tool.c_str(), "--die-with-parent", root.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(out[1]);
  char c = 0;
  while (launcher > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  ::close(out[0]);
  return launcher;
}
