// The helper's decision about its callers, against an authority of the test's (the bus's word
// about each connection, the processes behind them, and polkit's answers, given when the test
// says) and on virtual time.
#include "helper/CallerGate.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/VirtualQueue.h"
#include "tests/unit/FakeCallerAuthority.h"

namespace {
namespace polkit = platform::security::polkit;
using helper::BusCredentials;
using helper::CallerGate;
using helper::IncomingCall;
using helper::testing::FakeCallerAuthority;
using helper::testing::kDesktopUser;
using helper::testing::kOtherUser;

constexpr const char* kControlAction = "com.veltrano.app.helper.control";
constexpr const char* kRefused = "this user may not use the VPN helper: polkit refused com.veltrano.app.helper.control";
constexpr const char* kUnidentified = "this user may not use the VPN helper: the calling process could not be identified";
constexpr const char* kUnasked =
    "polkit could not be asked whether this user may use the VPN helper (com.veltrano.app.helper.control); this is "
    "no refusal: try again";
constexpr const char* kBusy = "the VPN helper is busy with other callers of this user; this is no refusal: try again";

// What became of the calls sent through the gate, in order: "served <tag>" or "refused <tag>: why".
class GateFixture : public ::testing::Test {
 protected:
  void send(const std::string& sender, const std::string& tag, bool expectsReply = true) {
    IncomingCall call;
    call.sender = sender;
    call.expectsReply = expectsReply;
    call.serve = [this, tag](uid_t uid) {
      outcomes.push_back("served " + tag);
      servedUids.push_back(uid);
    };
    call.refuse = [this, tag, expectsReply](const helper::Refusal& refusal) {
      EXPECT_TRUE(expectsReply) << "a one-way call is never answered";
      outcomes.push_back("refused " + tag + ": " + refusal.why);
      errorNames.emplace_back(refusal.name);
    };
    gate->receive(std::move(call));
    queue.runUntilIdle();  // the bus's answers about the connection
  }

  std::unique_ptr<CallerGate> makeGate(CallerGate::Rule rule, std::set<uid_t> uids = {}) {
    return std::make_unique<CallerGate>(rule, std::move(uids), authority, queue,
                                        [this](const std::string& line) { log.push_back(line); });
  }

  // A connection of `uid` whose process `pid` proves itself with the socket numbered `pid`.
  void connectProven(const std::string& sender, uid_t uid, pid_t pid) {
    authority.connect(sender, uid, 1);  // the pid the bus recorded: some other process's
    authority.processes[pid].realUid = uid;
    authority.processes[pid].effectiveUid = uid;
    authority.makers[pid] = pid;
    EXPECT_EQ(gate->prove(sender, pid), std::nullopt);
  }

  platform::dispatch::VirtualQueue queue;
  FakeCallerAuthority authority{queue};
  std::vector<std::string> log;
  std::unique_ptr<CallerGate> gate = makeGate(CallerGate::Rule::Polkit);
  std::vector<std::string> outcomes;
  std::vector<std::string> errorNames;
  std::vector<uid_t> servedUids;  // the uid each served call ran for
};

// --- the polkit rule: one case per way a caller's check can end (a kernel without proofs: by
// the pid the bus recorded) ---

struct PolkitCase {
  const char* name;
  std::function<void(FakeCallerAuthority&)> arrange;  // before the call
  std::optional<polkit::Answer> answer;               // nothing: polkit must not be asked
  bool challenge = false;
  std::function<void(FakeCallerAuthority&)> duringCheck = [](FakeCallerAuthority&) {};
  const char* outcome = "";  // "served", or what the caller is told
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
      const auto& question = authority.questions.back();
      EXPECT_EQ(question.action, kControlAction);
      EXPECT_EQ(question.subject.kind, "unix-process");
      EXPECT_EQ(question.subject.pid, 321);
      EXPECT_EQ(question.subject.startTime, 4242u);
      EXPECT_EQ(question.subject.uid, kDesktopUser);
      EXPECT_TRUE(outcomes.empty()) << "nothing runs before polkit answers";
      c.duringCheck(authority);
      authority.answer(*c.answer, c.challenge);
    } else {
      EXPECT_TRUE(authority.questions.empty()) << "polkit is not asked";
    }
    std::string expected = std::string(c.outcome) == "served" ? "served exitHelper"
                           : expectsReply                      ? "refused exitHelper: " + std::string(c.outcome)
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

INSTANTIATE_TEST_SUITE_P(
    Gate, PolkitRuleTest,
    ::testing::Values(
        PolkitCase{"allowed", [](FakeCallerAuthority&) {}, polkit::Answer::Authorized, false,
                   [](FakeCallerAuthority&) {}, "served"},
        PolkitCase{"refused", [](FakeCallerAuthority&) {}, polkit::Answer::NotAuthorized, false,
                   [](FakeCallerAuthority&) {}, kRefused, "polkit refused"},
        PolkitCase{"authentication_needed", [](FakeCallerAuthority&) {}, polkit::Answer::NotAuthorized, true,
                   [](FakeCallerAuthority&) {},
                   "this user may not use the VPN helper: com.veltrano.app.helper.control needs authentication, "
                   "which the helper cannot ask for",
                   "authentication needed"},
        PolkitCase{"no_answer", [](FakeCallerAuthority&) {}, polkit::Answer::Failed, false,
                   [](FakeCallerAuthority&) {}, kUnasked, "polkit could not be asked about process 321: timed out"},
        PolkitCase{"pid_reused_by_another_user",
                   [](FakeCallerAuthority& a) { a.processes[321].effectiveUid = kOtherUser; }, std::nullopt, false,
                   [](FakeCallerAuthority&) {}, kUnidentified, "process 321 runs as uid 1000/1001"},
        PolkitCase{"pid_reused_by_a_setuid_process",
                   [](FakeCallerAuthority& a) { a.processes[321].effectiveUid = 0; }, std::nullopt, false,
                   [](FakeCallerAuthority&) {}, kUnidentified, "process 321 runs as uid 1000/0"},
        PolkitCase{"pid_of_another_real_user", [](FakeCallerAuthority& a) { a.processes[321].realUid = kOtherUser; },
                   std::nullopt, false, [](FakeCallerAuthority&) {}, kUnidentified,
                   "process 321 runs as uid 1001/1000"},
        PolkitCase{"process_gone_before_the_check", [](FakeCallerAuthority& a) { a.processes.clear(); },
                   std::nullopt, false, [](FakeCallerAuthority&) {}, kUnidentified, "its process 321 is gone"},
        PolkitCase{"process_exited_during_the_check", [](FakeCallerAuthority&) {}, polkit::Answer::Authorized, false,
                   [](FakeCallerAuthority& a) { a.processes[321].exited = true; }, kUnidentified,
                   "process 321 exited during the check"},
        PolkitCase{"connection_gone", [](FakeCallerAuthority& a) { a.connections.clear(); }, std::nullopt, false,
                   [](FakeCallerAuthority&) {}, kUnidentified, "not on the bus"},
        PolkitCase{"root", [](FakeCallerAuthority& a) { a.connect(":1.7", 0, 321); }, std::nullopt, false,
                   [](FakeCallerAuthority&) {}, "served"}),
    [](const auto& info) { return std::string(info.param.name); });

// A question that cannot be sent is sent again a few times; then its calls are told that polkit
// could not be asked (no refusal, nothing remembered: the next call asks again).
TEST_F(GateFixture, AnAuthorityThatCannotBeAskedIsNoRefusal) {
  authority.connect(":1.7", kDesktopUser, 321);
  authority.processes[321] = {};
  authority.unreachable = true;
  send(":1.7", "access");
  send(":1.7", "exitHelper", false);
  EXPECT_TRUE(outcomes.empty()) << "never answered from inside the call";
  queue.advanceBy(std::chrono::seconds(1));
  EXPECT_EQ(authority.asked, 1 + CallerGate::kRetries);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"refused access: " + std::string(kUnasked)}));
  EXPECT_EQ(errorNames, (std::vector<std::string>{"com.veltrano.app.helper.Error.PolkitUnavailable"}));
  authority.unreachable = false;
  send(":1.7", "access");
  ASSERT_EQ(authority.questions.size(), 1u) << "asked again at once";
  authority.answer(polkit::Answer::Authorized);
  EXPECT_EQ(outcomes.back(), "served access");
}

// The bus turned the question away (its limit of calls waiting per connection): asked again,
// and an answer then is the answer.
TEST_F(GateFixture, AQuestionTheBusTurnedAwayIsAskedAgain) {
  authority.connect(":1.7", kDesktopUser, 321);
  authority.processes[321] = {};
  send(":1.7", "access");
  authority.answer(polkit::Answer::Failed, false, "org.freedesktop.DBus.Error.LimitsExceeded");
  EXPECT_TRUE(outcomes.empty());
  queue.advanceBy(CallerGate::kRetryDelay);
  ASSERT_EQ(authority.questions.size(), 1u);
  authority.answer(polkit::Answer::Authorized);
  EXPECT_EQ(outcomes, std::vector<std::string>{"served access"});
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

TEST_F(GateFixture, AnAllowedConnectionStaysAllowedAndARefusalIsAskedAgainAfterAWhile) {
  authority.connect(":1.7", kDesktopUser, 321);
  authority.processes[321] = {};
  send(":1.7", "access");
  authority.answer(polkit::Answer::NotAuthorized);
  send(":1.7", "access");
  EXPECT_TRUE(authority.questions.empty()) << "a refusal is remembered for a while";
  queue.advanceBy(CallerGate::kRefusalKept);
  send(":1.7", "access");
  ASSERT_EQ(authority.questions.size(), 1u) << "and then asked again";
  authority.answer(polkit::Answer::Authorized);
  send(":1.7", "iosOn");
  // Kept for the connection's life: its last one-way message counts even once it has left.
  authority.connections.clear();
  send(":1.7", "exitHelper", false);
  EXPECT_TRUE(authority.questions.empty());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"refused access: " + std::string(kRefused),
                                                "refused access: " + std::string(kRefused), "served access",
                                                "served iosOn", "served exitHelper"}));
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

// At its cap the gate forgets settled connections, never one whose check is under way: that
// one's calls are still served when polkit answers.
TEST_F(GateFixture, AtItsCapTheGateKeepsTheChecksUnderWay) {
  authority.connect(":1.checking", kDesktopUser, 321);
  authority.processes[321] = {};
  send(":1.checking", "access");
  send(":1.checking", "iosOn");
  for (size_t i = 1; i < CallerGate::kMostCallers; ++i) {
    const std::string root = ":2." + std::to_string(i);
    authority.connect(root, 0, 1);
    send(root, "root");
  }
  authority.connect(":3.1", 0, 1);
  send(":3.1", "beyond the cap");
  outcomes.clear();
  authority.answer(polkit::Answer::Authorized);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"served access", "served iosOn"}));
}

// --- proofs: each connection is judged by the process that made its proof ---

TEST_F(GateFixture, AProvenConnectionIsJudgedByItsProcessNeverByTheBusesPid) {
  authority.proofs = true;
  authority.processes[1] = {};  // at the pid the bus recorded: a process polkit would allow
  connectProven(":1.7", kDesktopUser, 555);
  send(":1.7", "access");
  ASSERT_EQ(authority.questions.size(), 1u);
  EXPECT_EQ(authority.questions[0].subject.pid, 555);
  EXPECT_TRUE(authority.openedByPid.empty()) << "the bus's pid was looked at";
  authority.answer(polkit::Answer::Authorized);
  EXPECT_EQ(outcomes, std::vector<std::string>{"served access"});
  EXPECT_EQ(servedUids, std::vector<uid_t>{kDesktopUser}) << "run for the connection's uid";
  EXPECT_EQ(gate->prove(":1.7", 555), "this connection has proven its process already");
}

TEST_F(GateFixture, WhereProofsArePossibleAConnectionWithoutOneIsRefused) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases{
      {"no proof", [] {}},
      {"a proof whose maker is gone",
       [this] {
         authority.makers[9] = 999;  // no such process
         EXPECT_EQ(gate->prove(":1.7", 9), "the calling process could not be identified");
       }},
      {"a proof that came after the first call",
       [this] {
         send(":1.7", "early");
         authority.makers[555] = 321;
         EXPECT_EQ(gate->prove(":1.7", 555), std::nullopt) << "taken: the next call asks";
         send(":1.7", "after");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    authority = FakeCallerAuthority(queue);
    authority.proofs = true;
    authority.connect(":1.7", kDesktopUser, 321);
    authority.processes[321] = {};  // at the pid the bus recorded, allowed if asked
    gate = makeGate(CallerGate::Rule::Polkit);
    outcomes.clear();
    c.arrange();
    send(":1.7", "access");
    EXPECT_TRUE(authority.openedByPid.empty()) << "looked for by the bus's pid";
    if (std::string(c.what) == "a proof that came after the first call") {
      ASSERT_EQ(authority.questions.size(), 1u);
      EXPECT_EQ(outcomes, std::vector<std::string>{"refused early: " + std::string(kUnidentified)});
      continue;
    }
    EXPECT_TRUE(authority.questions.empty()) << "polkit was asked";
    EXPECT_EQ(outcomes, std::vector<std::string>{"refused access: " + std::string(kUnidentified)});
  }
}

// A refused connection's later calls cost nothing for a while: no question, and no look-up on
// the bus either, whatever it was refused for.
TEST_F(GateFixture, ARefusedConnectionsRepeatedCallsCostNothing) {
  authority.proofs = true;
  authority.connect(":1.7", kDesktopUser, 321);  // without a proof
  connectProven(":1.8", kDesktopUser, 555);
  send(":1.8", "first");
  authority.answer(polkit::Answer::NotAuthorized);
  const int lookedUp = authority.lookedUp;
  for (int i = 0; i < 3; ++i) {
    send(":1.7", "unproven");
    send(":1.8", "refused");
  }
  EXPECT_EQ(authority.lookedUp, lookedUp + 1) << "the unproven connection's first call only";
  EXPECT_EQ(authority.asked, 1);
  EXPECT_EQ(outcomes.size(), 7u);
}

TEST_F(GateFixture, AnAllowedConnectionIsRefusedOnceItsProcessHasExited) {
  authority.proofs = true;
  connectProven(":1.7", kDesktopUser, 555);
  send(":1.7", "access");
  authority.answer(polkit::Answer::Authorized);
  authority.processes[555].exited = true;  // another process holds the connection now
  send(":1.7", "iosOn");
  EXPECT_EQ(outcomes, (std::vector<std::string>{"served access", "refused iosOn: " + std::string(kUnidentified)}));
}

// A refusal is remembered for the connection and for the process it was about, not for the
// user: another process of the user (its host in the active session) is still asked about.
TEST_F(GateFixture, ARefusalIsRememberedForTheProcessNotForTheUser) {
  authority.proofs = true;
  connectProven(":1.7", kDesktopUser, 555);
  connectProven(":1.8", kDesktopUser, 555);
  connectProven(":1.9", kDesktopUser, 777);
  send(":1.7", "first");
  authority.answer(polkit::Answer::NotAuthorized);
  send(":1.8", "same process");
  EXPECT_TRUE(authority.questions.empty()) << "the same process is asked about again";
  send(":1.9", "another process");
  ASSERT_EQ(authority.questions.size(), 1u);
  authority.answer(polkit::Answer::Authorized);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"refused first: " + std::string(kRefused),
                                                "refused same process: " + std::string(kRefused),
                                                "served another process"}));
}

// --- no user crowds out another ---

TEST_F(GateFixture, OneUsersFloodNeverDelaysAnotherUsersQuestion) {
  authority.proofs = true;
  const size_t flood = CallerGate::kQuestionsPerUid + CallerGate::kMostWaitingChecksPerUid + 10;
  for (size_t i = 0; i < flood; ++i) {
    const std::string sender = ":1." + std::to_string(100 + i);
    connectProven(sender, kOtherUser, static_cast<pid_t>(1000 + i));
    send(sender, "flood");
  }
  EXPECT_EQ(authority.questions.size(), CallerGate::kQuestionsPerUid) << "the flooding user's share only";
  EXPECT_EQ(outcomes, std::vector<std::string>(10, "refused flood: " + std::string(kBusy)));
  EXPECT_EQ(errorNames, std::vector<std::string>(10, "com.veltrano.app.helper.Error.Busy"));
  connectProven(":1.7", kDesktopUser, 555);
  send(":1.7", "access");
  ASSERT_EQ(authority.questions.size(), CallerGate::kQuestionsPerUid + 1) << "asked at once";
  authority.answer(polkit::Answer::Authorized, false, {}, 555);
  EXPECT_EQ(outcomes.back(), "served access");
  // Busy is no refusal: the same connection is taken once there is room.
  for (int i = 0; i < 2; ++i) authority.answer(polkit::Answer::NotAuthorized);
  const size_t told = outcomes.size();
  send(":1." + std::to_string(100 + flood - 1), "again");
  EXPECT_EQ(outcomes.size(), told) << outcomes.back();
}

// Many users flooding at once fill every question's slot; a user who comes later waits for at
// most one question of each user before it (the users take turns), not for their floods.
TEST_F(GateFixture, UsersWaitingForASlotTakeTurns) {
  authority.proofs = true;
  const size_t users = CallerGate::kMostQuestions / CallerGate::kQuestionsPerUid + 4;
  pid_t pid = 1000;
  for (size_t user = 0; user < users; ++user) {
    for (size_t i = 0; i < CallerGate::kQuestionsPerUid + 8; ++i) {
      const std::string sender = ":9" + std::to_string(user) + "." + std::to_string(i);
      connectProven(sender, static_cast<uid_t>(2000 + user), ++pid);
      send(sender, "flood");
    }
  }
  ASSERT_EQ(authority.questions.size(), CallerGate::kMostQuestions);
  connectProven(":1.7", kDesktopUser, 555);
  send(":1.7", "access");
  size_t answered = 0;
  while (std::none_of(authority.questions.begin(), authority.questions.end(),
                      [](const auto& q) { return q.subject.pid == 555; })) {
    ASSERT_LE(answered, users) << "waited behind other users' floods";
    authority.answer(polkit::Answer::NotAuthorized);
    ++answered;
  }
  EXPECT_LE(answered, users - CallerGate::kMostQuestions / CallerGate::kQuestionsPerUid + 1);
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
                                                "refused :1.4: " + std::string(kUnidentified)}));
  EXPECT_TRUE(authority.questions.empty());
  authority.proofs = true;
  EXPECT_EQ(gate->prove(":1.2", 77), std::nullopt) << "no proof is needed, and none is looked at";
}

// --- the bus's credentials ---

// A reply to GetConnectionCredentials, made on a connection that never talks.
class CredentialsReply {
 public:
  CredentialsReply() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    other_ = ends[1];
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_fd(bus_, ends[0], ends[0]) < 0 || sd_bus_start(bus_) < 0) std::abort();
  }
  ~CredentialsReply() {
    sd_bus_message_unref(reply_);
    sd_bus_close_unref(bus_);
    ::close(other_);
  }
  CredentialsReply(const CredentialsReply&) = delete;
  CredentialsReply& operator=(const CredentialsReply&) = delete;

  sd_bus_message* with(std::optional<uint32_t> uid, std::optional<uint32_t> pid) {
    bool made = sd_bus_message_new(bus_, &reply_, SD_BUS_MESSAGE_METHOD_RETURN) >= 0 &&
                sd_bus_message_open_container(reply_, 'a', "{sv}") >= 0;
    if (pid) made = made && sd_bus_message_append(reply_, "{sv}", "ProcessID", "u", *pid) >= 0;
    made = made && sd_bus_message_append(reply_, "{sv}", "LinuxSecurityLabel", "s", "unconfined") >= 0;
    if (uid) made = made && sd_bus_message_append(reply_, "{sv}", "UnixUserID", "u", *uid) >= 0;
    made = made && sd_bus_message_close_container(reply_) >= 0 && sd_bus_message_seal(reply_, 1, 0) >= 0 &&
           sd_bus_message_rewind(reply_, 1) >= 0;
    if (!made) std::abort();
    return reply_;
  }

 private:
  sd_bus* bus_ = nullptr;
  sd_bus_message* reply_ = nullptr;
  int other_ = -1;
};

TEST(BusCredentials, WithoutAUidTheConnectionIsNobodyKnownNeverRoot) {
  {
    CredentialsReply reply;
    auto credentials = helper::credentialsFrom(reply.with(kDesktopUser, 321));
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->uid, kDesktopUser);
    EXPECT_EQ(credentials->pid, 321);
  }
  {
    CredentialsReply reply;
    EXPECT_FALSE(helper::credentialsFrom(reply.with(std::nullopt, 321)).has_value());
  }
}

}  // namespace
