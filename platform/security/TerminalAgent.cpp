#include "platform/security/TerminalAgent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace platform::security {
namespace {
std::mutex providerMutex;
PromptProvider& provider() {  // guarded by providerMutex
  static PromptProvider instance;
  return instance;
}

std::optional<std::string> askTerminal(const std::string& question) {
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  [[maybe_unused]] ssize_t written = ::write(tty, question.data(), question.size());
  std::string line;
  char c = 0;
  while (::read(tty, &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(tty);
  return line;
}
}  // namespace

void setTerminalPromptProvider(PromptProvider replacement) {
  std::lock_guard lock(providerMutex);
  provider() = std::move(replacement);
}

AuthorizationVerdict TerminalAuthorizationAgent::ask(const AuthorizationRequest& request) {
  if (const char* fixed = std::getenv("VELTRANO_AUTHORIZATION")) {
    std::string verdict = fixed;
    if (verdict == "allow") return AuthorizationVerdict::Allow;
    if (verdict == "cancel") return AuthorizationVerdict::Cancel;
    return AuthorizationVerdict::Deny;
  }
  std::string question = "Veltrano wants to make changes: install the privileged helper (";
  for (size_t i = 0; i < request.rights.size(); ++i) question += (i ? ", " : "") + request.rights[i];
  question += "). Allow as administrator? [y/N] ";

  PromptProvider ask;
  {
    std::lock_guard lock(providerMutex);
    ask = provider();
  }
  std::optional<std::string> answer = ask ? ask(question) : askTerminal(question);
  if (!answer) return AuthorizationVerdict::Cancel;
  std::string word;
  for (char c : *answer) {
    if (!std::isspace(static_cast<unsigned char>(c))) word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return word == "y" || word == "yes" ? AuthorizationVerdict::Allow : AuthorizationVerdict::Deny;
}

}  // namespace platform::security
