#include "helper/CallerGate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <tuple>
#include <utility>

#include "platform/foundation/ShownText.h"
#include "platform/security/CallerProcess.h"

namespace helper {
namespace polkit = platform::security::polkit;
using platform::foundation::FileDescriptor;

namespace {
constexpr const char* kRefusedUser = "this user may not use the VPN helper: ";
constexpr const char* kUnidentified = "the calling process could not be identified";

// A log line's detail from outside (a sender's name, polkit's words), shown as such text is, so
// that no text can end a line or forge another.
std::string oneLine(const std::string& text) { return platform::foundation::shownText(text); }
}  // namespace

CallerGate::CallerGate(Rule rule, std::set<uid_t> authorizedUids, CallerAuthority& authority, Log log)
    : rule_(rule), authorizedUids_(std::move(authorizedUids)), authority_(authority), log_(std::move(log)) {
  if (!log_) log_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

void CallerGate::receive(IncomingCall call) {
  auto known = callers_.find(call.sender);
  if (known != callers_.end()) {
    Caller& caller = known->second;
    if (caller.checking) {
      if (caller.waiting.size() >= kMostWaiting) {
        deliver(call, false, "too many calls are waiting for this caller's check", "too many calls waiting");
      } else {
        caller.waiting.push_back(std::move(call));
      }
      return;
    }
    if (caller.allowed) {
      call.serve();
      return;
    }
  }
  if (callers_.size() >= kMostCallers) {
    // Only verdicts are forgotten (they are asked again); a check under way keeps its queue.
    std::erase_if(callers_, [](const auto& entry) { return !entry.second.checking; });
  }
  const std::string sender = call.sender;
  Caller& caller = callers_[sender];
  // Queued before the question goes out: an authority that fails at once answers it inside decide().
  caller.checking = true;
  caller.waiting.push_back(std::move(call));
  Decision decision = decide(sender);
  if (!decision.allowed) return;  // polkit answers later, through concluded()

  auto entry = callers_.find(sender);
  std::deque<IncomingCall> waiting = std::move(entry->second.waiting);
  if (*decision.allowed) {
    entry->second.checking = false;
    entry->second.allowed = true;
  } else {
    callers_.erase(entry);  // a refusal is not kept: the next call asks again
  }
  for (auto& waitingCall : waiting) deliver(waitingCall, *decision.allowed, decision.why, decision.log);
}

CallerGate::Decision CallerGate::decide(const std::string& sender) {
  std::optional<BusCredentials> credentials = authority_.credentials(sender);
  if (!credentials) return {false, kRefusedUser + std::string(kUnidentified), "not on the bus"};
  const uid_t uid = credentials->uid;
  if (uid == 0) return {true, {}, {}};
  if (rule_ == Rule::AuthorizedUids) {
    if (authorizedUids_.count(uid) != 0) return {true, {}, {}};
    return {false, "uid " + std::to_string(uid) + " may not use this helper", "uid " + std::to_string(uid)};
  }

  std::shared_ptr<ProcessHandle> process = authority_.openProcess(*credentials);
  if (!process) {
    return {false, kRefusedUser + std::string(kUnidentified),
            "uid " + std::to_string(uid) + ": its process " + std::to_string(credentials->pid) + " is gone"};
  }
  std::optional<ProcessHandle::Facts> facts = process->facts();
  // A pid reused by another user's process must never lend that process's session.
  if (!facts || facts->realUid != uid || facts->effectiveUid != uid) {
    return {false, kRefusedUser + std::string(kUnidentified),
            "uid " + std::to_string(uid) + ": process " + std::to_string(process->pid()) +
                (facts ? " runs as uid " + std::to_string(facts->realUid) + "/" + std::to_string(facts->effectiveUid)
                       : std::string(" cannot be read"))};
  }
  authority_.checkAuthorization(polkit::Subject::process(process->pid(), facts->startTime, uid),
                                [this, sender, process](const polkit::Verdict& verdict) {
                                  concluded(sender, verdict, process);
                                });
  return {};
}

void CallerGate::concluded(const std::string& sender, const polkit::Verdict& verdict,
                           const std::shared_ptr<ProcessHandle>& process) {
  auto entry = callers_.find(sender);
  if (entry == callers_.end() || !entry->second.checking) return;
  std::string why;
  std::string log;
  const std::string action = polkit::kHelperControlAction;
  bool allowed = false;
  if (verdict.answer == polkit::Answer::Authorized) {
    // The answer is about the (pid, start time) asked: it stands only if that process still
    // holds its pid, which the handle shows by not having exited.
    allowed = !process->exited();
    why = kRefusedUser + std::string(kUnidentified);
    log = "process " + std::to_string(process->pid()) + " exited during the check";
  } else if (verdict.answer == polkit::Answer::Failed) {
    why = kRefusedUser + std::string("polkit gave no answer for ") + action;
    log = "polkit gave no answer: " + oneLine(verdict.why);
  } else if (verdict.challenge) {
    why = kRefusedUser + action + " needs authentication, which the helper cannot ask for";
    log = "authentication needed";
  } else {
    why = std::string(kRefusedUser) + "polkit refused " + action;
    log = "polkit refused";
  }
  std::deque<IncomingCall> waiting = std::move(entry->second.waiting);
  if (allowed) {
    entry->second.checking = false;
    entry->second.allowed = true;
  } else {
    callers_.erase(entry);
  }
  for (auto& call : waiting) deliver(call, allowed, why, log);
}

void CallerGate::deliver(IncomingCall& call, bool allowed, const std::string& why, const std::string& log) {
  if (allowed) {
    call.serve();
    return;
  }
  log_("helper: refusing " + oneLine(call.sender) + ": " + log);
  // A one-way call has nobody to tell; it does nothing.
  if (call.expectsReply) call.refuse(why);
}

// --- this system's authority ---

namespace {
class PidfdProcess final : public ProcessHandle {
 public:
  PidfdProcess(FileDescriptor handle, pid_t pid) : handle_(std::move(handle)), pid_(pid) {}

  [[nodiscard]] pid_t pid() const override { return pid_; }

  std::optional<Facts> facts() override {
    Facts facts;
    auto uids = platform::security::processUids(pid_);
    if (uids) std::tie(facts.realUid, facts.effectiveUid) = *uids;
    facts.startTime = polkit::processStartTime(pid_);
    // Read while the handle's process had not exited: so they are that process's, not those of
    // a process that was given its pid since.
    if (!uids || facts.startTime == 0 || exited()) return std::nullopt;
    return facts;
  }

  bool exited() override {
    pollfd ready{handle_.fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) != 0;  // readable once the process has exited; an error counts too
  }

 private:
  FileDescriptor handle_;
  pid_t pid_;
};

// The pid a pidfd stands for ("Pid:" of its fdinfo); 0 when it has exited or cannot be read.
pid_t pidOfHandle(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("Pid:", 0) == 0) {
      long pid = std::strtol(line.c_str() + 4, nullptr, 10);
      return pid > 0 ? static_cast<pid_t>(pid) : 0;
    }
  }
  return 0;
}
}  // namespace

std::optional<BusCredentials> BusCallerAuthority::credentials(const std::string& sender) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionCredentials", nullptr, &reply, "s", sender.c_str());
  BusCredentials credentials;
  bool hasUid = false;
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "{sv}");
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
  sd_bus_message_unref(reply);
  if (r < 0 || !hasUid) return std::nullopt;
  return credentials;
}

std::unique_ptr<ProcessHandle> BusCallerAuthority::openProcess(BusCredentials& credentials) {
  // The bus's own handle was taken when the process connected: it is that process or nothing.
  if (credentials.processHandle.valid()) {
    pid_t pid = pidOfHandle(credentials.processHandle.fd);
    if (pid <= 0) return nullptr;
    return std::make_unique<PidfdProcess>(std::move(credentials.processHandle), pid);
  }
  if (credentials.pid <= 0) return nullptr;
  FileDescriptor handle(static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0)));
  if (!handle.valid()) return nullptr;
  return std::make_unique<PidfdProcess>(std::move(handle), credentials.pid);
}

void BusCallerAuthority::checkAuthorization(const polkit::Subject& subject,
                                            std::function<void(const polkit::Verdict&)> done) {
  std::string why;
  // Copied: on failure `done` is still ours to run.
  if (!polkit::checkAuthorizationAsync(bus_, subject, polkit::kHelperControlAction, done, why)) {
    done(polkit::Verdict{polkit::Answer::Failed, false, why});
  }
}

}  // namespace helper
