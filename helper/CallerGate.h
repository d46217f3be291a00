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
// is not (pids are reused). So under the polkit rule each connection proves, once and before its
// first call, which process it belongs to (prove(): one end of a socket pair that its process
// made, whose maker the kernel names with a pidfd, a handle that never moves to another process).
// Its calls are judged by that process: its uids must be the connection's, its pid and start
// time go into polkit's question, the answer counts only if it has not exited by then, and an
// allowed connection stays allowed only while that process lives. A connection without a proof
// gets the one refusal for every unidentified caller. Only on kernels that cannot name a socket
// pair's maker (no SO_PEERPIDFD, before Linux 6.5) is a connection without a proof judged as
// before: by the pid the bus recorded, through a pidfd opened for it, which is weaker (that pid
// may have gone to another process of the same user since).
//
// No user can crowd out another: polkit's questions go through PolkitQuestions (at most
// kQuestionsPerUid out per uid, kMostQuestions in all, the uids waiting take turns; a uid with
// kMostWaitingChecksPerUid connections waiting is told it is busy). A refusal is remembered for
// kRefusalKept, for the connection and for the process it was about, so that repeating a call,
// or calling again from another connection of the same process, costs no question; it is not
// remembered for the whole uid, which would let a process of the user outside the active session
// have the user's own host refused. A question that polkit never answered is not a refusal: its
// calls get "polkit could not be asked", nothing is remembered, and the next call asks again.
//
// While a connection's check is out, its later messages wait behind it and are served in their
// order; other connections go on. A refused message that expects a reply gets the refusal;
// a one-way message (exitHelper) from a refused caller does nothing.
//
// One thread: the helper's bus loop, where the authority's answers and the queue's tasks come too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include <systemd/sd-bus.h>

#include "helper/PolkitQuestions.h"
#include "platform/dispatch/Queue.h"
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

// The bus's answer to GetConnectionCredentials, read from where `reply` stands; nothing when it
// names no uid (never root by default) or is not understood.
std::optional<BusCredentials> credentialsFrom(sd_bus_message* reply);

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
  // Whether it holds `fd`'s open file among its descriptors (and has not exited).
  virtual bool holds(int fd) = 0;
};

// What the gates ask of the system.
class CallerAuthority {
 public:
  virtual ~CallerAuthority() = default;
  // Asks the bus about the connection `sender`: `done` runs once, later (never inside the call),
  // with its word, or nothing when the connection is not (or no longer) on the bus. Without
  // waiting: a service that waited for the bus would meanwhile read, and have to hold, every
  // message queued for it, however many a flood has queued.
  virtual void lookUp(const std::string& sender,
                      platform::UniqueFunction<void(std::optional<BusCredentials>)> done) = 0;
  // A handle on the process the credentials name (the bus's handle, else its recorded pid);
  // nullptr when it is gone.
  virtual std::unique_ptr<ProcessHandle> openProcess(BusCredentials& credentials, std::string& why) = 0;
  // The process that made the socket pair whose end is `socket`, if it runs as `uid` (without a
  // uid: as the uid the socket was made with); nullptr otherwise, with `unsupported` set when the
  // kernel cannot name a socket's maker at all.
  virtual std::unique_ptr<ProcessHandle> makerOf(int socket, std::optional<uid_t> uid, bool& unsupported,
                                                 std::string& why) = 0;
  // Whether the kernel names socket pairs' makers, so that a caller can prove its process.
  virtual bool proofsPossible() = 0;
  // Asks polkit, without interaction, whether `subject` may perform `action`. As PolkitQuestions::Ask.
  virtual bool checkAuthorization(const platform::security::polkit::Subject& subject, const std::string& action,
                                  std::function<void(const platform::security::polkit::Verdict&)> answered,
                                  std::string& why) = 0;
};

// An error answer: the D-Bus error's name and what the caller is told.
struct Refusal {
  const char* name;
  std::string why;
};

// One method call to the helper, as the gate takes it.
struct IncomingCall {
  std::string sender;  // the connection's unique name
  bool expectsReply = false;
  // Runs the call for its connection's uid, as the bus gave it.
  platform::UniqueFunction<void(uid_t uid)> serve;
  // Answers the call with an error; never run for a one-way call.
  platform::UniqueFunction<void(const Refusal& refusal)> refuse;
};

class CallerGate {
 public:
  enum class Rule { AuthorizedUids, Polkit };

  // Where a refusal's reason goes, one line each (the helper's standard error by default).
  using Log = std::function<void(const std::string& line)>;

  // `authorizedUids`: the uid rule's users besides root. The authority and the queue outlive
  // the gate; the queue runs on the gate's thread.
  CallerGate(Rule rule, std::set<uid_t> authorizedUids, CallerAuthority& authority, platform::dispatch::Queue& queue,
             Log log = nullptr);
  CallerGate(const CallerGate&) = delete;
  CallerGate& operator=(const CallerGate&) = delete;

  // Serves, refuses or queues the call, as its connection's verdict says.
  void receive(IncomingCall call);

  // The connection `sender` proves its process with `socket`, one end of a socket pair that
  // process made. Nothing on success; otherwise why the proof was not taken (for its reply).
  // Under the uid rule a proof is not needed, and is taken without a look. The process's uids
  // are compared with the connection's at its first call, when the bus has been asked.
  std::optional<std::string> prove(const std::string& sender, int socket);

  // The connection `sender` has left the bus: what was kept for it goes (a check under way is
  // dropped with its calls, which nobody is left to answer).
  void forget(const std::string& sender);

  // The most calls of one connection that wait for its check; later ones are refused. Above
  // what a host's link keeps waiting for replies at once (96), so that a host's calls are never
  // refused for it.
  static constexpr size_t kMostWaiting = 256;
  // The most connections remembered; past it, those without a check under way are forgotten.
  static constexpr size_t kMostCallers = 4096;
  // Polkit's questions in flight: per uid, and in all (below the bus's 128 per connection).
  static constexpr size_t kQuestionsPerUid = 4;
  static constexpr size_t kMostQuestions = 64;
  // Connections of one uid that may wait for a question beyond those out; the next are busy.
  static constexpr size_t kMostWaitingChecksPerUid = 64;
  // How long a refusal is remembered.
  static constexpr std::chrono::seconds kRefusalKept{5};
  // Questions that never reached polkit are sent again this many times, 100 ms apart and more.
  static constexpr int kRetries = 2;
  static constexpr std::chrono::milliseconds kRetryDelay{100};

 private:
  enum class State { New, Checking, Allowed, Refused };
  struct Caller {
    State state = State::New;
    std::optional<uid_t> uid;
    std::shared_ptr<ProcessHandle> proof;    // the process the connection proved
    std::shared_ptr<ProcessHandle> judged;   // an allowed connection's process: it must live on
    std::optional<Refusal> refusal;          // a refused connection's, until refusedUntil
    platform::dispatch::TimePoint refusedUntil{};
    std::deque<IncomingCall> waiting;
  };
  // What becomes of a connection's calls.
  struct Outcome {
    enum Kind { Allowed, Refused, Unanswered, Pending } kind = Pending;
    Refusal refusal{nullptr, {}};
    std::string log;          // the log's detail, for all but Allowed
    bool remembered = false;  // a refusal kept for kRefusalKept
  };
  using ProcessKey = std::tuple<uid_t, pid_t, uint64_t>;  // uid, pid, start time

  Caller& callerFor(const std::string& sender);
  // Starts the check of a connection whose calls now wait: asks the bus about it if need be.
  void check(const std::string& sender, Caller& caller);
  Outcome decide(const std::string& sender, Caller& caller, std::optional<BusCredentials> credentials);
  void concluded(const std::string& sender, const platform::security::polkit::Verdict& verdict,
                 const std::shared_ptr<ProcessHandle>& process, ProcessKey key);
  void settle(const std::string& sender, const Outcome& outcome);
  void deliver(IncomingCall& call, const Outcome& outcome, uid_t uid);
  void rememberRefusal(const ProcessKey& key, const Outcome& outcome);

  const Rule rule_;
  const std::set<uid_t> authorizedUids_;
  CallerAuthority& authority_;
  platform::dispatch::Queue& queue_;
  Log log_;
  PolkitQuestions questions_;
  std::map<std::string, Caller> callers_;
  // Refusals polkit gave about processes, until when they stand, with their outcome.
  std::map<ProcessKey, std::pair<platform::dispatch::TimePoint, Outcome>> refusedProcesses_;
};

// The authority of this system: the bus's GetConnectionCredentials, pidfds and /proc
// (CallerProcess), and polkit on the same bus.
class BusCallerAuthority final : public CallerAuthority {
 public:
  // `queue` runs on the bus's thread: a look-up that could not be sent is answered there.
  BusCallerAuthority(sd_bus* bus, platform::dispatch::Queue& queue) : bus_(bus), queue_(queue) {}
  void lookUp(const std::string& sender, platform::UniqueFunction<void(std::optional<BusCredentials>)> done) override;
  std::unique_ptr<ProcessHandle> openProcess(BusCredentials& credentials, std::string& why) override;
  std::unique_ptr<ProcessHandle> makerOf(int socket, std::optional<uid_t> uid, bool& unsupported,
                                         std::string& why) override;
  bool proofsPossible() override;
  bool checkAuthorization(const platform::security::polkit::Subject& subject, const std::string& action,
                          std::function<void(const platform::security::polkit::Verdict&)> answered,
                          std::string& why) override;

 private:
  sd_bus* bus_;
  platform::dispatch::Queue& queue_;
};

}  // namespace helper
