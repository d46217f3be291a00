// Command handlers: required settings, defaults, the operation sent and how its reply answers.
#include <dlfcn.h>

#include "tests/unit/HostFixture.h"

namespace {

class HandlersTest : public HostFixture {
 protected:
  // Every test here starts with a helper of the carried build written to the install path and its
  // job submitted.
  HandlersTest() { installHelper(kCarriedBuild); }
  // The helper calls other than the version check's.
  std::vector<HelperCall> commandCalls() const {
    // Takes a fresh snapshot on each call and drops the version check, so the counts below see
    // only the command's own operation.
    std::vector<HelperCall> calls;
    for (auto& c : script_->calls()) {
      if (c.member != "getVersionWithCompletion") calls.push_back(c);
    }
    return calls;
  }
};

TEST_F(HandlersTest, MissingRequiredSettingsSkipTheHelperEntirely) {
  // Nothing installed either: a skipped command must not even start an installation.
  std::filesystem::remove(machine_->resolve(kHelperInstallPath));
  struct Case {
    const char* method;
    ui::Value arguments;
  };
  // Each case lacks one setting its command requires: hive absent or null, version or app missing
  // from set_token, no arguments at all for set_force_routing, rules null. A key present with a
  // null value counts as missing.
  const std::vector<Case> cases{
      {"set_hive", args({{"ip", "10.0.0.1"}, {"port", "443"}})},
      {"set_hive", args({{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", ui::Value()}})},
      {"set_token", args({{"app", "a"}, {"uid", "u"}, {"token", "t"}, {"device", "d"}})},
      {"set_token", args({{"uid", "u"}, {"token", "t"}, {"device", "d"}, {"version", "v"}})},
      {"set_force_routing", ui::Value()},
      {"set_rules", args({{"rules", ui::Value()}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto answer = call(c.method, c.arguments);
    // only() also fails the test when the call got no answer or more than one.
    EXPECT_EQ(answer->only(), nullAnswer()) << "answered at once";
  }
  EXPECT_TRUE(script_->calls().empty());
  EXPECT_TRUE(agent_->creates().empty()) << "no authorization asked";
  EXPECT_FALSE(plugin().remote) << "no connection made";
  EXPECT_FALSE(helperFileExists());
  // An empty virtual queue shows no time-out was armed for any of the skipped commands.
  EXPECT_EQ(queue_.pendingTasks(), 0u) << "no time-out armed";
}

TEST_F(HandlersTest, EachCommandSendsItsOperationWithDefaults) {
  const std::string d = expectedDylib();
  struct Case {
    const char* name;
    const char* method;
    ui::Value arguments;
    std::string member;
    std::vector<std::string> sent;
  };
  // The dylib path is always the first argument, and the rest go out in the operation's own order
  // whatever the key order: init's keys given as os version, model, brand, name, app arrive as
  // app, name, brand, model, os version. Defaults are "" for init, "0" for tlsMode, "tls" and
  // "off" for set_hive; off drops its tlsMode. Given values pass unchanged, even " ON ", "0443" or
  // an empty hive.
  const std::vector<Case> cases{
      {"init without arguments", "init", ui::Value(), "tunnelInit", {d, "", "", "", "", ""}},
      {"init in key order", "init",
       args({{"device_os_version", "14"}, {"device_model", "m"}, {"device_brand", "b"}, {"device_name", "n"}, {"app", "a"}}),
       "tunnelInit", {d, "a", "n", "b", "m", "14"}},
      {"get_tunnel_version", "get_tunnel_version", ui::Value(), "getTunnelVersion", {d}},
      {"on without tlsMode", "on", ui::Value(), "iosOn", {d, "0"}},
      {"on with tlsMode", "on", args({{"tlsMode", "2"}}), "iosOn", {d, "2"}},
      {"off", "off", args({{"tlsMode", "2"}}), "iosOff", {d}},
      {"set_hive with defaults", "set_hive", args({{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "eu-1"}}), "setHive",
       {d, "10.0.0.1", "443", "eu-1", "tls", "off"}},
      {"set_hive in full, values untouched", "set_hive",
       args({{"ipv6Enable", " ON "}, {"dnsProtocol", "doh"}, {"hive", ""}, {"port", "0443"}, {"ip", "::1"}}), "setHive",
       {d, "::1", "0443", "", "doh", " ON "}},
      {"set_token", "set_token",
       args({{"version", "v"}, {"device", "dv"}, {"token", "tk"}, {"uid", "u"}, {"app", "ap"}}), "setToken",
       {d, "ap", "u", "tk", "dv", "v"}},
      {"set_force_routing", "set_force_routing", args({{"state", "off"}}), "setForce", {d, "off"}},
      {"set_rules", "set_rules", args({{"rules", "[{\"a\":1}]"}}), "setRule", {d, "[{\"a\":1}]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so the operations of earlier cases are not counted.
    script_->clearCalls();
    auto answer = call(c.method, c.arguments);
    ASSERT_EQ(commandCalls().size(), 1u);
    EXPECT_EQ(commandCalls()[0].member, c.member);
    EXPECT_EQ(commandCalls()[0].arguments, c.sent);
    // get_tunnel_version answers with the version string rather than null, so its answer is
    // checked in its own test.
    if (c.member != "getTunnelVersion") {
      EXPECT_EQ(answer->only(), nullAnswer());
    }
  }
}

TEST_F(HandlersTest, AccessAnswersNullOnSuccessAndTheHelperCodeOnFailure) {
  struct Case {
    const char* name;
    bool flag;
    OptionalString code;
    OptionalString name_;
    Answer expected;
  };
  // With flag true the code and name are ignored; with false the code becomes the error code and
  // the name is quoted in the message; absent strings become empty.
  const std::vector<Case> cases{
      {"success", true, "ignored", "ignored", nullAnswer()},
      {"failure", false, "E_OPEN", "tunnel_start", errorAnswer("E_OPEN", "Failed to lookup 'tunnel_start'")},
      {"failure without strings", false, std::nullopt, std::nullopt, errorAnswer("", "Failed to lookup ''")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_->setAccessReply(c.flag, c.code, c.name_);
    EXPECT_EQ(call("access")->only(), c.expected);
  }
}

TEST_F(HandlersTest, AccessFailureQuotesAPendingDynamicLinkingError) {
  script_->setAccessReply(false, "E_OPEN", "tunnel_start");
  // The delay keeps the reply queued until the pending error below has been set on the reply
  // thread.
  script_->replyAfter("access", 1s);
  auto answer = call("access");
  // The conversion runs on the reply thread; leave a dynamic-linking error pending there.
  std::string expected;
  services_->runOnReplyThread([&expected] {
    void* handle = dlopen("/nonexistent/veltrano/core.dylib", RTLD_NOW);
    EXPECT_EQ(handle, nullptr);
    // Reading clears it; it is made pending again below.
    const char* text = dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps its state per thread
    expected = text != nullptr ? text : "";
    // A second failing dlopen leaves the same error pending for the reply's conversion to read.
    dlopen("/nonexistent/veltrano/core.dylib", RTLD_NOW);
  });
  advance(1s);
  EXPECT_EQ(answer->only(), errorAnswer("E_OPEN", expected));
  // Confirms expected holds the dlopen text, so the check above cannot pass with two empty
  // messages.
  EXPECT_NE(expected.find("/nonexistent/veltrano/core.dylib"), std::string::npos);
}

TEST_F(HandlersTest, TunnelVersionAbsentIsNullAndEmptyIsEmpty) {
  // An empty version stays an empty string answer; only an absent one becomes null.
  const std::vector<std::pair<OptionalString, Answer>> cases{
      {std::string("core 2.7.1"), stringAnswer("core 2.7.1")},
      {std::string(""), stringAnswer("")},
      {std::nullopt, nullAnswer()},
  };
  for (const auto& [reply, expected] : cases) {
    script_->setTunnelVersion(reply);
    EXPECT_EQ(call("get_tunnel_version")->only(), expected);
  }
}

TEST_F(HandlersTest, OnlyTheFirstAccessStartsAVersionCheckAndItGoesFirst) {
  call("access");
  // The version check is sent before the access itself; with the installed build equal to the
  // carried one, hasUpdate comes out false.
  EXPECT_EQ(script_->members(), (std::vector<std::string>{"getVersionWithCompletion", "access"}));
  EXPECT_EQ(plugin().hasUpdate, false);
  call("access");
  call("get_tunnel_version");
  // Neither a second access nor another command sends another check.
  EXPECT_EQ(script_->callsTo("getVersionWithCompletion").size(), 1u);
}

TEST_F(HandlersTest, NoOtherCommandStartsAVersionCheck) {
  for (const char* method : {"init", "get_tunnel_version", "on", "off"}) call(method);
  EXPECT_TRUE(script_->callsTo("getVersionWithCompletion").empty());
  // hasUpdate stays unset, not false, when no check ran.
  EXPECT_FALSE(plugin().hasUpdate.has_value());
}

}  // namespace
