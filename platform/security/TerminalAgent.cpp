#include "platform/security/TerminalAgent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace platform::security {
namespace {
std::mutex agentMutex;
PromptProvider& provider() {  // guarded by agentMutex
  static PromptProvider instance;
  return instance;
}
std::optional<std::string>& refusalReason() {  // guarded by agentMutex
  static std::optional<std::string> reason;
  return reason;
}

AuthorizationVerdict refuse(AuthorizationVerdict verdict, std::string reason) {
  std::lock_guard lock(agentMutex);
  refusalReason() = std::move(reason);
  return verdict;
}

std::optional<std::string> askTerminal(const std::string& question) {
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return std::nullopt;
  [[maybe_unused]] ssize_t written = ::write(tty, question.data(), question.size());
  std::string line;
  char c = 0;
  ssize_t n = 0;
  while ((n = ::read(tty, &c, 1)) == 1 && c != '\n') line.push_back(c);
  ::close(tty);
  if (n != 1 && line.empty()) return std::nullopt;
  return line;
}

// y/yes allow, n/no/empty refuse; nothing for anything else.
std::optional<bool> readYesNo(const std::string& answer) {
  std::string word;
  for (char c : answer) {
    if (!std::isspace(static_cast<unsigned char>(c))) word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (word == "y" || word == "yes") return true;
  if (word.empty() || word == "n" || word == "no") return false;
  return std::nullopt;
}
}  // namespace

void setTerminalPromptProvider(PromptProvider replacement) {
  std::lock_guard lock(agentMutex);
  provider() = std::move(replacement);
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

AuthorizationVerdict TerminalAuthorizationAgent::ask(const AuthorizationRequest& request) {
  {
    std::lock_guard lock(agentMutex);
    refusalReason().reset();
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process writes its environment
  if (const char* fixed = std::getenv("VELTRANO_AUTHORIZATION")) {
    std::string verdict = fixed;
    if (verdict == "allow") return AuthorizationVerdict::Allow;
    if (verdict == "deny") return refuse(AuthorizationVerdict::Deny, "refused by VELTRANO_AUTHORIZATION=deny");
    if (verdict == "cancel") return refuse(AuthorizationVerdict::Cancel, "cancelled by VELTRANO_AUTHORIZATION=cancel");
    return refuse(AuthorizationVerdict::Deny, *authorizationSettingError());
  }
  std::string question = "Veltrano wants to make changes: install the privileged helper (";
  for (size_t i = 0; i < request.rights.size(); ++i) question += (i ? ", " : "") + request.rights[i];
  question += "). Allow as administrator? [y/N] ";

  PromptProvider prompt;
  {
    std::lock_guard lock(agentMutex);
    prompt = provider();
  }
  for (;;) {
    std::optional<std::string> answer = prompt ? prompt(question) : askTerminal(question);
    if (!answer) {
      return refuse(AuthorizationVerdict::Cancel, prompt ? "the administrator question got no answer"
                                                         : "nobody could be asked (no terminal, and "
                                                           "VELTRANO_AUTHORIZATION is not set); to allow the "
                                                           "installation, run with VELTRANO_AUTHORIZATION=allow");
    }
    if (auto allowed = readYesNo(*answer)) {
      return *allowed ? AuthorizationVerdict::Allow
                      : refuse(AuthorizationVerdict::Deny, "you answered no to the administrator question");
    }
    question = "\"" + *answer + "\" is not an answer: type y or n. Allow as administrator? [y/N] ";
  }
}

}  // namespace platform::security
