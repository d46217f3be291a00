// What each answer of polkit's authority means for an authorization: the replies and errors of
// CheckAuthorization, read without a bus.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/SystemError.h"
#include "platform/security/Polkit.h"
#include "platform/security/PolkitAgent.h"

namespace {

namespace polkit = platform::security::polkit;
using polkit::Answer;
using Details = std::vector<std::pair<const char*, const char*>>;

// Makes sd-bus messages on a connection that never talks: one end of a socket pair, whose
// handshake nobody answers.
class LocalMessages {
 public:
  // Both ends of the pair stay open for the object's life: the bus takes one end and the peer end
  // is kept in other_, so only the unanswered handshake stands between them. Any failure here
  // aborts the whole test binary, since no message can be made without a started bus.
  LocalMessages() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    other_ = ends[1];
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_fd(bus_, ends[0], ends[0]) < 0 || sd_bus_start(bus_) < 0) std::abort();
  }
  // The bus is closed and released before the peer end is closed.
  ~LocalMessages() {
    sd_bus_close_unref(bus_);
    ::close(other_);
  }
  // A copy would close and release the same bus and descriptor a second time, so copying is
  // forbidden.
  LocalMessages(const LocalMessages&) = delete;
  LocalMessages& operator=(const LocalMessages&) = delete;

  // A method return as the authority sends it, (bba{ss}), ready to be read; owned by the caller.
  sd_bus_message* authorityReply(bool authorized, bool challenge, const Details& details) {
    sd_bus_message* reply = newReply();
    // The reply is built as one struct holding two booleans and a string dictionary. sd-bus takes
    // each 'b' value as an int, hence the casts. Once any step fails, made stays false and the
    // later appends are skipped, so the abort below catches the first error.
    bool made = sd_bus_message_open_container(reply, 'r', "bba{ss}") >= 0 &&
                sd_bus_message_append(reply, "bb", static_cast<int>(authorized), static_cast<int>(challenge)) >= 0 &&
                sd_bus_message_open_container(reply, 'a', "{ss}") >= 0;
    // With no details the array stays empty, which still gives the authority's full (bba{ss})
    // shape.
    for (const auto& [key, value] : details) made = made && sd_bus_message_append(reply, "{ss}", key, value) >= 0;
    made = made && sd_bus_message_close_container(reply) >= 0 && sd_bus_message_close_container(reply) >= 0;
    if (!made) std::abort();
    return sealed(reply);
  }
  // A method return that holds one string: not the authority's shape.
  sd_bus_message* otherReply() {
    // One string instead of the struct lets answerOf meet a reply it cannot parse.
    sd_bus_message* reply = newReply();
    if (sd_bus_message_append(reply, "s", "yes") < 0) std::abort();
    return sealed(reply);
  }

 private:
  // The method return is made on the local bus without any call to answer; only its body matters
  // to answerOf.
  sd_bus_message* newReply() {
    sd_bus_message* reply = nullptr;
    if (sd_bus_message_new(bus_, &reply, SD_BUS_MESSAGE_METHOD_RETURN) < 0) std::abort();
    return reply;
  }
  // Sealing fixes the message so it can be read, using cookie 1 and no timeout. Rewinding it
  // completely puts the read position back at the first field, so answerOf reads from the start
  // rather than from where the appends stopped.
  static sd_bus_message* sealed(sd_bus_message* reply) {
    if (sd_bus_message_seal(reply, 1, 0) < 0 || sd_bus_message_rewind(reply, 1) < 0) std::abort();
    return reply;
  }

  // The bus is owned here and released in the destructor.
  sd_bus* bus_ = nullptr;
  int other_ = -1;
};

// Only a detail named polkit.dismissed whose value is exactly "true" turns a refusal into
// Cancelled, even when a challenge was set. A challenge without an agent is plain NotAuthorized,
// and other keys are ignored. A reply of the right shape never fills why.
TEST(PolkitAnswer, EveryReplyOfTheAuthorityMapsToItsAnswer) {
  struct Case {
    const char* name;
    bool authorized;
    bool challenge;  // authentication would be needed
    Details details;
    Answer answer;
  };
  const std::vector<Case> cases{
      {"authorized", true, false, {}, Answer::Authorized},
      {"authorized after authentication", true, false, {{"polkit.retains_authorization_after_challenge", "1"}},
       Answer::Authorized},
      {"refused", false, false, {}, Answer::NotAuthorized},
      {"authentication needed and no agent to ask", false, true, {}, Answer::NotAuthorized},
      {"dialog dismissed", false, false, {{"polkit.dismissed", "true"}}, Answer::Cancelled},
      {"dialog dismissed, among other details", false, true,
       {{"polkit.retains_authorization_after_challenge", "1"}, {"polkit.dismissed", "true"}}, Answer::Cancelled},
      {"dismissed is not true", false, false, {{"polkit.dismissed", "false"}}, Answer::NotAuthorized},
      {"another detail that is true", false, false, {{"polkit.lockdown", "true"}}, Answer::NotAuthorized},
  };
  // One bus serves every case; each reply is released at the end of its own iteration.
  LocalMessages messages;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sd_bus_message* reply = messages.authorityReply(c.authorized, c.challenge, c.details);
    // A call result of 0 and a zeroed error, with no name, mean the call itself succeeded, so the
    // answer rests on the reply alone.
    sd_bus_error none{};
    std::string why;
    EXPECT_EQ(polkit::answerOf(0, reply, none, &why), c.answer);
    EXPECT_EQ(why, "");
    sd_bus_message_unref(reply);
  }

  sd_bus_message* other = messages.otherReply();
  sd_bus_error none{};
  std::string why;
  // A reply that cannot be parsed is the only case in this test that sets why.
  EXPECT_EQ(polkit::answerOf(0, other, none, &why), Answer::Failed) << "a reply of another shape";
  EXPECT_EQ(why, "the authority's answer was not understood");
  sd_bus_message_unref(other);
}

// A negative call result is read through the error's name. Only the authority's Cancelled error
// gives Cancelled; any other error is Failed, and the error's message becomes why. With no
// message, why falls back to the system text of the negated result, for example -ETIMEDOUT gives
// the text of ETIMEDOUT.
TEST(PolkitAnswer, OnlyTheAuthoritysCancellationOfACallIsACancel) {
  struct Case {
    const char* name;
    int callResult;
    const char* error;    // the error's name, if any
    const char* message;  // the error's message, if any
    Answer answer;
    std::string why;
  };
  const std::vector<Case> cases{
      {"cancelled", -ECANCELED, "org.freedesktop.PolicyKit1.Error.Cancelled", "Cancelled by the caller",
       Answer::Cancelled, ""},
      {"refused by the authority", -EPERM, "org.freedesktop.PolicyKit1.Error.NotAuthorized",
       "Only trusted callers may ask", Answer::Failed, "Only trusted callers may ask"},
      {"no authority on the bus", -EHOSTDOWN, "org.freedesktop.DBus.Error.ServiceUnknown",
       "The name is not activatable", Answer::Failed, "The name is not activatable"},
      {"no answer in time", -ETIMEDOUT, nullptr, nullptr, Answer::Failed,
       platform::foundation::systemErrorText(ETIMEDOUT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name and message point at the case's string literals; nothing here frees them.
    sd_bus_error error{};
    error.name = c.error;
    error.message = c.message;
    std::string why;
    // No reply is passed: in every case the call failed before one could exist.
    EXPECT_EQ(polkit::answerOf(c.callResult, nullptr, error, &why), c.answer);
    EXPECT_EQ(why, c.why);
  }
}

// What a person is told after the question with interaction: above all, a textual agent that
// ended at its Password: (Ctrl-C, or Ctrl-D at which pkttyagent aborts) is their cancel, though
// polkit answers it as a failed authentication, and only a living agent's failure is a failure.
TEST(PolkitAnswer, AnAgentEndedAtItsPasswordIsACancelNotAWrongPassword) {
  using platform::security::AuthorizationVerdict;
  // The agent is the textual agent's name, and nullopt stands for the desktop's agent. agentGaveUp
  // says whether that agent ended before an answer came.
  struct Case {
    const char* name;
    polkit::Verdict verdict;
    std::optional<std::string> agent;
    bool agentGaveUp;
    AuthorizationVerdict given;
    std::string why;  // how the reason starts; empty for none
  };
  // A set second field in the verdict means nobody could be asked. It gives Deny even when a named
  // agent gave up, so the cancel reading needs a living agent that was able to ask.
  const std::vector<Case> cases{
      {"authenticated", {Answer::Authorized, false, "", ""}, "pkttyagent", false, AuthorizationVerdict::Allow, ""},
      {"Ctrl-C or Ctrl-D at pkttyagent's Password:", {Answer::NotAuthorized, false, "", ""}, "pkttyagent", true,
       AuthorizationVerdict::Cancel,
       "you cancelled the administrator's authentication: pkttyagent ended at its Password: (Ctrl-C or Ctrl-D)"},
      {"a wrong password", {Answer::NotAuthorized, false, "", ""}, "pkttyagent", false, AuthorizationVerdict::Deny,
       "the administrator's authentication failed: a wrong password"},
      {"a wrong password given to the desktop's agent", {Answer::NotAuthorized, false, "", ""}, std::nullopt, false,
       AuthorizationVerdict::Deny, "the administrator's authentication failed: a wrong password"},
      {"the desktop's dialog dismissed", {Answer::Cancelled, false, "", ""}, std::nullopt, false,
       AuthorizationVerdict::Cancel, "the administrator's authentication was dismissed"},
      {"nobody to ask", {Answer::NotAuthorized, true, "", ""}, std::nullopt, false, AuthorizationVerdict::Deny,
       "nobody could be asked for an administrator's password"},
      {"the agent gone before it could ask", {Answer::NotAuthorized, true, "", ""}, "pkttyagent", true,
       AuthorizationVerdict::Deny, "nobody could be asked for an administrator's password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result pairs the verdict given to the caller with an optional reason for the person.
    auto [given, why] = platform::security::interpretInteractiveAnswer(c.verdict, c.agent, c.agentGaveUp);
    EXPECT_EQ(given, c.given);
    // Allow carries no reason. For the other cases only the start of the reason is fixed, because
    // more text may follow it.
    if (c.why.empty()) {
      // The streamed *why is evaluated only when the expectation fails, and then why holds a
      // value.
      EXPECT_FALSE(why) << *why;
    } else {
      // The assertion ends this case before an empty optional could be dereferenced below.
      ASSERT_TRUE(why);
      EXPECT_EQ(why->substr(0, c.why.size()), c.why) << *why;
    }
  }
}

}  // namespace
