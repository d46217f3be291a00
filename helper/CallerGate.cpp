#include "helper/CallerGate.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/foundation/ShownText.h"
#include "platform/security/CallerProcess.h"

namespace helper {
namespace polkit = platform::security::polkit;
using platform::foundation::FileDescriptor;
using platform::security::CallerProcess;

namespace {
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kBusy = "com.veltrano.app.helper.Error.Busy";
constexpr const char* kPolkitUnavailable = "com.veltrano.app.helper.Error.PolkitUnavailable";
constexpr const char* kRefusedUser = "this user may not use the VPN helper: ";
constexpr const char* kUnidentified = "the calling process could not be identified";

// A log line's detail from outside (a sender's name, polkit's words), shown as such text is, so
// that no text can end a line or forge another.
std::string oneLine(const std::string& text) { return platform::foundation::shownText(text); }

Refusal unidentified() { return {kAccessDenied, kRefusedUser + std::string(kUnidentified)}; }
}  // namespace

CallerGate::CallerGate(Rule rule, std::set<uid_t> authorizedUids, CallerAuthority& authority,
                       platform::dispatch::Queue& queue, Log log)
    : rule_(rule),
      authorizedUids_(std::move(authorizedUids)),
      authority_(authority),
      queue_(queue),
      log_(std::move(log)),
      questions_({kQuestionsPerUid, kMostWaitingChecksPerUid, kMostQuestions, kRetries, kRetryDelay}, queue,
                 [&authority](const polkit::Subject& subject, std::function<void(const polkit::Verdict&)> answered,
                              std::string& why) {
                   return authority.checkAuthorization(subject, polkit::kHelperControlAction, std::move(answered),
                                                       why);
                 }) {
  if (!log_) log_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

CallerGate::Caller& CallerGate::callerFor(const std::string& sender) {
  auto found = callers_.find(sender);
  if (found != callers_.end()) return found->second;
  if (callers_.size() >= kMostCallers) {
    // Only what is settled is forgotten (verdicts are asked again, proofs must be given again); a
    // check under way keeps its calls, which its answer serves.
    std::erase_if(callers_, [](const auto& entry) { return entry.second.state != State::Checking; });
  }
  return callers_[sender];
}

void CallerGate::receive(IncomingCall call) {
  if (auto known = callers_.find(call.sender); known != callers_.end()) {
    Caller& caller = known->second;
    switch (caller.state) {
      case State::Checking:
        if (caller.waiting.size() >= kMostWaiting) {
          log_("helper: refusing " + oneLine(call.sender) + ": too many calls waiting");
          Outcome busy{Outcome::Refused, {kBusy, "too many calls are waiting for this caller's check"}, {}};
          deliver(call, busy, static_cast<uid_t>(-1));
        } else {
          caller.waiting.push_back(std::move(call));
        }
        return;
      case State::Allowed:
        if (!caller.judged || !caller.judged->exited()) {
          call.serve(*caller.uid);
          return;
        }
        // The process that was allowed is gone: whoever holds its connection now is not it.
        caller.state = State::Checking;
        caller.waiting.push_back(std::move(call));
        settle(known->first, {Outcome::Refused, unidentified(),
                              "process " + std::to_string(caller.judged->pid()) + " that it proved has exited", true});
        return;
      case State::Refused:
        if (queue_.now() < caller.refusedUntil) {
          // Remembered: told again without a question, and without a line in the log.
          if (call.expectsReply && caller.refusal) call.refuse(*caller.refusal);
          return;
        }
        caller.state = State::New;
        caller.refusal.reset();
        break;
      case State::New:
        break;
    }
  }
  const std::string sender = call.sender;
  Caller& caller = callerFor(sender);
  caller.state = State::Checking;
  // Queued before anything is asked, so that every outcome answers it the same way.
  caller.waiting.push_back(std::move(call));
  check(sender, caller);
}

void CallerGate::check(const std::string& sender, Caller& caller) {
  // The bus is asked once per connection; and each time where a connection that proved no
  // process is judged by the pid the bus recorded (kernels without proofs).
  const bool byRecordedPid = rule_ == Rule::Polkit && !caller.proof && !authority_.proofsPossible();
  if (caller.uid && !byRecordedPid) {
    Outcome outcome = decide(sender, caller, std::nullopt);
    if (outcome.kind != Outcome::Pending) settle(sender, outcome);
    return;
  }
  authority_.lookUp(sender, [this, sender](std::optional<BusCredentials> credentials) {
    auto entry = callers_.find(sender);
    if (entry == callers_.end() || entry->second.state != State::Checking) return;  // it left meanwhile
    if (!credentials) {
      // Not remembered: a connection that left has nobody to tell, and one the bus could not
      // answer about is asked about again.
      settle(sender, {Outcome::Refused, unidentified(), "not on the bus", false});
      return;
    }
    entry->second.uid = credentials->uid;
    Outcome outcome = decide(sender, entry->second, std::move(credentials));
    if (outcome.kind != Outcome::Pending) settle(sender, outcome);
  });
}

CallerGate::Outcome CallerGate::decide(const std::string& sender, Caller& caller,
                                       std::optional<BusCredentials> credentials) {
  const uid_t uid = *caller.uid;
  const std::string user = "uid " + std::to_string(uid);
  if (uid == 0) return {Outcome::Allowed, {nullptr, {}}, {}};
  if (rule_ == Rule::AuthorizedUids) {
    if (authorizedUids_.count(uid) != 0) return {Outcome::Allowed, {nullptr, {}}, {}};
    return {Outcome::Refused, {kAccessDenied, user + " may not use this helper"}, user, true};
  }

  std::shared_ptr<ProcessHandle> process = caller.proof;
  if (!process) {
    // Where the kernel names a socket pair's maker, every caller can prove its process: one that
    // did not may be any process of the user, holding a connection made by another.
    if (authority_.proofsPossible()) {
      return {Outcome::Refused, unidentified(), user + ": the connection did not prove its process", true};
    }
    std::string why;
    if (credentials) process = authority_.openProcess(*credentials, why);
    if (!process) {
      return {Outcome::Refused, unidentified(),
              user + ": its process " + std::to_string(credentials ? credentials->pid : 0) + " is gone" +
                  (why.empty() ? "" : " (" + why + ")"),
              true};
    }
  }
  std::optional<ProcessHandle::Facts> facts = process->facts();
  // A pid reused by another user's process must never lend that process's session.
  if (!facts || facts->realUid != uid || facts->effectiveUid != uid) {
    return {Outcome::Refused, unidentified(),
            user + ": process " + std::to_string(process->pid()) +
                (facts ? " runs as uid " + std::to_string(facts->realUid) + "/" + std::to_string(facts->effectiveUid)
                       : std::string(" cannot be read")),
            true};
  }
  const ProcessKey key{uid, process->pid(), facts->startTime};
  if (auto known = refusedProcesses_.find(key); known != refusedProcesses_.end()) {
    if (queue_.now() < known->second.first) {
      Outcome remembered = known->second.second;
      remembered.log += " (remembered)";
      return remembered;
    }
    refusedProcesses_.erase(known);
  }
  const auto admission =
      questions_.ask(uid, polkit::Subject::process(process->pid(), facts->startTime, uid),
                     [this, sender, process, key](const polkit::Verdict& verdict) {
                       concluded(sender, verdict, process, key);
                     });
  if (admission == PolkitQuestions::Admission::Busy) {
    return {Outcome::Refused,
            {kBusy, "the VPN helper is busy with other callers of this user; this is no refusal: try again"},
            user + ": busy with its other callers",
            false};
  }
  return {};
}

void CallerGate::concluded(const std::string& sender, const polkit::Verdict& verdict,
                           const std::shared_ptr<ProcessHandle>& process, ProcessKey key) {
  auto entry = callers_.find(sender);
  if (entry == callers_.end() || entry->second.state != State::Checking) return;  // it left meanwhile
  const std::string action = polkit::kHelperControlAction;
  const std::string pid = std::to_string(process->pid());
  Outcome outcome;
  if (verdict.answer == polkit::Answer::Authorized) {
    // The answer is about the (pid, start time) asked: it stands only if that process still
    // holds its pid, which the handle shows by not having exited.
    if (process->exited()) {
      outcome = {Outcome::Refused, unidentified(), "process " + pid + " exited during the check", true};
    } else {
      entry->second.judged = process;
      outcome = {Outcome::Allowed, {nullptr, {}}, {}};
    }
  } else if (verdict.answer == polkit::Answer::Failed) {
    // Not a refusal: nothing is remembered, and the next call asks again.
    outcome = {Outcome::Refused,
               {kPolkitUnavailable, "polkit could not be asked whether this user may use the VPN helper (" + action +
                                        "); this is no refusal: try again"},
               "polkit could not be asked about process " + pid + ": " + oneLine(verdict.why) +
                   (verdict.errorName.empty() ? "" : " (" + oneLine(verdict.errorName) + ")"),
               false};
  } else if (verdict.challenge) {
    outcome = {Outcome::Refused,
               {kAccessDenied, kRefusedUser + action + " needs authentication, which the helper cannot ask for"},
               "authentication needed for process " + pid,
               true};
    rememberRefusal(key, outcome);
  } else {
    outcome = {Outcome::Refused, {kAccessDenied, kRefusedUser + std::string("polkit refused ") + action},
               "polkit refused process " + pid, true};
    rememberRefusal(key, outcome);
  }
  settle(sender, outcome);
}

void CallerGate::rememberRefusal(const ProcessKey& key, const Outcome& outcome) {
  const auto now = queue_.now();
  if (refusedProcesses_.size() >= kMostCallers) {
    std::erase_if(refusedProcesses_, [now](const auto& entry) { return entry.second.first <= now; });
    // Only a saving: forgetting them all costs questions, bounded per uid, and nothing else.
    if (refusedProcesses_.size() >= kMostCallers) refusedProcesses_.clear();
  }
  refusedProcesses_[key] = {now + kRefusalKept, outcome};
}

void CallerGate::settle(const std::string& sender, const Outcome& outcome) {
  auto entry = callers_.find(sender);
  if (entry == callers_.end()) return;
  Caller& caller = entry->second;
  std::deque<IncomingCall> waiting = std::move(caller.waiting);
  caller.waiting.clear();
  if (outcome.kind == Outcome::Allowed) {
    caller.state = State::Allowed;
  } else if (outcome.remembered) {
    caller.state = State::Refused;
    caller.refusal = outcome.refusal;
    caller.refusedUntil = queue_.now() + kRefusalKept;
  } else {
    caller.state = State::New;
  }
  if (outcome.kind != Outcome::Allowed) log_("helper: refusing " + oneLine(sender) + ": " + outcome.log);
  const uid_t uid = caller.uid.value_or(static_cast<uid_t>(-1));
  for (auto& call : waiting) deliver(call, outcome, uid);
}

void CallerGate::deliver(IncomingCall& call, const Outcome& outcome, uid_t uid) {
  if (outcome.kind == Outcome::Allowed) {
    call.serve(uid);
    return;
  }
  // A one-way call has nobody to tell; it does nothing.
  if (call.expectsReply) call.refuse(outcome.refusal);
}

std::optional<std::string> CallerGate::prove(const std::string& sender, int socket) {
  if (rule_ == Rule::AuthorizedUids) return std::nullopt;
  Caller& caller = callerFor(sender);
  if (caller.proof) return "this connection has proven its process already";
  if (caller.state == State::Checking || caller.state == State::Allowed) {
    return "this connection was judged before it proved its process";
  }
  bool unsupported = false;
  std::string why;
  std::unique_ptr<ProcessHandle> process = authority_.makerOf(socket, std::nullopt, unsupported, why);
  if (!process) {
    if (unsupported) return "this system's kernel cannot name the maker of a socket pair";
    // Never judged by the pid the bus recorded instead: that is for kernels without proofs.
    log_("helper: not taking the proof of " + oneLine(sender) + ": " + oneLine(why));
    return std::string(kUnidentified);
  }
  caller.proof = std::move(process);
  if (caller.state == State::Refused) {  // refused for want of this proof
    caller.state = State::New;
    caller.refusal.reset();
  }
  return std::nullopt;
}

void CallerGate::forget(const std::string& sender) { callers_.erase(sender); }

// --- this system's authority ---

namespace {
// A process pinned by CallerProcess (a pidfd), read afresh from /proc while it has not exited.
class PinnedProcess final : public ProcessHandle {
 public:
  explicit PinnedProcess(CallerProcess process) : process_(std::move(process)) {}

  [[nodiscard]] pid_t pid() const override { return process_.pid(); }

  std::optional<Facts> facts() override {
    Facts facts;
    auto uids = platform::security::processUids(process_.pid());
    if (uids) std::tie(facts.realUid, facts.effectiveUid) = *uids;
    facts.startTime = polkit::processStartTime(process_.pid());
    // Read while the handle's process had not exited: so they are that process's, not those of
    // a process that was given its pid since.
    if (!uids || facts.startTime == 0 || !process_.alive()) return std::nullopt;
    return facts;
  }

  bool exited() override { return !process_.alive(); }
  bool holds(int fd) override { return process_.holds(fd); }

 private:
  CallerProcess process_;
};

std::unique_ptr<ProcessHandle> pinned(std::optional<CallerProcess> process) {
  if (!process) return nullptr;
  return std::make_unique<PinnedProcess>(std::move(*process));
}
}  // namespace

std::optional<BusCredentials> credentialsFrom(sd_bus_message* reply) {
  BusCredentials credentials;
  bool hasUid = false;
  int r = sd_bus_message_enter_container(reply, 'a', "{sv}");
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read(reply, "s", &key);
    if (r >= 0 && std::string_view(key) == "UnixUserID") {
      uint32_t uid = 0;
      r = sd_bus_message_read(reply, "v", "u", &uid);
      credentials.uid = uid;
      hasUid = r >= 0;
    } else if (r >= 0 && std::string_view(key) == "ProcessID") {
      uint32_t pid = 0;
      r = sd_bus_message_read(reply, "v", "u", &pid);
      credentials.pid = static_cast<pid_t>(pid);
    } else if (r >= 0 && std::string_view(key) == "ProcessFD") {
      int fd = -1;
      r = sd_bus_message_read(reply, "v", "h", &fd);
      if (r >= 0) credentials.processHandle = FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    } else if (r >= 0) {
      r = sd_bus_message_skip(reply, "v");
    }
    if (r >= 0) r = sd_bus_message_exit_container(reply);
  }
  // Without a uid the connection is nobody known: never the uid's default, root.
  if (r < 0 || !hasUid) return std::nullopt;
  return credentials;
}

void BusCallerAuthority::lookUp(const std::string& sender,
                                platform::UniqueFunction<void(std::optional<BusCredentials>)> done) {
  using Done = platform::UniqueFunction<void(std::optional<BusCredentials>)>;
  // Owned by the slot: freed when the slot goes, whether or not the answer came.
  auto* pending = new Done(std::move(done));
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_call_method_async(
      bus_, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionCredentials",
      [](sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
        Done answer = std::move(*static_cast<Done*>(userdata));
        std::optional<BusCredentials> credentials;
        if (sd_bus_message_is_method_error(reply, nullptr) == 0) credentials = credentialsFrom(reply);
        if (answer) answer(std::move(credentials));
        return 0;
      },
      pending, "s", sender.c_str());
  if (r >= 0) {
    sd_bus_slot_set_destroy_callback(slot, [](void* userdata) { delete static_cast<Done*>(userdata); });
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    return;
  }
  // Not answered from inside the call: the gate may be in the middle of its own work.
  queue_.async([pending] {
    std::unique_ptr<Done> owned(pending);
    (*owned)(std::nullopt);
  });
}

std::unique_ptr<ProcessHandle> BusCallerAuthority::openProcess(BusCredentials& credentials, std::string& why) {
  // The bus's own handle was taken when the process connected: it is that process or nothing.
  if (credentials.processHandle.valid()) {
    return pinned(CallerProcess::held(std::move(credentials.processHandle), credentials.uid, why));
  }
  return pinned(CallerProcess::pin(credentials.pid, credentials.uid, why));
}

std::unique_ptr<ProcessHandle> BusCallerAuthority::makerOf(int socket, std::optional<uid_t> uid, bool& unsupported,
                                                           std::string& why) {
  if (!uid) {
    // The uid the pair was made with: the process must still run as it (and its caller compares
    // it with the connection's).
    ucred made{};
    socklen_t size = sizeof made;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &made, &size) != 0) {
      unsupported = false;
      why = "the socket names no maker";
      return nullptr;
    }
    uid = made.uid;
  }
  return pinned(CallerProcess::madeBy(socket, *uid, unsupported, why));
}

bool BusCallerAuthority::proofsPossible() { return CallerProcess::makersKnown(); }

bool BusCallerAuthority::checkAuthorization(const polkit::Subject& subject, const std::string& action,
                                            std::function<void(const polkit::Verdict&)> answered, std::string& why) {
  return polkit::checkAuthorizationAsync(bus_, subject, action, std::move(answered), why);
}

}  // namespace helper
