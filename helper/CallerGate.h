// Who may use the helper: the decision for each caller connection on the bus, and the order in
// which a connection's messages are served while its decision is being made.
//
// Two rules, chosen by the helper's activation:
// - the private machine's (--authorized-uid=N; the helper runs as that machine's user): root and
//   the given uids, by the uid the bus reports for the connection;
// - this system's (--authorize-with-polkit; the helper runs as root for every local user): root,
//   and every user whom polkit allows com.veltrano.app.helper.control, asked without
//   interaction for the process behind the connection.
//
// A connection's uid, from the bus, is an identity; the pid the bus recorded when it connected
// is not (pids are reused). So the polkit rule asks about that pid only through a handle that
// stays with one process (a pidfd): that process's uids must be the connection's, its start time
// goes into the question, and the answer counts only if the process has not exited by then, so
// that the process polkit judged is the one the handle holds. A positive verdict holds for the
// connection's life (a unique name is never given to another connection); a refusal is not kept.
//
// While a connection's check is out, its later messages wait behind it and are served in their
// order; other connections go on. A refused message that expects a reply gets the refusal;
// a one-way message (exitHelper) from a refused caller does nothing.
//
// One thread: the helper's bus loop, where the authority's answers come too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <systemd/sd-bus.h>

#include "platform/dispatch/UniqueFunction.h"
#include "platform/foundation/TrustedPath.h"
#include "platform/security/Polkit.h"

namespace helper {

// What the bus says of a connection.
struct BusCredentials {
  uid_t uid = 0;  // of the socket's peer: an identity
  pid_t pid = 0;  // recorded when it connected: only a hint
  // A handle on the connecting process, when the bus hands one out (ProcessFD).
  platform::foundation::FileDescriptor processHandle;
};

// One process, held by a handle that never moves to another process.
class ProcessHandle {
 public:
  struct Facts {
    uid_t realUid = 0;
    uid_t effectiveUid = 0;
    uint64_t startTime = 0;  // clock ticks since boot
  };
  virtual ~ProcessHandle() = default;
  [[nodiscard]] virtual pid_t pid() const = 0;
  // Its uids and start time, read while it had not exited; nothing when they cannot be had.
  virtual std::optional<Facts> facts() = 0;
  // Whether it has exited (its pid may then name another process).
  virtual bool exited() = 0;
};

// What the gate asks of the system.
class CallerAuthority {
 public:
  virtual ~CallerAuthority() = default;
  // The bus's word about the connection `sender`; nothing when it is not (or no longer) on the bus.
  virtual std::optional<BusCredentials> credentials(const std::string& sender) = 0;
  // A handle on the process the credentials name; nullptr when it is gone.
  virtual std::unique_ptr<ProcessHandle> openProcess(BusCredentials& credentials) = 0;
  // Asks polkit, without interaction, whether `subject` may use the helper; `done` runs once,
  // later, on the helper's thread (at once, with Failed, when the question cannot be asked).
  virtual void checkAuthorization(const platform::security::polkit::Subject& subject,
                                  std::function<void(const platform::security::polkit::Verdict&)> done) = 0;
};

// One method call to the helper, as the gate takes it.
struct IncomingCall {
  std::string sender;  // the connection's unique name
  bool expectsReply = false;
  platform::UniqueFunction<void()> serve;
  // Answers the call with an access-denied error saying `why`; never run for a one-way call.
  platform::UniqueFunction<void(const std::string& why)> refuse;
};

class CallerGate {
 public:
  enum class Rule { AuthorizedUids, Polkit };

  // Where a refusal's reason goes, one line each (the helper's standard error by default).
  using Log = std::function<void(const std::string& line)>;

  // `authorizedUids`: the uid rule's users besides root. The authority outlives the gate.
  CallerGate(Rule rule, std::set<uid_t> authorizedUids, CallerAuthority& authority, Log log = nullptr);
  CallerGate(const CallerGate&) = delete;
  CallerGate& operator=(const CallerGate&) = delete;

  // Serves, refuses or queues the call, as its connection's verdict says.
  void receive(IncomingCall call);

  // The most calls of one connection that wait for its check; later ones are refused.
  static constexpr size_t kMostWaiting = 1024;
  // The most connections remembered; past it, the verdicts kept are forgotten.
  static constexpr size_t kMostCallers = 4096;

 private:
  struct Caller {
    bool allowed = false;
    bool checking = false;
    std::deque<IncomingCall> waiting;
  };
  struct Decision {
    std::optional<bool> allowed;  // nothing: polkit is being asked
    std::string why;              // for a refusal: what the caller is told
    std::string log;              // for a refusal: the log's detail
  };

  Decision decide(const std::string& sender);
  void concluded(const std::string& sender, const platform::security::polkit::Verdict& verdict,
                 const std::shared_ptr<ProcessHandle>& process);
  void deliver(IncomingCall& call, bool allowed, const std::string& why, const std::string& log);

  const Rule rule_;
  const std::set<uid_t> authorizedUids_;
  CallerAuthority& authority_;
  Log log_;
  std::map<std::string, Caller> callers_;
};

// The authority of this system: the bus's GetConnectionCredentials, pidfds and /proc, and polkit
// on the same bus.
class BusCallerAuthority final : public CallerAuthority {
 public:
  explicit BusCallerAuthority(sd_bus* bus) : bus_(bus) {}
  std::optional<BusCredentials> credentials(const std::string& sender) override;
  std::unique_ptr<ProcessHandle> openProcess(BusCredentials& credentials) override;
  void checkAuthorization(const platform::security::polkit::Subject& subject,
                          std::function<void(const platform::security::polkit::Verdict&)> done) override;

 private:
  sd_bus* bus_;
};

}  // namespace helper
