// Whole scenarios against real processes: the machine bus, the reference helper launched by bus
// activation, the sample core library. Each test has a private machine of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "helperlink/HelperConstants.h"
#include "tests/e2e/PrivateMachine.h"

namespace {

// The wait limit for every answer in these tests. It sits well above the roughly five-second reply
// time-out that the latency checks bound at 4900 ms, so a call answered by its time-out still
// returns within the limit.
constexpr auto kAnswerLimit = 15s;
// A distinctive token that anyTraceContains can search for. The tests expect it in no trace, and
// expect the core to keep only a "sha256:" fingerprint of it.
constexpr const char* kToken = "tok-7731-do-not-leak";

// The settings of the e2e session, sent the way the UI layer sends them.
void sendSettings(PrivateMachine& m) {
  // All six calls are issued before any answer is awaited, so they go out back to back in list
  // order.
  std::vector<std::shared_ptr<CallAnswer>> answers{
      m.call("init", args({{"app", "veltrano"}, {"device_name", "Ada's Mac"}, {"device_brand", "Apple"},
                           {"device_model", "Mac14,2"}, {"device_os_version", "14.2"}})),
      m.call("set_token", args({{"app", "veltrano"}, {"uid", "u-42"}, {"token", kToken}, {"device", "dev-9"},
                                {"version", "3.1.0"}})),
      m.call("set_hive", args({{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "eu-1"}})),
      m.call("set_force_routing", args({{"state", "off"}})),
      m.call("set_rules", args({{"rules", "[\"lan\"]"}})),
      m.call("on", args({{"tlsMode", "1"}})),
  };
  // Every answer must satisfy isNull, the form a settings call is expected to take when it
  // succeeds.
  for (auto& answer : answers) EXPECT_TRUE(isNull(answer->wait(kAnswerLimit)));
}

// The records of one helper process, the last one of each operation.
std::map<std::string, std::map<std::string, std::string>> lastRecords(const std::vector<CoreRecord>& records, pid_t pid) {
  std::map<std::string, std::map<std::string, std::string>> last;
  for (const auto& r : records) {
    // Records of other pids are skipped, so a replaced helper's records never mix with its
    // successor's. A later record of the same operation overwrites an earlier one, leaving only
    // the last fields.
    if (r.pid == pid) last[r.operation] = r.fields;
  }
  return last;
}

// What the core should hold after sendSettings().
void expectSessionSettings(const std::map<std::string, std::map<std::string, std::string>>& core) {
  // The ASSERT stops this function before at() could throw on a missing operation. Since map keys
  // are unique, the count is 0 or 1, so this is a presence check.
  ASSERT_EQ(core.count("init"), 1u);
  EXPECT_EQ(core.at("init").at("deviceName"), "Ada's Mac");
  EXPECT_EQ(core.at("init").at("deviceOsVersion"), "14.2");
  ASSERT_EQ(core.count("set_token"), 1u);
  EXPECT_EQ(core.at("set_token").at("uid"), "u-42");
  // rfind from position 0 returns 0 only when the stored token starts with "sha256:", so this
  // checks the prefix.
  EXPECT_EQ(core.at("set_token").at("token").rfind("sha256:", 0), 0u) << "the token is kept only as a fingerprint";
  ASSERT_EQ(core.count("set_hive"), 1u);
  // The whole map must match, so any extra or missing field fails. dnsProtocol and ipv6Enable were
  // never passed to set_hive, so they come from something other than that call's arguments.
  EXPECT_EQ(core.at("set_hive"), (std::map<std::string, std::string>{
                                     {"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "eu-1"}, {"dnsProtocol", "tls"}, {"ipv6Enable", "off"}}));
  // The UI's set_force_routing call reaches the core recorded under the operation name set_force.
  ASSERT_EQ(core.count("set_force"), 1u);
  EXPECT_EQ(core.at("set_force").at("state"), "off");
  ASSERT_EQ(core.count("set_rules"), 1u);
  EXPECT_EQ(core.at("set_rules").at("rules"), "[\"lan\"]");
  ASSERT_EQ(core.count("on"), 1u);
  EXPECT_EQ(core.at("on").at("tlsMode"), "1");
}

// The first access asks for authorization once and installs the helper. Later calls reuse it, so
// asked() stays at 1, no authorization reference is left live and nothing is printed.
TEST(Scenario, FreshMachineInstallsOnceAndAnswers) {
  PrivateMachine m;
  EXPECT_TRUE(isNull(m.call("access")->wait(kAnswerLimit)));
  EXPECT_EQ(m.agent().asked().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(m.installPath()));
  auto version = m.call("get_tunnel_version")->wait(kAnswerLimit);
  EXPECT_EQ(describeAnswer(version), "success(\"veltrano-core 2.7.1\")");
  EXPECT_TRUE(isNull(m.call("off")->wait(kAnswerLimit)));
  EXPECT_EQ(m.agent().asked().size(), 1u) << "installed once";
  EXPECT_EQ(m.agent().liveReferences(), 0);
  EXPECT_TRUE(m.output().empty());
}

TEST(Scenario, RefusedAuthorizationIsAnsweredAndAskedAgain) {
  PrivateMachine m;
  // Only one Deny is queued, so just the first request is refused. The second "on" asks again and
  // succeeds, making two requests in all.
  m.agent().queueVerdict(platform::security::AuthorizationVerdict::Deny);
  auto refused = m.call("on")->wait(kAnswerLimit);
  EXPECT_EQ(describeAnswer(refused),
            "error(xpc_connection_error, \"Helper installation error. Unable to get a valid loading authorization "
            "reference to load Helper daemon\", null)");
  EXPECT_TRUE(isNull(m.call("on")->wait(kAnswerLimit)));
  EXPECT_EQ(m.agent().asked().size(), 2u);
}

TEST(Scenario, SettingsReachTheCoreAsTheBridgeHoldsThem) {
  PrivateMachine m;
  sendSettings(m);
  // Empty when no helper is on the bus.
  auto pid = m.helperPid();
  ASSERT_TRUE(pid);
  expectSessionSettings(lastRecords(m.coreRecords(), *pid));
  EXPECT_EQ(describeAnswer(m.call("get_tunnel_version")->wait(kAnswerLimit)), "success(\"veltrano-core 2.7.1\")");
  // The raw token must never show up in any trace, whatever the core stores.
  EXPECT_FALSE(m.anyTraceContains(kToken));
}

// The machine's bus stops and comes back at the same address while the host runs: the lost bus
// invalidates the connection, the next command connects to the new bus, which launches the
// helper again, and that helper is given the settings.
TEST(Scenario, RestartedBusIsReachedAgainAndTheHelperGetsTheSettings) {
  PrivateMachine m;
  sendSettings(m);
  auto before = m.helperPid();
  ASSERT_TRUE(before);
  m.restartBus();
  // Polls every 20 ms for up to 10 s for the invalidation line. The assertion below checks once
  // more, so it reflects the final output.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto invalidated = [&] {
    auto lines = m.output();
    return std::find(lines.begin(), lines.end(), "Unable to connect to Helper although it is installed") != lines.end();
  };
  while (!invalidated() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(invalidated()) << "a lost bus invalidates the connection";

  auto version = m.call("get_tunnel_version");
  EXPECT_EQ(describeAnswer(version->wait(kAnswerLimit)), "success(\"veltrano-core 2.7.1\")");
  // An answer at about five seconds would be the call's time-out, so staying under 4900 ms shows
  // the new helper answered.
  EXPECT_LT(version->latency(), 4900ms) << "answered by the helper, not by the time-out";
  // Waits for a helper with a different pid to record "on", the last settings call, so its records
  // hold the whole replay.
  auto after = m.waitForOtherHelper(*before, "on", 10s);
  ASSERT_TRUE(after) << "the helper on the new bus is given the settings";
  expectSessionSettings(lastRecords(m.coreRecords(), *after));
}

TEST(Scenario, KilledHelperIsRelaunchedWithTheSettingsReplayed) {
  PrivateMachine m;
  sendSettings(m);
  auto before = m.helperPid();
  ASSERT_TRUE(before);
  // The helper leaves getTunnelVersion unanswered, so the call is still pending when the helper is
  // killed.
  m.setSilent("getTunnelVersion");
  auto pending = m.call("get_tunnel_version");
  std::this_thread::sleep_for(300ms);  // let it reach the helper
  ::kill(*before, SIGKILL);

  auto after = m.waitForOtherHelper(*before, "on", 10s);
  ASSERT_TRUE(after) << "the interrupted connection resumes and replays";
  expectSessionSettings(lastRecords(m.coreRecords(), *after));

  // The pending call ends with its time-out's null answer rather than an error. count() shows no
  // second answer followed from the relaunch.
  auto answer = pending->wait(kAnswerLimit);
  EXPECT_TRUE(isNull(answer)) << describeAnswer(answer);
  EXPECT_GE(pending->latency(), 4900ms) << "answered by its time-out";
  EXPECT_EQ(pending->count(), 1u);
  EXPECT_FALSE(m.anyTraceContains(kToken));
}

TEST(Scenario, SilentHelperIsAnsweredAtFiveSecondsAndTheNextCallWorks) {
  PrivateMachine m;
  ASSERT_TRUE(isNull(m.call("access")->wait(kAnswerLimit)));
  // Only iosOff is silenced, so off waits out its time-out, bounded between 4.9 and 7 s. The "on"
  // right after must pass within 3 s.
  m.setSilent("iosOff");
  auto off = m.call("off");
  auto answer = off->wait(kAnswerLimit);
  EXPECT_TRUE(isNull(answer)) << describeAnswer(answer);
  EXPECT_GE(off->latency(), 4900ms);
  EXPECT_LT(off->latency(), 7000ms);
  auto on = m.call("on");
  EXPECT_TRUE(isNull(on->wait(kAnswerLimit)));
  EXPECT_LT(on->latency(), 3000ms) << "answered by the helper, not by a time-out";
}

TEST(Scenario, OlderHelperIsReplacedAndTheNewOneHoldsTheSettings) {
  PrivateMachine m;
  // The older helper is put in place without asking for authorization, and sendSettings talks to
  // it. The access call then replaces it, asking once.
  m.installOlderHelper();
  sendSettings(m);
  auto old = m.helperPid();
  ASSERT_TRUE(old);
  EXPECT_TRUE(m.agent().asked().empty());

  EXPECT_TRUE(isNull(m.call("access")->wait(kAnswerLimit)));
  auto fresh = m.waitForOtherHelper(*old, "on", 15s);
  ASSERT_TRUE(fresh);
  expectSessionSettings(lastRecords(m.coreRecords(), *fresh));
  EXPECT_EQ(m.helperPid(), fresh);
  // Signal 0 sends nothing; kill returns non-zero once no such process exists.
  EXPECT_NE(::kill(*old, 0), 0) << "the old helper has exited";
  EXPECT_EQ(m.agent().asked().size(), 1u);

  std::ifstream installed(m.installPath(), std::ios::binary);
  std::ifstream carried(pathToBundle() + "/Contents/Library/LaunchServices/" + kHelperLabel, std::ios::binary);
  // Compares the installed file byte by byte with the helper carried in the bundle.
  EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(installed), {}, std::istreambuf_iterator<char>(carried)))
      << "the carried helper is installed";
  bool updated = false;
  // The plugin's state is read on the main queue through onMain.
  m.onMain([&] { updated = m.plugin()->hasUpdate == true; });
  EXPECT_TRUE(updated);
}

TEST(Scenario, UnlaunchableHelperIsReportedAndTheNextCallConnectsAnew) {
  PrivateMachine m;
  // The file is present but no job is registered, so the bus cannot launch it. The first "on"
  // waits out its time-out and one line is printed.
  m.installHelperFileOnly();
  auto first = m.call("on");
  auto answer = first->wait(kAnswerLimit);
  EXPECT_TRUE(isNull(answer)) << describeAnswer(answer);
  EXPECT_GE(first->latency(), 4900ms);
  EXPECT_EQ(m.output(), std::vector<std::string>{"Unable to connect to Helper although it is installed"});

  // Once the job exists, the next call connects anew and is answered quickly. It asks for no
  // authorization and prints nothing more.
  m.registerHelperJob();
  auto second = m.call("on");
  EXPECT_TRUE(isNull(second->wait(kAnswerLimit)));
  EXPECT_LT(second->latency(), 3000ms);
  EXPECT_EQ(m.output().size(), 1u);
  EXPECT_TRUE(m.agent().asked().empty());
}

TEST(Scenario, HelperReinstalledAfterALostConnectionGetsTheSettingsWithTheNextCommand) {
  PrivateMachine m;
  sendSettings(m);
  auto before = m.helperPid();
  ASSERT_TRUE(before);
  // The helper dies and cannot be launched again: its connection is invalidated.
  std::filesystem::remove(m.installPath());
  ::kill(*before, SIGKILL);
  // Polls every 50 ms for up to 10 s for the host's first printed line.
  for (auto waited = 0ms; m.output().empty() && waited < 10s; waited += 50ms) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(m.output(), std::vector<std::string>{"Helper is not installed"});

  // This call finds no helper, so it installs one; that is the second authorization request
  // counted below.
  auto version = m.call("get_tunnel_version");  // installs and connects anew
  EXPECT_EQ(describeAnswer(version->wait(kAnswerLimit)), "success(\"veltrano-core 2.7.1\")");
  auto after = m.waitForOtherHelper(*before, "on", 15s);
  ASSERT_TRUE(after) << "the new helper is resumed and given the settings";
  expectSessionSettings(lastRecords(m.coreRecords(), *after));
  EXPECT_EQ(m.agent().asked().size(), 2u) << "installed at the first call and again after the loss";
  EXPECT_FALSE(m.anyTraceContains(kToken));
}

// The helper's file removed and its process gone just as "access" goes out: the call, lost with
// the connection, has the helper installed again (the administrator asked) and is answered by
// it, not by its time-out.
TEST(Scenario, CallAsTheRemovedHelperGoesInstallsItAgain) {
  PrivateMachine m;
  ASSERT_TRUE(isNull(m.call("access")->wait(kAnswerLimit)));
  auto before = m.helperPid();
  ASSERT_TRUE(before);
  std::filesystem::remove(m.installPath());
  ::kill(*before, SIGKILL);
  // Sent just after the kill, so the call is lost with the connection. It must trigger a reinstall
  // and be answered in under 4000 ms.
  auto access = m.call("access");
  auto answer = access->wait(kAnswerLimit);
  EXPECT_TRUE(isNull(answer)) << describeAnswer(answer);
  EXPECT_LT(access->latency(), 4000ms) << "answered by the helper installed again, not by its time-out";
  EXPECT_EQ(m.agent().asked().size(), 2u) << "installed at the first call and again for this one";
  EXPECT_TRUE(std::filesystem::exists(m.installPath()));
  // Exactly one answer, so neither the lost connection nor the time-out added another.
  EXPECT_EQ(access->count(), 1u);
}

TEST(Scenario, LibraryWritableByOthersIsRefused) {
  PrivateMachine m;
  auto open = m.root() / "open";
  std::filesystem::create_directories(open);
  ::chmod(open.c_str(), 0777);
  std::filesystem::copy_file(m.dylib(), open / "core.dylib");
  m.onMain([&] { m.plugin()->dylib = (open / "core.dylib").string(); });
  auto answer = m.call("access")->wait(kAnswerLimit);
  // The access call is refused with E_CORE_PATH, naming the copied library's path.
  EXPECT_EQ(describeAnswer(answer),
            "error(E_CORE_PATH, \"Failed to lookup '" + (open / "core.dylib").string() + "'\", null)");
}

class RefusedPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body when not running as root.
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  }
  static constexpr uid_t kNobody = 65534;
};

TEST_F(RefusedPeers, HelperRefusesACallerOfAnotherUser) {
  PrivateMachine m;
  ASSERT_TRUE(isNull(m.call("access")->wait(kAnswerLimit)));  // installs and launches it
  // The peer tool gets the uid to switch to and the bus address. Only the first line it prints is
  // read.
  std::string command = pathToTool("veltrano-e2e-peer") + " " + std::to_string(kNobody) + " call '" + m.busAddress() + "'";
  FILE* caller = ::popen(command.c_str(), "r");  // NOLINT(cert-env33-c): the test's own peer tool
  ASSERT_NE(caller, nullptr);
  // fgets reads at most 127 characters and always adds the terminating NUL.
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, caller), nullptr);
  ::pclose(caller);
  // The bus's access-denied error name, with the newline fgets keeps.
  EXPECT_STREQ(line, "org.freedesktop.DBus.Error.AccessDenied\n");
}

}  // namespace
