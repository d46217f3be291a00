// The authorization agent of a real run: it asks the person at the terminal.
//
// Who answers, in order:
// - VELTRANO_AUTHORIZATION=allow|deny|cancel in the environment (scripted sessions); any other
//   value refuses, and authorizationSettingError() describes it;
// - the terminal prompt provider, when one is registered (the console UI layer registers
//   itself, so that the question and the answer share its line reading);
// - the controlling terminal, /dev/tty, when there is one;
// - nobody: the authorization is refused.
// An answer is y or yes (allow), n, no or an empty line (refuse), in any letter case; Ctrl-C at
// the question and the end of input cancel; anything else is asked again. The prompt blocks the
// calling thread until it is answered.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/security/AuthorizationAgent.h"

namespace platform::security {

class TerminalAuthorizationAgent final : public AuthorizationAgent {
 public:
  AuthorizationVerdict ask(const AuthorizationRequest& request) override;
};

// What the person gave at a question: a line, Ctrl-C, or the end of the input (or nobody left
// to ask).
struct PromptReply {
  enum class Kind { Line, Cancelled, EndOfInput };
  Kind kind = Kind::EndOfInput;
  std::string line;
  // How a cancelled question was cancelled, in the refusal's words.
  std::string cancelledBy = "Ctrl-C";
};

// Puts a question to the person and returns their reply.
using PromptProvider = std::function<PromptReply(const std::string& question)>;
void setTerminalPromptProvider(PromptProvider provider);

// The console that holds the terminal, when one does. A program that asks on the terminal by
// itself (a textual polkit agent, which reads the password from /dev/tty) borrows it: the console
// steps away from it first, taking and keeping what was typed ahead so that the program does not
// read it as its answer (or throw it away), and gives it back afterwards, when the lines typed
// ahead run. The program's own output lines are printed by the console, above its prompt.
struct TerminalConsole {
  // Returns once the console has stepped away from the terminal (any thread but the console's).
  std::function<void()> lend;
  // The terminal is the console's again; `rowLeftOpen` when the program ended in the middle of a
  // row (at its prompt), so that the console starts on a row of its own.
  std::function<void(bool rowLeftOpen)> takeBack;
  // A whole line of another program's output (any thread); while the terminal is lent it waits
  // until it is taken back.
  std::function<void(const std::string& line)> print;
};
void setTerminalConsole(std::optional<TerminalConsole> console);
std::optional<TerminalConsole> terminalConsole();

// The verdict a reply to the administrator question gives; nothing when it is no answer and the
// question is to be asked again. Only y or yes allows: an empty line (Enter alone) refuses.
std::optional<AuthorizationVerdict> readAdministratorAnswer(const PromptReply& reply);

// What is wrong with VELTRANO_AUTHORIZATION, naming the variable and its values; nothing when it
// is unset or valid.
std::optional<std::string> authorizationSettingError();

// Why the last authorization was refused, in a person's words (with the way to allow it when
// nobody could be asked); nothing after an allowed one. Reading it clears it.
std::optional<std::string> takeRefusalReason();

// Records why the authorization or the installation this process asked for was refused, for
// takeRefusalReason (the agents of this system and its blessing record theirs too); nothing
// clears it.
void recordRefusalReason(std::optional<std::string> reason);

}  // namespace platform::security
