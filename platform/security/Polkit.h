// The polkit authority on the system bus (org.freedesktop.PolicyKit1): whether a subject may
// perform an action. Synchronous; blocks the calling thread, for as long as an authentication
// agent keeps its dialog open when interaction is allowed.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <string>

namespace platform::security::polkit {

// The action that installing the privileged helper needs (administrator authentication, kept
// briefly), and the file that declares it.
inline constexpr const char* kBlessHelperAction = "com.veltrano.app.helper.bless";
inline constexpr const char* kActionsFile = "/usr/share/polkit-1/actions/com.veltrano.app.helper.policy";
// The action that using the installed helper needs (a user of an active local session).
inline constexpr const char* kHelperControlAction = "com.veltrano.app.helper.control";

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

// The authority's answer to a question asked without interaction: NotAuthorized with
// `challenge` when the subject could be authorized by authenticating.
struct Verdict {
  Answer answer = Answer::Failed;
  bool challenge = false;
  std::string why;        // when Failed
  std::string errorName;  // when Failed by an error: its name (the bus's LimitsExceeded, NoReply, ...)
};

// The same as checkAuthorization, with the challenge: after an interactive question, NotAuthorized
// with `challenge` means that no agent could ask for the authentication; without it, that the
// rules refused or the authentication failed.
Verdict checkAuthorizationVerdict(sd_bus* bus, const Subject& subject, const std::string& action,
                                  bool allowInteraction);

// Asks the same without waiting and without interaction: `done` runs once, from the bus's own
// processing (sd_bus_process) on the bus's thread, when the authority has answered, failed, or
// not answered within the bus's default time-out (never, if the bus is closed first). Returns
// false, with the reason in `why`, when the question could not be sent; `done` never runs then.
bool checkAuthorizationAsync(sd_bus* bus, const Subject& subject, const std::string& action,
                             std::function<void(const Verdict&)> done, std::string& why);

}  // namespace platform::security::polkit
