// The polkit authority on the system bus (org.freedesktop.PolicyKit1): whether a subject may
// perform an action. Synchronous; blocks the calling thread, for as long as an authentication
// agent keeps its dialog open when interaction is allowed.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

namespace platform::security::polkit {

// The action that installing the privileged helper needs (administrator authentication, kept
// briefly), and the file that declares it.
inline constexpr const char* kBlessHelperAction = "com.veltrano.app.helper.bless";

enum class Answer {
  Authorized,
  NotAuthorized,  // refused, or authentication needed and impossible or failed
  Cancelled,      // the agent's dialog was dismissed
  Failed,         // no authority, or it gave no answer
};

struct Subject {
  // A process, named by pid, start time and uid; or a connection on the system bus.
  static Subject process(pid_t pid, uint64_t startTime, uid_t uid);
  static Subject busName(std::string uniqueName);
  // The calling process.
  static Subject self();

  std::string kind;
  pid_t pid = 0;
  uint64_t startTime = 0;
  uid_t uid = 0;
  std::string name;
};

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat); 0 when
// it cannot be read.
uint64_t processStartTime(pid_t pid);

// What the outcome of a CheckAuthorization call means: its reply `reply` (read from where it
// stands) when the call returned (`callResult` >= 0), its `error` otherwise. Says why in `why`
// when the answer is Failed. Needs no bus, so that every answer polkit gives is checked alone.
Answer answerOf(int callResult, sd_bus_message* reply, const sd_bus_error& error, std::string* why = nullptr);

// Asks the authority on `bus`; says why in `why` when the answer is Failed.
Answer checkAuthorization(sd_bus* bus, const Subject& subject, const std::string& action, bool allowInteraction,
                          std::string* why = nullptr);

}  // namespace platform::security::polkit
