// The resume sequence and the settings replay.
#include "bridge/SettingsReplay.h"
#include "tests/unit/HostFixture.h"

namespace {

// Records what reaches it, in order; replies to nothing (replay ignores replies anyway).
class RecordingHelper final : public TRVHelperProtocol {
 public:
  // Each call is recorded with 0 in its first field, the value the direct-replay expectations
  // below use.
  std::vector<HelperCall> calls;
  void exitHelper() override { add("exitHelper", {}); }
  void getVersionWithCompletion(VersionReply) override { add("getVersionWithCompletion", {}); }
  // Each reply callback is dropped unread, so nothing recorded here is ever answered.
  void access(const std::string& d, AccessReply) override { add("access", {d}); }
  void tunnelInit(const std::string& d, const std::string& a, const std::string& b, const std::string& c,
                  const std::string& e, const std::string& f, EmptyReply) override {
    add("tunnelInit", {d, a, b, c, e, f});
  }
  void getTunnelVersion(const std::string& d, TunnelVersionReply) override { add("getTunnelVersion", {d}); }
  void iosOn(const std::string& d, const std::string& t, EmptyReply) override { add("iosOn", {d, t}); }
  void iosOff(const std::string& d, EmptyReply) override { add("iosOff", {d}); }
  void setHive(const std::string& d, const std::string& a, const std::string& b, const std::string& c,
               const std::string& e, const std::string& f, EmptyReply) override {
    add("setHive", {d, a, b, c, e, f});
  }
  void setToken(const std::string& d, const std::string& a, const std::string& b, const std::string& c,
                const std::string& e, const std::string& f, EmptyReply) override {
    add("setToken", {d, a, b, c, e, f});
  }
  void setForce(const std::string& d, const std::string& s, EmptyReply) override { add("setForce", {d, s}); }
  void setRule(const std::string& d, const std::string& r, EmptyReply) override { add("setRule", {d, r}); }

 private:
  void add(std::string member, std::vector<std::string> arguments) {
    calls.push_back({0, std::move(member), std::move(arguments)});
  }
};

class ReplayTest : public HostFixture {};

// replaySettings always sends tunnelInit first and setForce, defaulting the state to "on".
// setToken goes only once a version is stored. setHive goes whenever ip, port and hive are stored,
// even as empty strings, with dnsProtocol defaulting to "tls" and ipv6Enable to "off". setRule
// goes when rules are stored, and iosOn goes last only when vpnOn is set, with tlsMode defaulting
// to "0".
TEST_F(ReplayTest, SendsStoredSettingsInOrderWithDefaults) {
  // This value is the first argument of every call the helper gets.
  const std::string d = expectedDylib();
  using Setup = std::function<void(VPNPlugin&)>;
  struct Case {
    const char* name;
    Setup setup;
    std::vector<HelperCall> expected;
  };
  const std::vector<Case> cases{
      {"nothing stored", [](VPNPlugin&) {},
       {{0, "tunnelInit", {d, "", "", "", "", ""}}, {0, "setForce", {d, "on"}}}},
      {"token without version is not sent",
       [](VPNPlugin& p) {
         // Token fields without a version are skipped entirely, not sent in part.
         p.app = "a";
         p.uid = "u";
         p.token = "t";
         p.device = "dv";
       },
       {{0, "tunnelInit", {d, "", "", "", "", ""}}, {0, "setForce", {d, "on"}}}},
      {"empty hive strings count as present",
       [](VPNPlugin& p) {
         p.ip = "";
         p.port = "";
         p.hive = "";
       },
       {{0, "tunnelInit", {d, "", "", "", "", ""}}, {0, "setHive", {d, "", "", "", "tls", "off"}},
        {0, "setForce", {d, "on"}}}},
      {"hive and tunnel on, skipped steps keep the order",
       [](VPNPlugin& p) {
         // Here tlsMode is left unset, so iosOn carries its default "0".
         p.ip = "10.0.0.1";
         p.port = "443";
         p.hive = "eu-1";
         p.vpnOn = true;
       },
       {{0, "tunnelInit", {d, "", "", "", "", ""}}, {0, "setHive", {d, "10.0.0.1", "443", "eu-1", "tls", "off"}},
        {0, "setForce", {d, "on"}}, {0, "iosOn", {d, "0"}}}},
      {"everything",
       [](VPNPlugin& p) {
         p.deviceApp = "da";
         p.deviceName = "dn";
         p.deviceBrand = "db";
         p.deviceModel = "dm";
         p.deviceOsVersion = "do";
         p.app = "a";
         p.uid = "u";
         p.token = "t";
         p.device = "dv";
         p.version = "v";
         p.ip = "ip";
         p.port = "po";
         p.hive = "h";
         p.dnsProtocol = "udp";
         p.ipv6Enable = "on";
         p.state = "off";
         p.rules = "r";
         p.vpnOn = true;
         p.tlsMode = "2";
       },
       {{0, "tunnelInit", {d, "da", "dn", "db", "dm", "do"}}, {0, "setToken", {d, "a", "u", "t", "dv", "v"}},
        {0, "setHive", {d, "ip", "po", "h", "udp", "on"}}, {0, "setForce", {d, "off"}}, {0, "setRule", {d, "r"}},
        {0, "iosOn", {d, "2"}}}},
      {"tunnel off sends neither on nor off",
       [](VPNPlugin& p) {
         // A stored tlsMode does not matter when the tunnel is off, and no iosOff is sent in its
         // place.
         p.tlsMode = "2";
         p.vpnOn = false;
       },
       {{0, "tunnelInit", {d, "", "", "", "", ""}}, {0, "setForce", {d, "on"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh plugin for each case keeps settings from leaking from one case into the next.
    auto p = VPNPlugin::create();
    c.setup(*p);
    RecordingHelper helper;
    // Replay is synchronous here, so every call is already recorded when it returns.
    replaySettings(helper, *p);
    EXPECT_EQ(helper.calls, c.expected);
  }
}

// A crash of the helper's service interrupts the connection. The plugin then sends access and, on
// its reply, replays the stored hive and the tunnel's tlsMode "1".
TEST_F(ReplayTest, InterruptionResumesAndReplaysOnTheCurrentProxy) {
  installHelper(kCarriedBuild);
  call("set_hive", args({{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "eu-1"}}));
  call("on", args({{"tlsMode", "1"}}));
  // Clearing the calls keeps the earlier commands out of the comparison, so only the resume is
  // counted.
  script_->clearCalls();

  services_->crash(kHelperMachServiceName);
  settle();
  const std::string d = expectedDylib();
  EXPECT_EQ(script_->calls(), (std::vector<HelperCall>{{2, "access", {d}},
                                                       {2, "tunnelInit", {d, "", "", "", "", ""}},
                                                       {2, "setHive", {d, "10.0.0.1", "443", "eu-1", "tls", "off"}},
                                                       {2, "setForce", {d, "on"}},
                                                       {2, "iosOn", {d, "1"}}}));
  EXPECT_TRUE(output().empty()) << "the resume prints nothing";
}

// A failing access reply still leads to the replay. An access call that is never answered leaves
// the replay unsent, with no timer taking its place, even after 60 seconds.
TEST_F(ReplayTest, ReplayRunsEvenWhenAccessFailsAndNotWithoutAReply) {
  installHelper(kCarriedBuild);
  call("init");
  script_->setAccessReply(false, "E", "x");
  script_->clearCalls();
  services_->crash(kHelperMachServiceName);
  settle();
  EXPECT_EQ(script_->members(), (std::vector<std::string>{"access", "tunnelInit", "setForce"}));

  script_->neverReply("access");
  script_->clearCalls();
  services_->crash(kHelperMachServiceName);
  advance(60s);
  EXPECT_EQ(script_->members(), std::vector<std::string>{"access"}) << "no reply, no replay, no time-out";
}

// The settings are read when the access reply arrives, not when the interruption happens. Rules
// changed during the one-second delay therefore replay as "new".
TEST_F(ReplayTest, ReplaySendsTheValuesOfWhenTheAccessReplyCame) {
  installHelper(kCarriedBuild);
  call("set_rules", args({{"rules", "old"}}));
  script_->replyAfter("access", 1s);
  services_->crash(kHelperMachServiceName);
  settle();
  call("set_rules", args({{"rules", "new"}}));
  script_->clearCalls();
  advance(1s);
  auto rules = script_->callsTo("setRule");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].arguments[1], "new");
}

// With no proxy held, an interruption sends nothing, not even access, and prints nothing.
TEST_F(ReplayTest, InterruptionWithoutAProxySendsNothing) {
  installHelper(kCarriedBuild);
  call("init");
  // Keep the connection open (a proxy is its only handle) while the plugin holds none, as
  // between an update's drop of the old proxy and its reconnect.
  auto kept = plugin().remote;
  plugin().remote.reset();
  script_->clearCalls();
  services_->crash(kHelperMachServiceName);
  advance(10s);
  EXPECT_TRUE(script_->calls().empty());
  EXPECT_TRUE(output().empty());

  // The same connection's next interruption, with the proxy back in place, does resume: the
  // interruption above reached the handler and found nothing to resume.
  plugin().remote = kept;
  kept->iosOff(expectedDylib(), [] {});
  services_->crash(kHelperMachServiceName);
  settle();
  EXPECT_EQ(script_->members(), (std::vector<std::string>{"iosOff", "access", "tunnelInit", "setForce"}));
}

// A connection opened to replace a dropped one runs its own command first, then access and the
// full replay. The replay includes the token stored by the set_token command whose connection
// failed.
TEST_F(ReplayTest, ConnectionMadeInPlaceOfALostOneIsResumedAfterTheCommand) {
  installHelper(kCarriedBuild);
  const std::string d = expectedDylib();
  call("set_hive", args({{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "eu-1"}}));
  call("set_rules", args({{"rules", "r"}}));
  call("on", args({{"tlsMode", "1"}}));
  // The first connection is never interrupted, so its commands go straight to the helper with no
  // resume.
  EXPECT_EQ(script_->members(), (std::vector<std::string>{"setHive", "setRule", "iosOn"}))
      << "the first connection is not resumed";

  // The helper can no longer be launched: the connection is invalidated and dropped.
  services_->removeJob(kHelperLabel);
  services_->crash(kHelperMachServiceName);
  settle();
  ASSERT_FALSE(plugin().remote);

  // A connection that fails leaves the loss to the next one.
  std::filesystem::remove(machine_->resolve(kHelperInstallPath));
  agent_->queueVerdict(platform::security::AuthorizationVerdict::Cancel);
  EXPECT_EQ(call("set_token", args({{"app", "a"}, {"uid", "u"}, {"token", "t"}, {"device", "dv"}, {"version", "v"}}))
                ->only(),
            errorAnswer("xpc_connection_error", "Helper installation error. Unable to get a valid loading "
                                                "authorization reference to load Helper daemon"));
  script_->clearCalls();

  // The stored force state "off" appears twice: once as the command itself and once in the replay
  // after access.
  EXPECT_EQ(call("set_force_routing", args({{"state", "off"}}))->only(), nullAnswer());
  EXPECT_EQ(script_->calls(), (std::vector<HelperCall>{{2, "setForce", {d, "off"}},
                                                       {2, "access", {d}},
                                                       {2, "tunnelInit", {d, "", "", "", "", ""}},
                                                       {2, "setToken", {d, "a", "u", "t", "dv", "v"}},
                                                       {2, "setHive", {d, "10.0.0.1", "443", "eu-1", "tls", "off"}},
                                                       {2, "setForce", {d, "off"}},
                                                       {2, "setRule", {d, "r"}},
                                                       {2, "iosOn", {d, "1"}}}));
  script_->clearCalls();
  // A later command gets no second replay, because the loss was resumed once.
  call("off");
  EXPECT_EQ(script_->members(), std::vector<std::string>{"iosOff"}) << "resumed once";
}

// Two interruptions in a row each give one full resume: access, tunnelInit and setForce each
// appear twice.
TEST_F(ReplayTest, EachInterruptionReplaysOnce) {
  installHelper(kCarriedBuild);
  call("init");
  script_->clearCalls();
  services_->crash(kHelperMachServiceName);
  settle();
  services_->crash(kHelperMachServiceName);
  settle();
  EXPECT_EQ(script_->callsTo("access").size(), 2u);
  EXPECT_EQ(script_->callsTo("tunnelInit").size(), 2u);
  EXPECT_EQ(script_->callsTo("setForce").size(), 2u);
}

}  // namespace
