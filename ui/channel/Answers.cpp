#include "ui/channel/Answers.h"

#include <cstdlib>

#include "platform/foundation/ShownText.h"
#include "platform/security/TerminalAgent.h"
#include "platform/uiengine/Codec.h"

namespace vpnchannel {
namespace ui = platform::uiengine;

namespace {
bool onThisSystem() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process writes its environment
  const char* kind = std::getenv("VELTRANO_MACHINE");
  return kind != nullptr && std::string(kind) == "system";
}
}  // namespace

std::string helperLogLocation() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process writes its environment
  const char* root = std::getenv("VELTRANO_MACHINE_ROOT");
  if (onThisSystem()) return "the system bus's journal (journalctl -u dbus)";
  if (root == nullptr) return "the machine's bus log";
  return std::string(root) + "/bus.log";
}

std::string describeAnswer(const ui::MethodAnswer& answer) {
  if (auto* success = std::get_if<ui::SuccessAnswer>(&answer)) return ui::describe(success->value);
  if (auto* error = std::get_if<ui::ErrorAnswer>(&answer)) {
    return "error " + error->code + (error->message ? ": " + *error->message : std::string());
  }
  return "not implemented";
}

ShownAnswer describeCallAnswer(const std::string& method, const std::optional<ui::Bytes>& reply,
                               std::chrono::steady_clock::duration took, std::chrono::steady_clock::duration asking,
                               const std::vector<std::string>& lineHints) {
  ShownAnswer shown;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::string text;
  std::vector<std::string> hints;
  if (!reply) {
    text = "no handler on the channel";
    shown.error = true;
  } else if (auto decoded = ui::StandardMethodCodec::decodeAnswer(*reply);
             auto* failure = std::get_if<ui::DecodeError>(&decoded)) {
    text = "unreadable answer (" + failure->reason + ")";
    shown.error = true;
  } else {
    const auto& answer = std::get<ui::MethodAnswer>(decoded);
    text = describeAnswer(answer);
    auto* success = std::get_if<ui::SuccessAnswer>(&answer);
    // The channel answers a helper that stayed silent for 5 s with null, as it answers a
    // success; only the time tells them apart. The 5 s start once the helper is reached, so the
    // time the administrator question that this call waited for was open does not count. An
    // answer given late (a question or Ctrl-Z held the process) is still one.
    shown.timedOut = success != nullptr && success->value.isNull() && took - asking >= kHelperTimeOut;
    if (shown.timedOut) text = "null, no reply within 5 s";
    shown.succeeded = success != nullptr && !shown.timedOut;
    if (auto* refused = std::get_if<ui::ErrorAnswer>(&answer)) {
      shown.error = true;
      std::optional<std::string> reason;
      if (refused->code == "xpc_connection_error") reason = platform::security::takeRefusalReason();
      if (reason) {
        hints.push_back("why: " + *reason);
      } else if (refused->code == "xpc_connection_error") {
        hints.push_back("hint: the host could not reach the helper; see " + helperLogLocation());
      } else {
        hints.push_back("hint: the helper refused the call (" + refused->code + "); its reason is in " +
                        helperLogLocation());
      }
    }
    if (method == "get_tunnel_version" && success != nullptr && success->value.isNull() && !shown.timedOut) {
      hints.push_back("hint: the helper gave no version: it could not use the core library; see " +
                      helperLogLocation());
    }
  }
  // What the answer itself calls for comes first, then what the call's line did.
  for (const auto& hint : lineHints) hints.push_back("hint: " + hint);
  // The helper's words, a path, a reason: each line as text from outside is shown.
  using platform::foundation::shownText;
  shown.headline = shownText("[" + method + "] " + text + " (" + std::to_string(ms) + " ms)");
  shown.text = shown.headline;
  for (const auto& hint : hints) shown.text += "\n  " + shownText(hint);
  return shown;
}

std::optional<std::string> describeDeepLink(const ui::Bytes& message) {
  auto call = ui::StandardMethodCodec::decodeMethodCall(message);
  auto* link = std::get_if<ui::MethodCall>(&call);
  if (link == nullptr) return std::nullopt;
  // A link comes from outside: it stays on its line and moves no terminal's cursor.
  return platform::foundation::shownText("deep link: " + ui::describe(link->arguments));
}

}  // namespace vpnchannel
