// The authorization agent of this Linux system: polkit decides.
//
// The blesshelper right maps to the polkit action com.veltrano.app.helper.bless; any other
// right is refused. The check names this process as the subject and allows interaction, so the
// session's own polkit agent asks the administrator. Outside a graphical session (neither
// WAYLAND_DISPLAY nor DISPLAY set) a textual agent is started for this process alone, for the
// time of the check:
//   VELTRANO_POLKIT_AGENT=<program>   that program, always (also in a graphical session);
//   otherwise, with a controlling terminal, pkttyagent.
// Each is run as `<program> --process <pid>,<start-time> --notify-fd <fd>` and is awaited until
// it closes the notify descriptor (registered) or exits. (pkttyagent's --fallback is not used:
// polkitd never consults an agent so registered for a process outside a login session.) Once it
// is registered, the console that holds the terminal (TerminalConsole) lends it to the agent until
// the agent is gone; the agent's standard output and error, and those of the programs it starts,
// are a pipe whose lines the console prints above its prompt (else this process's standard error).
// polkit is asked first without interaction, so that no agent is started when its rules decide
// alone. Authorized maps to Allow, a dismissed dialog and a textual agent ended at its
// Password: (Ctrl-C, Ctrl-D) to Cancel, anything else to Deny; each refusal's reason, in a
// person's words, goes to recordRefusalReason (the console's `why:`): the rules refusing, nobody
// to ask, the authentication cancelled or failed, polkit not knowing the action (not installed),
// the bus out of reach.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/security/AuthorizationAgent.h"
#include "platform/security/Polkit.h"

namespace platform::security {

class PolkitAuthorizationAgent final : public AuthorizationAgent {
 public:
  // `busAddress`: the system bus.
  explicit PolkitAuthorizationAgent(std::string busAddress);
  AuthorizationVerdict ask(const AuthorizationRequest& request) override;

 private:
  const std::string busAddress_;
};

// What polkit's answer to the question put with interaction means, and why in a person's words
// (nothing when allowed). `agentProgram`: the textual agent started for the question, if any;
// `agentGaveUp`: it ended by a signal of its own before polkit answered (Ctrl-C at its
// Password:, or Ctrl-D, at which pkttyagent aborts), which polkit counts as a failed
// authentication and this reads as the person's cancel.
std::pair<AuthorizationVerdict, std::optional<std::string>> interpretInteractiveAnswer(
    const polkit::Verdict& verdict, const std::optional<std::string>& agentProgram, bool agentGaveUp);

// What the root helper's refusal of this user (polkit's answer about
// com.veltrano.app.helper.control) means and what to do about it; nothing for other words.
std::optional<std::string> explainHelperRefusal(const std::string& refusal);

}  // namespace platform::security
