// The helper version check and update.
#include "helperlink/HelperUpdate.h"
#include "tests/unit/HostFixture.h"

namespace {

using platform::foundation::ComparisonResult;

// compareBuilds(helper, carried) answers OrderedAscending when the helper's build is the older
// one. Components compare as numbers, so "1.9" comes before "1.10", "007" equals "7", and
// twenty-digit components too wide for 64 bits still order correctly. Where a component is not all
// digits, the expected orders follow character codes, so "B" comes before "a".
TEST(CompareBuilds, OrdersDottedBuildsNumericallyWithPadding) {
  struct Case {
    const char* helper;
    const char* carried;
    ComparisonResult expected;
  };
  const auto before = ComparisonResult::OrderedAscending;
  const auto same = ComparisonResult::OrderedSame;
  const auto after = ComparisonResult::OrderedDescending;
  // Equal-length lists compare unchanged ("1..2" has '.' where "1.0.2" has '0'); a trailing dot
  // is an empty component, so "1.2." against the padded "1.2.0" runs out first.
  const std::vector<Case> cases{
      {"41", "42", before},      {"42", "42", same},        {"43", "42", after},
      {"1.9", "1.10", before},   {"1.2", "1.2.0", same},    {"3.1", "3", after},
      {"3.0.0", "3.1", before},  {"", "42", before},        {"9", "10", before},
      {"100", "99", after},      {"1..2", "1.0.2", before},   {"42", "", after},
      {"1.2.", "1.2", before},    {"2a", "2b", before},      {"B", "a", before},
      {"007", "7", same},        {"99999999999999999999", "100000000000000000000", before},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.helper) + " vs " + c.carried);
    EXPECT_EQ(compareBuilds(c.helper, c.carried), c.expected);
  }
}

// callsOf keeps, in recorded order, only the calls made on one helper connection. Instance 1 is
// the connection the update checks, and 2 is the one made after the helper exits.
class UpdateTest : public HostFixture {
 protected:
  std::vector<HelperCall> callsOf(int instance) const {
    std::vector<HelperCall> found;
    for (auto& c : script_->calls()) {
      if (c.instance == instance) found.push_back(c);
    }
    return found;
  }
};

// Each case starts from a clean host, because TearDown is called by hand before installing, then
// makes a fresh plugin and asks for access once. Only build 41 gets the verdict true and is
// replaced; 42 and 43 stay installed with the verdict false.
TEST_F(UpdateTest, VerdictFollowsTheInstalledBuild) {
  struct Case {
    const char* installed;
    std::optional<bool> verdict;
  };
  for (const auto& c : std::vector<Case>{{"41", true}, {"42", false}, {"43", false}}) {
    SCOPED_TRACE(c.installed);
    HostFixture::TearDown();
    installHelper(c.installed);
    auto p = VPNPlugin::create();
    auto log = std::make_shared<AnswerLog>();
    queue_.async([p, log] { p->handleAccess(ui::MethodResult([log](ui::MethodAnswer a) { log->add(std::move(a)); })); });
    settle();
    EXPECT_EQ(p->hasUpdate, c.verdict);
    EXPECT_EQ(log->only(), nullAnswer()) << "the call is answered by the helper it reached";
    EXPECT_EQ(installedProgram(), fakeHelperProgramName(c.verdict == true ? kCarriedBuild : c.installed))
        << "a newer helper stays installed";
  }
}

// The settings given before the check are replayed on the new connection, in this order, after the
// reconnect: tunnelInit with empty fields, setHive with the stored address and hive plus "tls" and
// "off", setForce "on", and iosOn "0".
TEST_F(UpdateTest, WholeUpdateRunsInOrder) {
  installHelper("41");
  call("set_hive", args({{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "eu-1"}}));
  call("on");
  script_->clearCalls();

  EXPECT_EQ(call("access")->only(), nullAnswer());
  const std::string d = expectedDylib();
  EXPECT_EQ(script_->calls(), (std::vector<HelperCall>{
                                  {1, "getVersionWithCompletion", {}}, {1, "access", {d}}, {1, "exitHelper", {}}}));
  EXPECT_EQ(plugin().hasUpdate, true);
  EXPECT_FALSE(plugin().remote) << "the old proxy is dropped";
  EXPECT_EQ(installedProgram(), fakeHelperProgramName(kCarriedBuild));
  EXPECT_EQ(agent_->asked().size(), 1u);
  EXPECT_EQ(agent_->liveReferences(), 0);

  // The reconnect falls due exactly 2000 ms after the old helper was told to exit: at 1999 ms
  // there is none, and one more millisecond makes it.
  advance(1999ms);
  EXPECT_TRUE(callsOf(2).empty()) << "no new connection before 2 seconds";
  advance(1ms);
  EXPECT_TRUE(plugin().remote);
  EXPECT_EQ(callsOf(2), (std::vector<HelperCall>{{2, "access", {d}},
                                                 {2, "tunnelInit", {d, "", "", "", "", ""}},
                                                 {2, "setHive", {d, "10.0.0.1", "443", "eu-1", "tls", "off"}},
                                                 {2, "setForce", {d, "on"}},
                                                 {2, "iosOn", {d, "0"}}}));
  call("access");
  // Once hasUpdate holds a verdict, a later access sends no further getVersionWithCompletion.
  EXPECT_EQ(script_->callsTo("getVersionWithCompletion").size(), 1u) << "no check after a verdict";
  EXPECT_TRUE(output().empty());
}

// While a check is under way, hasUpdate reads false. The 5 s time-out with no reply turns it back
// to empty, which lets the next access start a new check.
TEST_F(UpdateTest, NoReplyLeavesNoVerdictAndTheNextAccessChecksAgain) {
  installHelper("41");
  script_->neverReply("getVersionWithCompletion");
  call("access");
  EXPECT_EQ(plugin().hasUpdate, false);
  call("access");
  EXPECT_EQ(script_->callsTo("getVersionWithCompletion").size(), 1u) << "a check under way starts no other";
  advance(5s);
  EXPECT_FALSE(plugin().hasUpdate.has_value());
  EXPECT_TRUE(output().empty());
  call("access");
  EXPECT_EQ(script_->callsTo("getVersionWithCompletion").size(), 2u);
}

// A reply arriving at 6 s, after the 5 s time-out has emptied hasUpdate, is still taken: it
// decides true and tells the old helper to exit.
TEST_F(UpdateTest, LateVersionReplyStillDecides) {
  installHelper("41");
  script_->replyAfter("getVersionWithCompletion", 6s);
  call("access");
  advance(5s);
  EXPECT_FALSE(plugin().hasUpdate.has_value());
  advance(1s);
  EXPECT_EQ(plugin().hasUpdate, true);
  EXPECT_EQ(script_->callsTo("exitHelper").size(), 1u);
}

// The agent's queued Cancel makes the installation fail: the error is printed, hasUpdate goes back
// to empty and the old proxy stays. The next access checks again and is allowed this time.
TEST_F(UpdateTest, FailedInstallationIsPrintedAndTheOldHelperStays) {
  installHelper("41");
  agent_->queueVerdict(platform::security::AuthorizationVerdict::Cancel);
  call("access");
  EXPECT_EQ(output(), std::vector<std::string>{"Helper installation error. Unable to get a valid loading "
                                               "authorization reference to load Helper daemon"});
  EXPECT_FALSE(plugin().hasUpdate.has_value());
  EXPECT_TRUE(plugin().remote);
  EXPECT_TRUE(script_->callsTo("exitHelper").empty());
  EXPECT_EQ(agent_->liveReferences(), 0);

  call("access");
  EXPECT_EQ(script_->callsTo("getVersionWithCompletion").size(), 2u);
  EXPECT_EQ(plugin().hasUpdate, true) << "asked again, and allowed";
}

// The info file names only a short version string and gives no build to compare with, so the
// installed build 41 is kept and the verdict is false.
TEST_F(UpdateTest, MissingCarriedBuildNeverReplacesADigitBuild) {
  writeInfoPlist(platform::foundation::PropertyDictionary{{"HelperCFBundleShortVersionString", std::string("1.4.0")}});
  installHelper("41");
  call("access");
  EXPECT_EQ(plugin().hasUpdate, false);
  EXPECT_TRUE(script_->callsTo("exitHelper").empty());
}

// An installed build reported as empty orders before the carried build, as "" against "42" does
// above, so it is replaced.
TEST_F(UpdateTest, EmptyInstalledBuildIsReplaced) {
  installHelper("41");
  script_->setBuildOverride(std::string(""));
  call("access");
  EXPECT_EQ(plugin().hasUpdate, true);
}

// With no proxy, the check prints "Helper not initialized", clears the verdict that was set, and
// leaves no task on the queue, not even a time-out.
TEST_F(UpdateTest, CheckWithoutAProxySaysSoAndForgetsTheCheck) {
  auto p = pluginPtr();
  p->hasUpdate = false;
  checkHelperUpdate(nullptr, p->xpcService, p);
  EXPECT_EQ(output(), std::vector<std::string>{"Helper not initialized"});
  EXPECT_FALSE(p->hasUpdate.has_value());
  EXPECT_EQ(queue_.pendingTasks(), 0u);
}

// The reconnect, due 2 s after the exit, needs the helper installed again. With its file gone and
// the agent denying, the installation error is printed behind the reconnect's own prefix and no
// proxy is left.
TEST_F(UpdateTest, FailedReconnectIsPrintedAndLeavesNoProxy) {
  installHelper("41");
  call("access");
  // The new helper's file vanishes and cannot be installed again before the reconnect.
  std::filesystem::remove(machine_->resolve(kHelperInstallPath));
  agent_->queueVerdict(platform::security::AuthorizationVerdict::Deny);
  advance(2s);
  EXPECT_EQ(output(), std::vector<std::string>{"New XPC connection after update error. Helper installation error. "
                                               "Unable to get a valid loading authorization reference to load Helper "
                                               "daemon"});
  EXPECT_FALSE(plugin().remote);
  EXPECT_EQ(call("on")->only(), nullAnswer()) << "the next command connects (and installs)";
  EXPECT_EQ(script_->callsTo("tunnelInit").size(), 1u)
      << "the helper that stands in for the one told to exit gets the settings";
}

// The off command connects before the reconnect is due, which launches the service a second time.
// The reconnect then keeps that proxy instead of making a third, and the settings are resumed on
// it once.
TEST_F(UpdateTest, ReconnectUsesAProxyACommandMadeMeanwhile) {
  installHelper("41");
  call("access");
  call("off");  // connects to the new helper before the reconnect is due
  auto proxy = plugin().remote;
  advance(2s);
  EXPECT_EQ(plugin().remote, proxy);
  EXPECT_EQ(services_->launches(kHelperMachServiceName), 2);
  EXPECT_EQ(script_->callsTo("tunnelInit").size(), 1u) << "the resume ran on that proxy";
}

// Two checks overlap when the first one's reply comes after its time-out and after a second
// "access" has started another; both replies find the helper outdated.
TEST_F(UpdateTest, OverlappingChecksInstallOnce) {
  installHelper("41");
  script_->replyAfter("getVersionWithCompletion", 6s);
  call("access");
  advance(5s);
  ASSERT_FALSE(plugin().hasUpdate.has_value());
  // The second check's reply is due 1 s from now, at the same moment as the first one's at 6 s.
  // Both find build 41 outdated, yet the administrator is asked only once and the helper is told
  // to exit only once.
  script_->replyAfter("getVersionWithCompletion", 1s);
  call("access");  // its reply falls due with the first one's
  advance(1s);
  EXPECT_EQ(script_->callsTo("getVersionWithCompletion").size(), 2u);
  EXPECT_EQ(agent_->asked().size(), 1u) << "asked once";
  EXPECT_EQ(plugin().hasUpdate, true);
  EXPECT_EQ(script_->callsTo("exitHelper").size(), 1u);
  advance(2s);
  EXPECT_EQ(script_->callsTo("tunnelInit").size(), 1u) << "one reconnect";
}

// For both builds, a check that is never answered cannot undo the verdict of an earlier late
// reply. Its own 5 s time-out passes within the 10 s advanced, the verdict stands, and the third
// access starts no check.
TEST_F(UpdateTest, TimeOutOfAnUnansweredCheckLeavesAVerdictStanding) {
  for (const char* installed : {"41", "42"}) {
    SCOPED_TRACE(installed);
    HostFixture::TearDown();
    installHelper(installed);
    auto p = VPNPlugin::create();
    auto access = [this, p] {
      queue_.async([p] { p->handleAccess(ui::MethodResult([](const ui::MethodAnswer&) {})); });
      settle();
    };
    script_->replyAfter("getVersionWithCompletion", 6s);
    access();
    advance(5s);
    script_->neverReply("getVersionWithCompletion");
    access();  // never answered; its time-out is due 5 s from now
    advance(1s);  // the first check's late reply decides
    const std::optional<bool> verdict = std::string(installed) == "41";
    EXPECT_EQ(p->hasUpdate, verdict);
    advance(10s);
    EXPECT_EQ(p->hasUpdate, verdict) << "a verdict is not undone";
    access();
    EXPECT_EQ(script_->callsTo("getVersionWithCompletion").size(), 2u) << "and no check follows it";
    script_->clearCalls();
  }
}

// holdAuthorization keeps the administrator's decision pending. Meanwhile other commands are still
// answered at once, and the check counts as under way: hasUpdate stays false past the 10 s, so no
// second check starts. Only release lets the installation finish.
TEST_F(UpdateTest, RepliesAreNotHeldWhileTheAdministratorDecides) {
  installHelper("41");
  auto administrator = holdAuthorization();
  auto access = call("access");
  EXPECT_EQ(administrator->waiting(), 1);
  EXPECT_EQ(access->only(), nullAnswer()) << "the access reply was not held up";
  EXPECT_EQ(call("get_tunnel_version")->only(), stringAnswer("core 2.7.1"));
  EXPECT_EQ(call("off")->only(), nullAnswer());
  advance(10s);
  EXPECT_EQ(plugin().hasUpdate, false) << "the check is under way, its time-out gave nothing up";
  call("access");
  EXPECT_EQ(script_->callsTo("getVersionWithCompletion").size(), 1u) << "no second check meanwhile";
  EXPECT_TRUE(script_->callsTo("exitHelper").empty());

  administrator->release();
  settle();
  EXPECT_EQ(administrator->asked(), 1);
  EXPECT_EQ(plugin().hasUpdate, true);
  EXPECT_EQ(script_->callsTo("exitHelper").size(), 1u);
  EXPECT_EQ(installedProgram(), fakeHelperProgramName(kCarriedBuild));
}

// The connection that was checked is lost while the administrator decides, and a new one is made
// for the off command. When the installation finishes, exitHelper is sent to neither connection,
// so the current proxy and its service keep running.
TEST_F(UpdateTest, HelperConnectedDuringTheInstallationIsNotToldToExit) {
  installHelper("41");
  auto administrator = holdAuthorization();
  call("access");
  ASSERT_EQ(administrator->waiting(), 1);
  // Meanwhile the checked connection is lost and a command connects anew.
  services_->removeJob(kHelperLabel);
  services_->crash(kHelperMachServiceName);
  settle();
  ASSERT_FALSE(plugin().remote);
  installHelper("41");
  call("off");
  auto current = plugin().remote;
  ASSERT_TRUE(current);

  administrator->release();
  advance(5s);
  EXPECT_EQ(plugin().hasUpdate, true);
  EXPECT_TRUE(script_->callsTo("exitHelper").empty());
  EXPECT_EQ(plugin().remote, current);
  EXPECT_TRUE(services_->isRunning(kHelperMachServiceName));
}

}  // namespace
