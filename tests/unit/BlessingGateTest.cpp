// The blessing service's decision for each Bless request, against an authority of the test's and
// on virtual time; and what the host makes of each of its answers.
#include "helper/BlessingGate.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/VirtualQueue.h"
#include "platform/security/SystemBlessing.h"
#include "tests/unit/FakeCallerAuthority.h"

namespace {
namespace polkit = platform::security::polkit;
namespace security = platform::security;
using helper::BlessingGate;
using helper::BlessRequest;
using helper::testing::FakeCallerAuthority;
using helper::testing::kDesktopUser;
using helper::testing::kOtherUser;

constexpr int kProof = 50;    // the request's socket, made by process kHost
constexpr int kCarried = 60;  // the helper the request sends
constexpr pid_t kHost = 555;
constexpr pid_t kRecorded = 321;  // the pid the bus recorded for the connection

class BlessingFixture : public ::testing::Test {
 protected:
  // Set up so that a plain bless() reaches polkit: proofs are on, ":1.7" belongs to kDesktopUser
  // at kRecorded, both processes hold kCarried, and kProof is recorded as made by kHost. Tests
  // change one of these to reach each other path.
  BlessingFixture() {
    authority.proofs = true;
    authority.connect(":1.7", kDesktopUser, kRecorded);
    authority.processes[kHost].holding = {kCarried};
    authority.processes[kRecorded].holding = {kCarried};
    authority.makers[kProof] = kHost;
  }

  // Sends a request; what became of it goes to `outcomes`: "installed for <uid>" or the error's
  // name and words.
  void bless(const std::string& sender = ":1.7", int proof = kProof) {
    BlessRequest request;
    request.sender = sender;
    request.proof = proof;
    request.carried = kCarried;
    // Counts every look at the file, so a test can show that a request turned away earlier (busy,
    // unidentified) never had its file examined; `genuine` picks between passing and an
    // InvalidArgs refusal.
    request.check = [this]() -> std::optional<helper::Refusal> {
      ++checked;
      if (genuine) return std::nullopt;
      return helper::Refusal{"org.freedesktop.DBus.Error.InvalidArgs", "not the application's helper"};
    };
    request.install = [this](uid_t uid) { outcomes.push_back("installed for " + std::to_string(uid)); };
    request.refuse = [this](const helper::Refusal& refusal) {
      outcomes.push_back(std::string(refusal.name) + ": " + refusal.why);
    };
    // The gate answers nothing from inside receive: the bus's answer about the connection sits on
    // the virtual queue, so outcomes fill only once the queue is run.
    gate.receive(std::move(request));
    queue.runUntilIdle();  // the bus's answer about the connection
  }

  // Members are built in declaration order, and the authority and gate hold on to the queue (and
  // the gate to the authority and log), so these must stay declared before `gate`.
  platform::dispatch::VirtualQueue queue;
  FakeCallerAuthority authority{queue};
  std::vector<std::string> log;
  BlessingGate gate{authority, queue, [this](const std::string& line) { log.push_back(line); }};
  std::vector<std::string> outcomes;
  bool genuine = true;  // whether the request's file is the application's helper
  int checked = 0;      // requests whose file was looked at
};

// The uid comes from the connection ":1.7", since the fixture connects it as kDesktopUser.
const std::string kInstalled = "installed for " + std::to_string(kDesktopUser);
const std::string kNotAuthorized =
    std::string(security::kBlessingNotAuthorizedError) + ": " + security::kBlessingNotAuthorized;
const std::string kUnasked =
    std::string(security::kBlessingPolkitUnavailableError) + ": " + security::kBlessingPolkitUnavailable;
const std::string kUnidentified = std::string("org.freedesktop.DBus.Error.AccessDenied: ") + security::kBlessingUnidentified;

// Every way polkit's question can end: only its yes installs, only its no is "not authorized".
struct AnswerCase {
  const char* name;
  // Answers are given in turn, one virtual second apart; the error name matters only for Failed
  // and is empty otherwise.
  std::vector<std::pair<polkit::Answer, const char*>> answers;  // with the error's name, for Failed
  // An empty outcome means the test expects no callback at all and the request still pending in
  // the gate.
  std::string outcome;                                          // nothing: still waiting
  // Runs after the question is asked and before any answer, e.g. to mark the process as exited so
  // that a later yes is no longer enough.
  std::function<void(FakeCallerAuthority&)> duringCheck = [](FakeCallerAuthority&) {};
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class BlessingAnswerTest : public BlessingFixture, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(BlessingAnswerTest, InstallsOnlyOnPolkitsYesForAProcessStillThere) {
  const auto& c = GetParam();
  bless();
  ASSERT_EQ(authority.questions.size(), 1u);
  EXPECT_EQ(authority.questions[0].action, "com.veltrano.app.helper.bless");
  // The subject is kHost, the process the kernel names as the proof's maker, not kRecorded, the
  // bus's pid for the connection.
  EXPECT_EQ(authority.questions[0].subject.pid, kHost) << "asked about the proof's maker";
  EXPECT_EQ(authority.questions[0].subject.startTime, 4242u);
  c.duringCheck(authority);
  for (const auto& [answer, error] : c.answers) {
    authority.answer(answer, false, error);
    // The second lets a question that the bus turned away (LimitsExceeded) be sent again before
    // the next answer, as in the "turned_away_by_the_bus_then_yes" case.
    queue.advanceBy(std::chrono::seconds(1));
  }
  EXPECT_EQ(outcomes, c.outcome.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.outcome});
  // A settled request leaves the gate; one still awaiting polkit stays counted as pending.
  EXPECT_EQ(gate.pending(), c.outcome.empty() ? 1u : 0u);
}

const char* const kLimits = "org.freedesktop.DBus.Error.LimitsExceeded";

// Cancelled reads as not authorized like a no, while a Failed answer is "polkit unavailable": at
// once for NoReply or ServiceUnknown, and for LimitsExceeded only after three answers that all
// failed. A yes for an exited process still ends unidentified.
INSTANTIATE_TEST_SUITE_P(
    Blessing, BlessingAnswerTest,
    ::testing::Values(
        AnswerCase{"yes", {{polkit::Answer::Authorized, ""}}, kInstalled},
        AnswerCase{"no", {{polkit::Answer::NotAuthorized, ""}}, kNotAuthorized},
        AnswerCase{"dialog_dismissed", {{polkit::Answer::Cancelled, ""}}, kNotAuthorized},
        AnswerCase{"no_reply", {{polkit::Answer::Failed, "org.freedesktop.DBus.Error.NoReply"}}, kUnasked},
        AnswerCase{"no_authority", {{polkit::Answer::Failed, "org.freedesktop.DBus.Error.ServiceUnknown"}}, kUnasked},
        AnswerCase{"turned_away_by_the_bus_then_yes",
                   {{polkit::Answer::Failed, kLimits}, {polkit::Answer::Authorized, ""}},
                   kInstalled},
        AnswerCase{"turned_away_by_the_bus_every_time",
                   {{polkit::Answer::Failed, kLimits}, {polkit::Answer::Failed, kLimits}, {polkit::Answer::Failed, kLimits}},
                   kUnasked},
        AnswerCase{"unanswered", {}, ""},
        AnswerCase{"process_exited_during_the_check", {{polkit::Answer::Authorized, ""}}, kUnidentified,
                   [](FakeCallerAuthority& a) { a.processes[kHost].exited = true; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The file check comes before polkit: a refused file ends the request with no question asked.
TEST_F(BlessingFixture, ARequestWhoseFileIsNotTheApplicationsHelperIsNotAskedAbout) {
  genuine = false;
  bless();
  EXPECT_EQ(outcomes, std::vector<std::string>{"org.freedesktop.DBus.Error.InvalidArgs: not the application's helper"});
  EXPECT_TRUE(authority.questions.empty());
}

TEST_F(BlessingFixture, AMakerThatCannotBeIdentifiedIsNeverLookedForByTheBusesPid) {
  // 51 has no entry in `makers`, and ":1.9" was never connected; both end unidentified, and
  // `openedByPid` staying empty shows the gate never falls back to looking up a process by the
  // bus's pid.
  bless(":1.7", 51);  // a socket whose maker is unknown
  bless(":1.9");      // a connection the bus does not know
  EXPECT_EQ(outcomes, std::vector<std::string>(2, kUnidentified));
  EXPECT_TRUE(authority.questions.empty());
  EXPECT_TRUE(authority.openedByPid.empty());
}

// Only where the kernel cannot name a socket's maker: the process at the bus's pid, and only
// while it holds the very file that came with the request.
TEST_F(BlessingFixture, WithoutProofsTheProcessAtTheBusesPidMustHoldTheRequestsFile) {
  authority.proofs = false;
  struct Case {
    const char* what;
    std::function<void(FakeCallerAuthority&)> before;
    std::function<void(FakeCallerAuthority&)> during;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {"holds it", [](FakeCallerAuthority&) {}, [](FakeCallerAuthority&) {}, kInstalled},
      {"does not hold it", [](FakeCallerAuthority& a) { a.processes[kRecorded].holding.clear(); },
       [](FakeCallerAuthority&) {}, kUnidentified},
      {"lets go of it during the check", [](FakeCallerAuthority&) {},
       [](FakeCallerAuthority& a) { a.processes[kRecorded].holding.clear(); }, kUnidentified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One gate serves all three cases, so outcomes and the held file are reset each time; "does
    // not hold it" clears the holding, which would otherwise carry over.
    outcomes.clear();
    authority.processes[kRecorded].holding = {kCarried};
    c.before(authority);
    bless();
    // A request refused before polkit has no question to answer.
    if (!authority.questions.empty()) {
      EXPECT_EQ(authority.questions[0].subject.pid, kRecorded);
      c.during(authority);
      // A yes after the process let go of the file still ends unidentified, so the holding is
      // looked at again after polkit answers.
      authority.answer(polkit::Answer::Authorized);
    }
    EXPECT_EQ(outcomes, std::vector<std::string>{c.outcome});
  }
}

TEST_F(BlessingFixture, OneUsersFloodIsBusyAndAnotherUsersRequestIsAskedAtOnce) {
  authority.connect(":1.8", kOtherUser, kRecorded);
  // Process 777 of kOtherUser holds kCarried and, through proof 77, is the maker for every request
  // of ":1.8".
  authority.processes[777] = {kOtherUser, kOtherUser, 1, false, {kCarried}};
  authority.makers[77] = 777;
  // Three more requests than the per-uid limit of questions.
  for (size_t i = 0; i < BlessingGate::kQuestionsPerUid + 3; ++i) bless(":1.8", 77);
  EXPECT_EQ(authority.questions.size(), BlessingGate::kQuestionsPerUid);
  EXPECT_EQ(outcomes, std::vector<std::string>(3, std::string(security::kBlessingBusyError) + ": " +
                                                      security::kBlessingBusy));
  // Busy is decided before the file is examined: only the requests that got a question had their
  // file checked.
  EXPECT_EQ(checked, static_cast<int>(BlessingGate::kQuestionsPerUid)) << "a busy request's file was looked at";
  const int lookedUp = authority.lookedUp;
  bless(":1.8", 77);
  // A further request on ":1.8" reuses the bus's earlier answer about that connection.
  EXPECT_EQ(authority.lookedUp, lookedUp) << "the bus is asked once per connection";
  outcomes.clear();
  // kDesktopUser's request gets a question even though kOtherUser's share is full; answering the
  // kHost question picks it out among the others.
  bless();
  ASSERT_EQ(authority.questions.size(), BlessingGate::kQuestionsPerUid + 1);
  authority.answer(polkit::Answer::Authorized, false, {}, kHost);
  EXPECT_EQ(outcomes, std::vector<std::string>{kInstalled});
}

// What the host says for each answer: "not authorized" for polkit's refusal alone, and a reason
// to try again where nothing was refused.
TEST(BlessingFailure, OnlyPolkitsRefusalReadsNotAuthorized) {
  struct Case {
    const char* error;
    const char* message;
    bool notAuthorized;
    // nullptr: the failure must carry no reason at all.
    const char* reason;  // part of the why: line, or nothing
  };
  const std::vector<Case> cases{
      {security::kBlessingNotAuthorizedError, security::kBlessingNotAuthorized, true, "polkit did not let"},
      {security::kBlessingPolkitUnavailableError, security::kBlessingPolkitUnavailable, false,
       "this is no refusal: the next call that needs the helper tries again"},
      {security::kBlessingBusyError, security::kBlessingBusy, false, "busy with other installation requests"},
      {"org.freedesktop.DBus.Error.LimitsExceeded", "Rejected: destination has a full message queue", false,
       "the blessing service's queue is full"},
      {"org.freedesktop.DBus.Error.AccessDenied", security::kBlessingUnidentified, false, nullptr},
      {"org.freedesktop.DBus.Error.ServiceUnknown", "The name is not activatable", false, "is not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The message passes through unchanged as `why`; only the error name chooses the reason.
    auto failure = security::blessingFailureOf(c.error, c.message);
    EXPECT_EQ(failure.why, c.message);
    EXPECT_EQ(failure.why.find("not authorized") != std::string::npos, c.notAuthorized);
    if (c.reason == nullptr) {
      EXPECT_FALSE(failure.reason.has_value());
    } else {
      ASSERT_TRUE(failure.reason.has_value());
      EXPECT_NE(failure.reason->find(c.reason), std::string::npos) << *failure.reason;
      // No reason, even for polkit's own refusal, contains "not authorized", so those words come
      // only from the refusal's message.
      EXPECT_EQ(failure.reason->find("not authorized"), std::string::npos);
    }
  }
}

}  // namespace
