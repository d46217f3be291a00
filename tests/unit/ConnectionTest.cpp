// Connecting to the helper: installation when missing, and what an invalidation does.
#include "helperlink/HelperConnection.h"
#include "platform/security/ServiceManagement.h"
#include <fstream>

#include "tests/unit/HostFixture.h"

namespace {

using platform::security::AuthorizationVerdict;

class ConnectionTest : public HostFixture {};

TEST_F(ConnectionTest, MissingHelperIsInstalledOnceUnderAuthorization) {
  ASSERT_FALSE(helperFileExists());
  EXPECT_EQ(call("on")->only(), nullAnswer());

  auto creates = agent_->creates();
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_TRUE(creates[0].request.rights.empty());
  EXPECT_EQ(creates[0].request.flags, 16u);
  EXPECT_EQ(creates[1].request.rights, std::vector<std::string>{"com.apple.ServiceManagement.blesshelper"});
  EXPECT_EQ(creates[1].request.flags, 19u);
  EXPECT_EQ(agent_->asked().size(), 1u);
  EXPECT_EQ(agent_->frees(), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(agent_->liveReferences(), 0);

  EXPECT_EQ(installedProgram(), fakeHelperProgramName(kCarriedBuild));
  auto job = services_->job(kHelperLabel);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->user, machine_->privilegedUid());
  EXPECT_EQ(script_->members(), std::vector<std::string>{"iosOn"});

  call("off");
  EXPECT_EQ(agent_->asked().size(), 1u) << "installed once";
}

TEST_F(ConnectionTest, InstallationFailuresAreReportedAndLeakNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases{
      {"empty reference refused",
       [this] { agent_->failEmptyRequests(platform::security::errAuthorizationInternal); },
       "Helper installation error. Unable to get a valid empty authorization reference to load Helper daemon"},
      {"prompt denied", [this] { agent_->queueVerdict(AuthorizationVerdict::Deny); },
       "Helper installation error. Unable to get a valid loading authorization reference to load Helper daemon"},
      {"prompt cancelled", [this] { agent_->queueVerdict(AuthorizationVerdict::Cancel); },
       "Helper installation error. Unable to get a valid loading authorization reference to load Helper daemon"},
      {"helper missing from the bundle",
       [this] {
         std::filesystem::remove(bundlePath() / "Contents/Library/LaunchServices" / kHelperLabel);
       },
       "Helper installation error. Error while installing the Helper: The application does not carry the helper "
       "com.veltrano.app.helper (no file at " +
           (bundlePath() / "Contents/Library/LaunchServices" / kHelperLabel).string() + ")."},
      {"service manager refuses",
       [this] { services_->refuseJobs("the label is reserved"); },
       "Helper installation error. Error while installing the Helper: The helper could not be registered: the "
       "label is reserved."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFixture::TearDown();  // settle what the previous case left
    c.arrange();
    EXPECT_EQ(call("on")->only(), errorAnswer("xpc_connection_error", c.message));
    EXPECT_EQ(agent_->liveReferences(), 0) << "every reference obtained was freed";
    for (auto flags : agent_->frees()) EXPECT_EQ(flags, 0u);
    EXPECT_TRUE(script_->calls().empty());
    EXPECT_FALSE(plugin().remote);
    EXPECT_TRUE(output().empty()) << "the connection path prints nothing";
    agent_->failEmptyRequests(platform::security::errAuthorizationSuccess);
    services_->refuseJobs(std::nullopt);
    std::ofstream(bundlePath() / "Contents/Library/LaunchServices" / kHelperLabel)
        << fakeHelperProgramName(kCarriedBuild) << "\n";
  }
}

TEST_F(ConnectionTest, RefusedPromptNeverBlesses) {
  agent_->queueVerdict(AuthorizationVerdict::Deny);
  call("on");
  EXPECT_FALSE(helperFileExists());
  EXPECT_FALSE(services_->job(kHelperLabel));
  EXPECT_EQ(agent_->creates().size(), 2u);
  EXPECT_EQ(agent_->frees().size(), 1u) << "only the empty reference was obtained";
}

TEST_F(ConnectionTest, InvalidationReportsAndTheNextCallConnectsAnew) {
  installHelper(kCarriedBuild);
  services_->removeJob(kHelperLabel);  // installed, but nothing can launch it

  auto first = call("on");
  EXPECT_EQ(output(), std::vector<std::string>{"Unable to connect to Helper although it is installed"});
  EXPECT_FALSE(first->answered());
  advance(5s);
  EXPECT_EQ(first->only(), nullAnswer()) << "answered by the time-out";
  EXPECT_FALSE(plugin().remote) << "the dead proxy is not kept";

  installHelper(kCarriedBuild);  // launching works again
  EXPECT_EQ(call("on")->only(), nullAnswer());
  EXPECT_EQ(script_->members(), (std::vector<std::string>{"iosOn", "access", "tunnelInit", "setForce", "iosOn"}))
      << "the new helper is resumed after the command's own message";
  EXPECT_EQ(output().size(), 1u);
}

TEST_F(ConnectionTest, HelperRemovedWhileConnectedIsReinstalledOnTheNextCall) {
  installHelper(kCarriedBuild);
  call("init");
  std::filesystem::remove(machine_->resolve(kHelperInstallPath));
  services_->removeJob(kHelperLabel);
  services_->crash(kHelperMachServiceName);  // its resume finds nothing to launch
  settle();
  EXPECT_EQ(output(), std::vector<std::string>{"Helper is not installed"});
  EXPECT_FALSE(plugin().remote);
  EXPECT_TRUE(agent_->asked().empty());

  EXPECT_EQ(call("on")->only(), nullAnswer());
  EXPECT_EQ(agent_->asked().size(), 1u) << "installed again";
  EXPECT_TRUE(helperFileExists());
}

// A call that goes out through a connection which then finds its helper gone, file and all, is
// lost with that connection: the helper is installed again for it (the administrator is asked),
// and the new helper answers it, at once rather than by its time-out; a refused installation
// answers it at once with its error. Either way it is answered once.
class LostCallTest : public ConnectionTest {
 protected:
  // Connects, then removes the helper's file and its job, and sends "on" through the connection.
  std::shared_ptr<AnswerLog> callThroughAConnectionWhoseHelperIsGone() {
    installHelper(kCarriedBuild);
    connected = connectHelper(pluginPtr());  // launches nothing before its first message
    plugin().remote = connected;
    std::filesystem::remove(machine_->resolve(kHelperInstallPath));
    services_->removeJob(kHelperLabel);
    auto on = call("on", args({{"tlsMode", "1"}}));
    settle();
    return on;
  }
  std::shared_ptr<TRVHelperProtocol> connected;
};

TEST_F(LostCallTest, HelperIsInstalledAgainAndTheCallAnswered) {
  auto on = callThroughAConnectionWhoseHelperIsGone();
  EXPECT_EQ(agent_->asked().size(), 1u) << "the administrator was asked to install it again";
  EXPECT_TRUE(helperFileExists());
  ASSERT_TRUE(on->answered()) << "not left to its time-out";
  EXPECT_EQ(on->only(), nullAnswer());
  auto members = script_->members();
  ASSERT_GE(members.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(members.begin(), members.begin() + 2), (std::vector<std::string>{"iosOn", "access"}))
      << "the call, then the new helper resumed";
  EXPECT_TRUE(plugin().remote);
  EXPECT_NE(plugin().remote, connected);
  advance(5s);
  EXPECT_EQ(on->count(), 1u) << "the old time-out finds it answered";
}

TEST_F(LostCallTest, RefusedInstallationAnswersTheCallWithItsError) {
  agent_->queueVerdict(AuthorizationVerdict::Deny);
  auto on = callThroughAConnectionWhoseHelperIsGone();
  EXPECT_EQ(agent_->asked().size(), 1u);
  EXPECT_FALSE(helperFileExists());
  ASSERT_TRUE(on->answered()) << "not left to its time-out";
  auto answer = on->only();
  auto* error = std::get_if<ui::ErrorAnswer>(&answer.value);
  ASSERT_NE(error, nullptr) << ::testing::PrintToString(answer);
  EXPECT_EQ(error->code, "xpc_connection_error");
  EXPECT_FALSE(plugin().remote);
  advance(5s);
  EXPECT_EQ(on->count(), 1u);
}

TEST_F(ConnectionTest, InvalidationOfAnOldConnectionLeavesTheCurrentProxy) {
  installHelper(kCarriedBuild);
  auto old = connectHelper(pluginPtr());
  auto current = connectHelper(pluginPtr());
  plugin().remote = current;
  services_->removeJob(kHelperLabel);
  old->iosOff(expectedDylib(), [] {});  // the old connection finds nothing to launch
  settle();
  EXPECT_EQ(output(), std::vector<std::string>{"Unable to connect to Helper although it is installed"});
  EXPECT_EQ(plugin().remote, current);
}

TEST_F(ConnectionTest, PeerNotRunningAsThePrivilegedUserIsRefused) {
  installHelper(kCarriedBuild);
  std::string error;
  ASSERT_TRUE(services_->submitJob({kHelperLabel, machine_->resolve(kHelperInstallPath), machine_->privilegedUid() + 1, {}},
                                   error));
  auto answer = call("set_token", args({{"app", "a"}, {"uid", "u"}, {"token", "secret"}, {"device", "d"}, {"version", "v"}}));
  EXPECT_TRUE(script_->calls().empty()) << "nothing reaches an impostor";
  EXPECT_EQ(output(), std::vector<std::string>{"Unable to connect to Helper although it is installed"});
  advance(5s);
  EXPECT_EQ(answer->only(), nullAnswer());
}

// A helper that refuses this user: each refused message says so on the standard output when the
// refusal comes, not a silent time-out. Losing the helper keeps its own lines only.
TEST_F(ConnectionTest, HelpersRefusalIsPrintedWhenItComes) {
  installHelper(kCarriedBuild);
  services_->refuseMessages(platform::foundation::Error{
      "org.freedesktop.DBus.Error.AccessDenied", 13,
      "this user may not use the VPN helper: polkit refused com.veltrano.app.helper.control"});
  auto answer = call("get_tunnel_version");
  call("off");
  settle();
  const std::string refusal =
      "Helper connection error. this user may not use the VPN helper: polkit refused com.veltrano.app.helper.control";
  EXPECT_EQ(output(), (std::vector<std::string>{refusal, refusal}));
  EXPECT_FALSE(answer->answered());
  advance(5s);
  EXPECT_EQ(answer->only(), nullAnswer()) << "the call itself is answered as every unanswered call";

  services_->refuseMessages(std::nullopt);
  script_->neverReply("getTunnelVersion");
  call("get_tunnel_version");
  services_->crash(kHelperMachServiceName);  // fails the pending message with an interruption
  settle();
  EXPECT_EQ(output().size(), 2u) << "an interruption prints nothing";
}

// Once the application is gone from the machine (this system: its package was removed while the
// host runs), that is what a refusal means and why the helper cannot be reached, whatever else
// the link says; the helper's own words stay on their line.
TEST_F(ConnectionTest, ApplicationGoneIsWhyTheHelperCannotBeReached) {
  const std::string gone = "Veltrano was removed from this system";
  bool removed = false;
  machine_->setRefusalAdvice([](const std::string&) { return std::optional<std::string>("polkitd did not answer"); });
  machine_->setApplicationGone([&removed, gone] { return removed ? std::optional<std::string>(gone) : std::nullopt; });
  installHelper(kCarriedBuild);
  services_->refuseMessages(platform::foundation::Error{"org.freedesktop.DBus.Error.AccessDenied", 13,
                                                        "Rejected send message, 1 matched rules"});
  const std::string refusal = "Helper connection error. Rejected send message, 1 matched rules";
  call("get_tunnel_version");
  settle();
  EXPECT_EQ(output(), (std::vector<std::string>{refusal, "  why: polkitd did not answer"}));

  removed = true;
  call("get_tunnel_version");
  settle();
  EXPECT_EQ(output(), (std::vector<std::string>{refusal, "  why: polkitd did not answer", refusal, "  why: " + gone}));

  // The helper gone with it: nothing launches it any more.
  services_->refuseMessages(std::nullopt);
  services_->removeJob(kHelperLabel);
  services_->crash(kHelperMachServiceName);
  settle();
  const auto lines = output();
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[4], "Unable to connect to Helper although it is installed");
  EXPECT_EQ(lines[5], "  why: " + gone);
}

}  // namespace
