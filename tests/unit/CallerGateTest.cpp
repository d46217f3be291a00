// The helper's decision about its callers, against an authority of the test's: the bus's word
// about each connection, the processes behind them, and polkit's answers, given when the test says.
#include "helper/CallerGate.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace polkit = platform::security::polkit;
using helper::BusCredentials;
using helper::CallerGate;
using helper::ProcessHandle;
using helper::IncomingCall;

constexpr uid_t kDesktopUser = 1000;
constexpr uid_t kOtherUser = 1001;
constexpr const char* kControlAction = "com.veltrano.app.helper.control";

class FakeAuthority final : public helper::CallerAuthority {
 public:
  struct Process {
    uid_t realUid = kDesktopUser;
    uid_t effectiveUid = kDesktopUser;
    uint64_t startTime = 4242;
    bool exited = false;
  };
  struct Question {
    polkit::Subject subject;
    std::function<void(const polkit::Verdict&)> done;
  };

  void connect(const std::string& sender, uid_t uid, pid_t pid) { connections[sender] = {uid, pid}; }

  std::optional<BusCredentials> credentials(const std::string& sender) override {
    auto found = connections.find(sender);
    if (found == connections.end()) return std::nullopt;
    BusCredentials credentials;
    credentials.uid = found->second.first;
    credentials.pid = found->second.second;
    return credentials;
  }

  std::unique_ptr<ProcessHandle> openProcess(BusCredentials& credentials) override {
    if (processes.count(credentials.pid) == 0) return nullptr;
    return std::make_unique<Handle>(*this, credentials.pid);
  }

  void checkAuthorization(const polkit::Subject& subject,
                          std::function<void(const polkit::Verdict&)> done) override {
    if (failAtOnce) {
      done(polkit::Verdict{polkit::Answer::Failed, false, "no authority"});
      return;
    }
    questions.push_back({subject, std::move(done)});
  }

  // Answers the oldest question still open.
  void answer(polkit::Answer answer, bool challenge = false) {
    ASSERT_FALSE(questions.empty()) << "polkit was not asked";
    Question question = std::move(questions.front());
    questions.erase(questions.begin());
    question.done(polkit::Verdict{answer, challenge, answer == polkit::Answer::Failed ? "timed out" : ""});
  }

  std::map<std::string, std::pair<uid_t, pid_t>> connections;
  std::map<pid_t, Process> processes;
  std::vector<Question> questions;
  bool failAtOnce = false;

 private:
  // A handle that follows the fake process of its pid, as a pidfd follows its process.
  class Handle final : public ProcessHandle {
   public:
    Handle(FakeAuthority& authority, pid_t pid) : authority_(authority), pid_(pid) {}
    [[nodiscard]] pid_t pid() const override { return pid_; }
    std::optional<Facts> facts() override {
      const Process& process = authority_.processes.at(pid_);
      if (process.exited) return std::nullopt;
      return Facts{process.realUid, process.effectiveUid, process.startTime};
    }
    bool exited() override { return authority_.processes.at(pid_).exited; }

   private:
    FakeAuthority& authority_;
    pid_t pid_;
  };
};

// What became of the calls sent through the gate, in order: "served <tag>" or "refused <tag>: why".
class GateFixture : public ::testing::Test {
 protected:
  void send(const std::string& sender, const std::string& tag, bool expectsReply = true) {
    IncomingCall call;
    call.sender = sender;
    call.expectsReply = expectsReply;
    call.serve = [this, tag] { outcomes.push_back("served " + tag); };
    call.refuse = [this, tag, expectsReply](const std::string& why) {
      EXPECT_TRUE(expectsReply) << "a one-way call is never answered";
      outcomes.push_back("refused " + tag + ": " + why);
    };
    gate->receive(std::move(call));
  }

  std::unique_ptr<CallerGate> makeGate(CallerGate::Rule rule, std::set<uid_t> uids = {}) {
    return std::make_unique<CallerGate>(rule, std::move(uids), authority,
                                        [this](const std::string& line) { log.push_back(line); });
  }

  FakeAuthority authority;
  std::vector<std::string> log;
  std::unique_ptr<CallerGate> gate = makeGate(CallerGate::Rule::Polkit);
  std::vector<std::string> outcomes;
};

// --- the polkit rule: one case per way a caller's check can end ---

struct PolkitCase {
  const char* name;
  std::function<void(FakeAuthority&)> arrange;  // before the call
  std::optional<polkit::Answer> answer;         // nothing: polkit must not be asked
  bool challenge = false;
  std::function<void(FakeAuthority&)> duringCheck = [](FakeAuthority&) {};
  const char* outcome = "";  // "served", or the refusal's words
  const char* logged = "";   // the log's reason for a refusal
};

void PrintTo(const PolkitCase& c, std::ostream* os) { *os << c.name; }

class PolkitRuleTest : public GateFixture, public ::testing::WithParamInterface<PolkitCase> {};

TEST_P(PolkitRuleTest, DecidesEveryMessageOnTheCallersVerdict) {
  const auto& c = GetParam();
  // Each message alone, the one-way exitHelper first: a refused caller's one-way message must do
  // nothing, as its calls that expect a reply are refused.
  for (bool expectsReply : {false, true}) {
    SCOPED_TRACE(expectsReply ? "a call with a reply" : "a one-way call");
    authority.connections.clear();
    authority.processes.clear();
    authority.connect(":1.7", kDesktopUser, 321);
    authority.processes[321] = {};
    c.arrange(authority);
    outcomes.clear();
    const int before = static_cast<int>(authority.questions.size());
    send(":1.7", "exitHelper", expectsReply);
    if (c.answer) {
      ASSERT_EQ(authority.questions.size(), static_cast<size_t>(before) + 1);
      const auto& subject = authority.questions.back().subject;
      EXPECT_EQ(subject.kind, "unix-process");
      EXPECT_EQ(subject.pid, 321);
      EXPECT_EQ(subject.startTime, 4242u);
      EXPECT_EQ(subject.uid, kDesktopUser);
      EXPECT_TRUE(outcomes.empty()) << "nothing runs before polkit answers";
      c.duringCheck(authority);
      authority.answer(*c.answer, c.challenge);
    } else {
      EXPECT_TRUE(authority.questions.empty()) << "polkit is not asked";
    }
    std::string expected = std::string(c.outcome) == "served" ? "served exitHelper"
                           : expectsReply ? "refused exitHelper: this user may not use the VPN helper: " +
                                                std::string(c.outcome)
                                          : "";
    EXPECT_EQ(outcomes, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
    if (std::string(c.outcome) != "served") {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_NE(log[0].find(c.logged), std::string::npos) << log[0];
    }
    log.clear();
    gate = makeGate(CallerGate::Rule::Polkit);
  }
}

constexpr const char* kUnidentified = "the calling process could not be identified";

INSTANTIATE_TEST_SUITE_P(
    Gate, PolkitRuleTest,
    ::testing::Values(
        PolkitCase{"allowed", [](FakeAuthority&) {}, polkit::Answer::Authorized, false, [](FakeAuthority&) {},
                   "served"},
        PolkitCase{"refused", [](FakeAuthority&) {}, polkit::Answer::NotAuthorized, false, [](FakeAuthority&) {},
                   "polkit refused com.veltrano.app.helper.control", "polkit refused"},
        PolkitCase{"authentication_needed", [](FakeAuthority&) {}, polkit::Answer::NotAuthorized, true,
                   [](FakeAuthority&) {},
                   "com.veltrano.app.helper.control needs authentication, which the helper cannot ask for",
                   "authentication needed"},
        PolkitCase{"no_answer", [](FakeAuthority&) {}, polkit::Answer::Failed, false, [](FakeAuthority&) {},
                   "polkit gave no answer for com.veltrano.app.helper.control", "polkit gave no answer: timed out"},
        PolkitCase{"pid_reused_by_another_user", [](FakeAuthority& a) { a.processes[321].effectiveUid = kOtherUser; },
                   std::nullopt, false, [](FakeAuthority&) {}, kUnidentified, "process 321 runs as uid 1000/1001"},
        PolkitCase{"pid_reused_by_a_setuid_process", [](FakeAuthority& a) { a.processes[321].effectiveUid = 0; },
                   std::nullopt, false, [](FakeAuthority&) {}, kUnidentified, "process 321 runs as uid 1000/0"},
        PolkitCase{"pid_of_another_real_user", [](FakeAuthority& a) { a.processes[321].realUid = kOtherUser; },
                   std::nullopt, false, [](FakeAuthority&) {}, kUnidentified, "process 321 runs as uid 1001/1000"},
        PolkitCase{"process_gone_before_the_check", [](FakeAuthority& a) { a.processes.clear(); }, std::nullopt,
                   false, [](FakeAuthority&) {}, kUnidentified, "its process 321 is gone"},
        PolkitCase{"process_exited_during_the_check", [](FakeAuthority&) {}, polkit::Answer::Authorized, false,
                   [](FakeAuthority& a) { a.processes[321].exited = true; }, kUnidentified,
                   "process 321 exited during the check"},
        PolkitCase{"connection_gone", [](FakeAuthority& a) { a.connections.clear(); }, std::nullopt, false,
                   [](FakeAuthority&) {}, kUnidentified, "not on the bus"},
        PolkitCase{"root", [](FakeAuthority& a) { a.connect(":1.7", 0, 321); }, std::nullopt, false,
                   [](FakeAuthority&) {}, "served"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GateFixture, AnAuthorityThatCannotBeAskedRefusesAtOnce) {
  authority.connect(":1.7", kDesktopUser, 321);
  authority.processes[321] = {};
  authority.failAtOnce = true;
  send(":1.7", "access");
  send(":1.7", "exitHelper", false);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"refused access: this user may not use the VPN helper: polkit gave "
                                                "no answer for com.veltrano.app.helper.control"}));
}

// --- order and memory of verdicts ---

TEST_F(GateFixture, ACallersMessagesWaitForItsCheckInOrderWhileOthersGoOn) {
  authority.connect(":1.7", kDesktopUser, 321);
  authority.processes[321] = {};
  authority.connect(":1.8", 0, 1);
  send(":1.7", "access");
  send(":1.8", "getVersionWithCompletion");
  send(":1.7", "iosOn");
  send(":1.7", "exitHelper", false);
  EXPECT_EQ(outcomes, std::vector<std::string>{"served getVersionWithCompletion"});
  EXPECT_EQ(authority.questions.size(), 1u) << "one question for the caller, not one per message";
  authority.answer(polkit::Answer::Authorized);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"served getVersionWithCompletion", "served access", "served iosOn",
                                                "served exitHelper"}));
}

TEST_F(GateFixture, AnAllowedConnectionStaysAllowedAndARefusalIsAskedAgain) {
  authority.connect(":1.7", kDesktopUser, 321);
  authority.processes[321] = {};
  send(":1.7", "access");
  authority.answer(polkit::Answer::NotAuthorized);
  send(":1.7", "access");
  ASSERT_EQ(authority.questions.size(), 1u) << "a refusal is not kept";
  authority.answer(polkit::Answer::Authorized);
  send(":1.7", "iosOn");
  // Kept for the connection's life: its last one-way message counts even once it has left.
  authority.connections.clear();
  send(":1.7", "exitHelper", false);
  EXPECT_TRUE(authority.questions.empty());
  EXPECT_EQ(outcomes, (std::vector<std::string>{
                          "refused access: this user may not use the VPN helper: polkit refused " +
                              std::string(kControlAction),
                          "served access", "served iosOn", "served exitHelper"}));
}

TEST_F(GateFixture, AVerdictIsNotLentToAnotherConnectionOfTheSameProcess) {
  authority.connect(":1.7", kDesktopUser, 321);
  authority.connect(":1.9", kDesktopUser, 321);
  authority.processes[321] = {};
  send(":1.7", "access");
  authority.answer(polkit::Answer::Authorized);
  send(":1.9", "access");
  EXPECT_EQ(authority.questions.size(), 1u) << "each connection is asked about";
}

TEST_F(GateFixture, TooManyWaitingCallsAreRefused) {
  authority.connect(":1.7", kDesktopUser, 321);
  authority.processes[321] = {};
  for (size_t i = 0; i <= CallerGate::kMostWaiting; ++i) send(":1.7", "iosOn");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], "refused iosOn: too many calls are waiting for this caller's check");
  authority.answer(polkit::Answer::Authorized);
  EXPECT_EQ(outcomes.size(), CallerGate::kMostWaiting + 1);
}

// --- the private machine's rule: root and the authorised uids, never polkit ---

TEST_F(GateFixture, UidRuleServesRootAndTheAuthorisedUidsOnly) {
  gate = makeGate(CallerGate::Rule::AuthorizedUids, {kDesktopUser});
  authority.connect(":1.1", 0, 1);
  authority.connect(":1.2", kDesktopUser, 2);
  authority.connect(":1.3", kOtherUser, 3);
  for (bool expectsReply : {false, true}) {
    for (const char* sender : {":1.1", ":1.2", ":1.3", ":1.4"}) send(sender, sender, expectsReply);
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"served :1.1", "served :1.2", "served :1.1", "served :1.2",
                                                "refused :1.3: uid 1001 may not use this helper",
                                                "refused :1.4: this user may not use the VPN helper: " + std::string(kUnidentified)}));
  EXPECT_TRUE(authority.questions.empty());
}

}  // namespace
