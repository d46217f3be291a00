/*
 * Settles an administrator authorization question from the environment setting, then a registered
 * prompt provider, then the controlling terminal, and keeps the words of the latest refusal. One
 * mutex guards three function-local statics: the prompt provider, the terminal console and the
 * refusal reason. Each is reached through an accessor that callers must hold the mutex around. ask
 * clears the reason on entry and every refusing path stores its words through refuse, so
 * takeRefusalReason afterwards returns this question's reason unless recordRefusalReason replaced
 * it since.
 */
#include "platform/security/TerminalAgent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/security/ServiceManagement.h"

namespace platform::security {
namespace {
std::mutex agentMutex;
// Function-local statics are built on first use, so they do not depend on the order in which
// static objects of other files are initialised.
PromptProvider& provider() {  // guarded by agentMutex
  static PromptProvider instance;
  return instance;
}
std::optional<TerminalConsole>& console() {  // guarded by agentMutex
  static std::optional<TerminalConsole> instance;
  return instance;
}
std::optional<std::string>& refusalReason() {  // guarded by agentMutex
  static std::optional<std::string> reason;
  return reason;
}

// Stores the reason under the lock and passes the verdict through, so each refusing return both
// records and answers in one expression.
AuthorizationVerdict refuse(AuthorizationVerdict verdict, std::string reason) {
  std::lock_guard lock(agentMutex);
  refusalReason() = std::move(reason);
  return verdict;
}

// When /dev/tty cannot be opened the default reply is returned, whose kind is EndOfInput; ask
// turns that into a cancellation.
PromptReply askTerminal(const std::string& question) {
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return {};
  [[maybe_unused]] ssize_t written = ::write(tty, question.data(), question.size());
  std::string line;
  char c = 0;
  ssize_t n = 0;
  while ((n = ::read(tty, &c, 1)) == 1 && c != '\n') line.push_back(c);
  ::close(tty);
  // End of input or a read error with nothing typed counts as end of input, but characters typed
  // before the input ended still make a line: "y" followed by Ctrl-D gives the line "y".
  if (n != 1 && line.empty()) return {};
  return {PromptReply::Kind::Line, line};
}

// Strips spaces, tabs and carriage returns at both ends and lowercases the rest: " YES\r" becomes
// "yes". An all-blank text gives an empty word, which readAdministratorAnswer reads as a refusal.
std::string lowerTrimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\r");
  std::string word;
  for (char c : text.substr(first, last - first + 1)) {
    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return word;
}

// The question in a person's words; a right other than blessing a helper is named as it is.
std::string describeRequest(const AuthorizationRequest& request) {
  std::string text = "Veltrano wants to install its privileged helper, the program that runs as administrator "
                     "(root) to open the VPN tunnel";
  std::string others;
  // With rights {blessing, A, B} the text ends "(it also asks for: A, B)."; with the blessing
  // right alone nothing is added.
  for (const auto& right : request.rights) {
    if (right != kSMRightBlessPrivilegedHelper) others += (others.empty() ? "" : ", ") + right;
  }
  if (!others.empty()) text += " (it also asks for: " + others + ")";
  return text + ".";
}
}  // namespace

void setTerminalPromptProvider(PromptProvider replacement) {
  std::lock_guard lock(agentMutex);
  provider() = std::move(replacement);
}

void setTerminalConsole(std::optional<TerminalConsole> replacement) {
  std::lock_guard lock(agentMutex);
  console() = std::move(replacement);
}

std::optional<TerminalConsole> terminalConsole() {
  std::lock_guard lock(agentMutex);
  return console();
}

std::optional<AuthorizationVerdict> readAdministratorAnswer(const PromptReply& reply) {
  switch (reply.kind) {
    case PromptReply::Kind::Cancelled:
    case PromptReply::Kind::EndOfInput:
      return AuthorizationVerdict::Cancel;
    case PromptReply::Kind::Line:
      break;
  }
  std::string word = lowerTrimmed(reply.line);
  if (word == "y" || word == "yes") return AuthorizationVerdict::Allow;
  if (word.empty() || word == "n" || word == "no") return AuthorizationVerdict::Deny;
  // No verdict means the reply was not an answer, and ask puts the question again.
  return std::nullopt;
}

std::optional<std::string> authorizationSettingError() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process writes its environment
  const char* fixed = std::getenv("VELTRANO_AUTHORIZATION");
  if (fixed == nullptr) return std::nullopt;
  std::string value = fixed;
  if (value == "allow" || value == "deny" || value == "cancel") return std::nullopt;
  return "VELTRANO_AUTHORIZATION is \"" + value + "\"; it must be allow, deny or cancel";
}

std::optional<std::string> takeRefusalReason() {
  std::lock_guard lock(agentMutex);
  return std::exchange(refusalReason(), std::nullopt);
}

void recordRefusalReason(std::optional<std::string> reason) {
  std::lock_guard lock(agentMutex);
  refusalReason() = std::move(reason);
}

AuthorizationVerdict TerminalAuthorizationAgent::ask(const AuthorizationRequest& request) {
  {
    std::lock_guard lock(agentMutex);
    // Cleared first so that an allowed answer leaves no reason from an earlier question behind.
    refusalReason().reset();
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process writes its environment
  if (const char* fixed = std::getenv("VELTRANO_AUTHORIZATION")) {
    std::string verdict = fixed;
    if (verdict == "allow") return AuthorizationVerdict::Allow;
    if (verdict == "deny") return refuse(AuthorizationVerdict::Deny, "refused by VELTRANO_AUTHORIZATION=deny");
    if (verdict == "cancel") return refuse(AuthorizationVerdict::Cancel, "cancelled by VELTRANO_AUTHORIZATION=cancel");
    // The variable is set here and is none of the three words, so authorizationSettingError always
    // returns its message and the dereference holds.
    return refuse(AuthorizationVerdict::Deny, *authorizationSettingError());
  }
  const std::string question = describeRequest(request) + " Allow? [y/N] ";
  // The provider is copied under the lock and called without it: the prompt blocks until answered,
  // and holding the mutex that long would block setTerminalPromptProvider, takeRefusalReason and
  // the console accessors.
  PromptProvider prompt;
  {
    std::lock_guard lock(agentMutex);
    prompt = provider();
  }
  std::string asked = question;
  for (;;) {
    PromptReply reply = prompt ? prompt(asked) : askTerminal(asked);
    auto verdict = readAdministratorAnswer(reply);
    if (!verdict) {
      // The re-ask is built from the original question each time, so repeated bad answers do not
      // make the prompt grow.
      asked = "\"" + reply.line + "\" is not an answer: type y to allow or n to refuse. " + question;
      continue;
    }
    if (*verdict == AuthorizationVerdict::Allow) return *verdict;
    if (*verdict == AuthorizationVerdict::Deny) return refuse(*verdict, "you answered no to the administrator question");
    if (reply.kind == PromptReply::Kind::Cancelled) {
      return refuse(*verdict, "you cancelled the administrator question (" + reply.cancelledBy + ")");
    }
    // Without a provider, an EndOfInput reply comes from askTerminal, either because /dev/tty
    // could not be opened or because its input ended.
    return refuse(*verdict, prompt ? "the administrator question got no answer (the input ended)"
                                   : "nobody could be asked (no terminal, and VELTRANO_AUTHORIZATION is not set); "
                                     "to allow the installation, run with VELTRANO_AUTHORIZATION=allow");
  }
}

}  // namespace platform::security
