#include "helper/BlessingGate.h"

#include <cstdio>
#include <utility>

#include "platform/foundation/ShownText.h"
#include "platform/security/SystemBlessing.h"

namespace helper {
namespace polkit = platform::security::polkit;
namespace security = platform::security;

namespace {
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// A log line's detail from outside, shown as such text is, so that no text can end a line or forge another.
std::string oneLine(const std::string& text) { return platform::foundation::shownText(text); }
}  // namespace

// A request whose question is out or waiting, with the process it is about.
struct BlessingGate::Asked {
  BlessRequest request;
  uid_t uid = 0;
  std::shared_ptr<ProcessHandle> process;
  bool byDescriptor = false;  // found by the open file it holds, on a kernel without proofs
};

BlessingGate::BlessingGate(CallerAuthority& authority, platform::dispatch::Queue& queue, Log log)
    : authority_(authority),
      log_(std::move(log)),
      questions_({kQuestionsPerUid, 0, kMostQuestions, kRetries, kRetryDelay}, queue,
                 [&authority](const polkit::Subject& subject, std::function<void(const polkit::Verdict&)> answered,
                              std::string& why) {
                   return authority.checkAuthorization(subject, polkit::kBlessHelperAction, std::move(answered), why);
                 }) {
  if (!log_) log_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

void BlessingGate::receive(BlessRequest request) {
  if (auto known = connections_.find(request.sender); known != connections_.end()) {
    decide(std::move(request), known->second);
    return;
  }
  const std::string sender = request.sender;
  authority_.lookUp(sender, [this, request = std::move(request)](std::optional<BusCredentials> credentials) mutable {
    if (!credentials) {
      log_("blessing: refusing " + oneLine(request.sender) + ": the bus did not identify it");
      request.refuse({kAccessDenied, security::kBlessingUnidentified});
      return;
    }
    if (connections_.size() >= kMostCallers) connections_.clear();
    const Connection connection{credentials->uid, credentials->pid};
    connections_[request.sender] = connection;
    decide(std::move(request), connection);
  });
}

void BlessingGate::decide(BlessRequest request, const Connection& connection) {
  const Refusal unidentified{kAccessDenied, security::kBlessingUnidentified};
  const uid_t uid = connection.uid;
  const std::string caller = oneLine(request.sender) + " (uid " + std::to_string(uid) + ")";
  // Before anything costly: a flood of one user's requests is turned away at the door.
  if (!questions_.admits(uid)) {
    request.refuse({security::kBlessingBusyError, security::kBlessingBusy});
    return;
  }
  if (request.check) {
    if (std::optional<Refusal> refused = request.check()) {
      request.refuse(*refused);
      return;
    }
  }
  bool unsupported = false;
  std::string why;
  std::shared_ptr<ProcessHandle> process = authority_.makerOf(request.proof, uid, unsupported, why);
  // Only a kernel that cannot name a socket's maker at all leaves the pid the bus recorded.
  const bool byDescriptor = !process && unsupported;
  if (byDescriptor) {
    BusCredentials recorded;
    recorded.uid = uid;
    recorded.pid = connection.pid;
    process = authority_.openProcess(recorded, why);
    if (process && !process->holds(request.carried)) {
      why = "process " + std::to_string(process->pid()) + " does not hold the file that came with the request";
      process.reset();
    }
  }
  std::optional<ProcessHandle::Facts> facts;
  if (process) {
    facts = process->facts();
    if (!facts || facts->realUid != uid || facts->effectiveUid != uid) {
      why = "process " + std::to_string(process->pid()) + (facts ? " runs as another uid" : " cannot be read");
      process.reset();
    }
  }
  if (!process) {
    log_("blessing: refusing " + caller + ": " + oneLine(why.empty() ? "its process is unknown" : why));
    request.refuse(unidentified);
    return;
  }
  const auto subject = polkit::Subject::process(process->pid(), facts->startTime, uid);
  auto asked = std::make_unique<Asked>(Asked{std::move(request), uid, std::move(process), byDescriptor});
  // Admitted above, and nothing has run since on this thread: never Busy here.
  questions_.ask(uid, subject, [this, asked = std::move(asked)](const polkit::Verdict& verdict) {
    concluded(*asked, verdict);
  });
}

void BlessingGate::concluded(Asked& asked, const polkit::Verdict& verdict) {
  BlessRequest& request = asked.request;
  const std::string caller = "uid " + std::to_string(asked.uid) + " (process " + std::to_string(asked.process->pid()) + ")";
  switch (verdict.answer) {
    case polkit::Answer::Authorized:
      // Polkit judged the process at this pid with this start time: the answer is about the
      // pinned process only while it has not exited.
      if (asked.process->exited() || (asked.byDescriptor && !asked.process->holds(request.carried))) {
        log_("blessing: " + caller + " left before its installation");
        request.refuse({kAccessDenied, security::kBlessingUnidentified});
        return;
      }
      request.install(asked.uid);
      return;
    case polkit::Answer::NotAuthorized:
    case polkit::Answer::Cancelled:
      log_("blessing: " + caller + " is not authorized to install the helper" +
           (verdict.challenge ? " (it would need an administrator's authentication)" : ""));
      request.refuse({security::kBlessingNotAuthorizedError, security::kBlessingNotAuthorized});
      return;
    case polkit::Answer::Failed:
      log_("blessing: polkit could not be asked about " + caller + ": " + oneLine(verdict.why) +
           (verdict.errorName.empty() ? "" : " (" + oneLine(verdict.errorName) + ")"));
      request.refuse({security::kBlessingPolkitUnavailableError, security::kBlessingPolkitUnavailable});
      return;
  }
  request.refuse({security::kBlessingPolkitUnavailableError, security::kBlessingPolkitUnavailable});
}

}  // namespace helper
