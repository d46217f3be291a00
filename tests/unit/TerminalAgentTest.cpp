// The answer to the administrator question, read as the terminal agent reads it: every way a
// person may answer, and the verdict it gives. Enter alone must never install the helper.
#include "platform/security/TerminalAgent.h"

#include <gtest/gtest.h>

namespace {
using platform::security::AuthorizationVerdict;
using platform::security::PromptReply;
using platform::security::readAdministratorAnswer;

// Each case pairs one reply with the verdict the agent must give. For a Line, the cases expect
// blanks and a trailing carriage return to be ignored, and y/yes or n/no to match in any letter
// case. Empty or blank text counts as a refusal, and any other text gives no verdict.
TEST(AdministratorAnswer, EveryReplyGivesItsVerdict) {
  using Kind = PromptReply::Kind;
  struct Case {
    const char* name;
    PromptReply reply;
    // Cancelled and EndOfInput replies carry text too; the "Ctrl-C after typing y" case expects
    // the kind to decide before the text is looked at.
    std::optional<AuthorizationVerdict> verdict;  // nothing: asked again
  };
  const Case cases[] = {
      {"y", {Kind::Line, "y"}, AuthorizationVerdict::Allow},
      {"Y", {Kind::Line, "Y"}, AuthorizationVerdict::Allow},
      {"yes", {Kind::Line, "yes"}, AuthorizationVerdict::Allow},
      {"Yes", {Kind::Line, "Yes"}, AuthorizationVerdict::Allow},
      {"YES", {Kind::Line, "YES"}, AuthorizationVerdict::Allow},
      {"blanks around y", {Kind::Line, "  y \t"}, AuthorizationVerdict::Allow},
      {"y from a CRLF script", {Kind::Line, "y\r"}, AuthorizationVerdict::Allow},
      {"n", {Kind::Line, "n"}, AuthorizationVerdict::Deny},
      {"N", {Kind::Line, "N"}, AuthorizationVerdict::Deny},
      {"no", {Kind::Line, "no"}, AuthorizationVerdict::Deny},
      {"No", {Kind::Line, "No"}, AuthorizationVerdict::Deny},
      {"NO", {Kind::Line, "NO"}, AuthorizationVerdict::Deny},
      {"Enter alone", {Kind::Line, ""}, AuthorizationVerdict::Deny},
      {"blanks alone", {Kind::Line, "   "}, AuthorizationVerdict::Deny},
      {"Ctrl-C", {Kind::Cancelled, ""}, AuthorizationVerdict::Cancel},
      {"Ctrl-C after typing y", {Kind::Cancelled, "y"}, AuthorizationVerdict::Cancel},
      {"Ctrl-D, end of input", {Kind::EndOfInput, ""}, AuthorizationVerdict::Cancel},
      {"garbage", {Kind::Line, "perhaps"}, std::nullopt},
      {"y e s", {Kind::Line, "y e s"}, std::nullopt},
      {"yess", {Kind::Line, "yess"}, std::nullopt},
      {"ye", {Kind::Line, "ye"}, std::nullopt},
      {"y and more", {Kind::Line, "y please"}, std::nullopt},
      {"1", {Kind::Line, "1"}, std::nullopt},
      {"ok", {Kind::Line, "ok"}, std::nullopt},
  };
  // SCOPED_TRACE puts the case name on any failure, since every case shares the one EXPECT_EQ
  // below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAdministratorAnswer(c.reply), c.verdict);
  }
}

}  // namespace
