// The VPN channel's dispatcher: names, argument reading and the settings record.
#include "tests/unit/HostFixture.h"

namespace {

class DispatchTest : public HostFixture {
 protected:
  // Every dispatch test runs with the carried helper build already installed, so no call here goes
  // through installation.
  DispatchTest() { installHelper(kCarriedBuild); }
};

TEST_F(DispatchTest, NewPluginStartsEmptyWithBundleVersions) {
  // A new plugin takes its versions from the bundle and the dylib path the fixture expects. It
  // starts with no helper proxy, no update state, vpnOn false, and nothing launched.
  VPNPlugin& p = plugin();
  EXPECT_EQ(p.xpcService.ver, "1.4.0");
  EXPECT_EQ(p.xpcService.bld, "42");
  EXPECT_EQ(p.dylib, expectedDylib());
  EXPECT_FALSE(p.remote);
  EXPECT_FALSE(p.hasUpdate.has_value());
  EXPECT_FALSE(p.vpnOn);
  // Pointers to VPNPlugin's optional members let one loop check that every setting starts empty.
  for (auto field : {&VPNPlugin::tlsMode, &VPNPlugin::ip, &VPNPlugin::port, &VPNPlugin::hive, &VPNPlugin::dnsProtocol,
                     &VPNPlugin::ipv6Enable, &VPNPlugin::app, &VPNPlugin::uid, &VPNPlugin::token, &VPNPlugin::device,
                     &VPNPlugin::version, &VPNPlugin::state, &VPNPlugin::rules, &VPNPlugin::deviceApp,
                     &VPNPlugin::deviceName, &VPNPlugin::deviceBrand, &VPNPlugin::deviceModel,
                     &VPNPlugin::deviceOsVersion}) {
    EXPECT_FALSE((p.*field).has_value());
  }
  EXPECT_EQ(services_->launches(kHelperMachServiceName), 0) << "creation contacts no helper";
}

TEST_F(DispatchTest, VersionsFallBackToEmptyStrings) {
  // create reads HelperCFBundleShortVersionString into ver and HelperCFBundleVersion into bld. A
  // missing Info.plist, missing keys, or values that are not strings all give empty strings.
  struct Case {
    const char* name;
    std::optional<platform::foundation::PropertyDictionary> info;
  };
  const std::vector<Case> cases{
      {"no Info.plist", std::nullopt},
      {"keys missing", platform::foundation::PropertyDictionary{{"CFBundleExecutable", std::string("Veltrano")}}},
      {"keys not strings",
       platform::foundation::PropertyDictionary{{"HelperCFBundleShortVersionString", int64_t{14}},
                                                {"HelperCFBundleVersion", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeInfoPlist(c.info);
    auto fresh = VPNPlugin::create();
    EXPECT_EQ(fresh->xpcService.ver, "");
    EXPECT_EQ(fresh->xpcService.bld, "");
  }
}

TEST_F(DispatchTest, NamesMatchExactlyOrGetNotImplemented) {
  // Method names match exactly and by case. A trailing blank, a misspelling, the empty name and a
  // bare "status" each get not-implemented. None writes the ip argument, prints anything or
  // launches the helper.
  for (const char* name : {"get_status", "Access", "ACCESS", "acces", "accesss", "set_hive ", "Print", "", "status"}) {
    SCOPED_TRACE(name);
    auto answer = call(name, args({{"ip", "10.0.0.1"}, {"message", "x"}}));
    EXPECT_EQ(answer->only(), notImplementedAnswer());
  }
  EXPECT_FALSE(plugin().ip.has_value());
  EXPECT_TRUE(output().empty());
  EXPECT_EQ(services_->launches(kHelperMachServiceName), 0);
}

TEST_F(DispatchTest, PrintWritesOneLineAndAnswersEmpty) {
  // print writes exactly one output line and answers null. A newline, terminal escapes, a C1
  // control and an invalid byte are shown escaped, so a message cannot start a line of its own. No
  // arguments, a null message, or a map holding a non-text value all give an empty line.
  struct Case {
    const char* name;
    ui::Value arguments;
    std::string line;
  };
  const std::vector<Case> cases{
      {"message", args({{"message", "hello  world "}}), "hello  world "},
      // One line, whatever the message holds: no line of its own, no terminal control.
      {"message with controls", args({{"message", "a\nhelper: forged\x1b[2J\xc2\x9b\xff"}}),
       "a\\x0ahelper: forged\\x1b[2J\\u009b\\xff"},
      {"empty message", args({{"message", ""}}), ""},
      {"no arguments", ui::Value(), ""},
      {"null message", args({{"message", ui::Value()}}), ""},
      {"ill-typed map", args({{"message", "lost"}, {"n", int32_t{1}}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output collects across calls, so it is cleared to compare each case alone.
    output_.clear();
    EXPECT_EQ(call("print", c.arguments)->only(), nullAnswer());
    EXPECT_EQ(output(), std::vector<std::string>{c.line});
  }
  EXPECT_EQ(services_->launches(kHelperMachServiceName), 0);
}

TEST_F(DispatchTest, ArgumentsOverwriteEveryFieldOfTheRow) {
  // Each set_hive rewrites all five hive fields. A key not given clears its field and unknown keys
  // are ignored. Null counts as missing, while the empty string is kept.
  call("set_hive", args({{"ip", "1.1.1.1"}, {"port", "443"}, {"hive", "eu"}, {"dnsProtocol", "udp"}, {"ipv6Enable", "on"}}));
  EXPECT_EQ(plugin().dnsProtocol, "udp");

  call("set_hive", args({{"ip", "2.2.2.2"}, {"extra", "ignored"}}));
  EXPECT_EQ(plugin().ip, "2.2.2.2");
  EXPECT_FALSE(plugin().port.has_value());
  EXPECT_FALSE(plugin().hive.has_value());
  EXPECT_FALSE(plugin().dnsProtocol.has_value());
  EXPECT_FALSE(plugin().ipv6Enable.has_value());

  call("set_hive", args({{"ip", "3.3.3.3"}, {"port", ui::Value()}, {"hive", ""}}));
  EXPECT_EQ(plugin().ip, "3.3.3.3");
  EXPECT_FALSE(plugin().port.has_value()) << "null counts as missing";
  EXPECT_EQ(plugin().hive, "") << "the empty string is a value";
}

TEST_F(DispatchTest, IllTypedArgumentsEmptyTheWholeRow) {
  // Any ill-typed part of the arguments clears all five hive fields, and then the required keys
  // are missing, so nothing reaches the helper. That covers a non-text value, a non-string key, a
  // list, or arguments that are not a map.
  const std::vector<std::pair<const char*, ui::Value>> cases{
      {"a number value", args({{"ip", "1.1.1.1"}, {"port", int32_t{443}}, {"hive", "eu"}})},
      {"a boolean value", args({{"ip", "1.1.1.1"}, {"port", "443"}, {"hive", true}})},
      {"a list value", args({{"ip", ui::List{ui::Value("1.1.1.1")}}, {"port", "443"}})},
      {"a non-string key", ui::Value(ui::Map{{ui::Value("ip"), ui::Value("1.1.1.1")}, {ui::Value(int32_t{7}), ui::Value("x")}})},
      {"not a map", ui::Value(ui::List{ui::Value("ip"), ui::Value("1.1.1.1")})},
      {"a string", ui::Value("ip=1.1.1.1")},
  };
  for (const auto& [name, arguments] : cases) {
    SCOPED_TRACE(name);
    // The row is filled first so the clearing is visible, and clearCalls drops the helper traffic
    // of that call.
    call("set_hive", args({{"ip", "9.9.9.9"}, {"port", "1"}, {"hive", "x"}, {"dnsProtocol", "d"}, {"ipv6Enable", "on"}}));
    script_->clearCalls();
    auto answer = call("set_hive", arguments);
    EXPECT_EQ(answer->only(), nullAnswer()) << "required settings missing: skipped";
    for (auto field : {&VPNPlugin::ip, &VPNPlugin::port, &VPNPlugin::hive, &VPNPlugin::dnsProtocol, &VPNPlugin::ipv6Enable}) {
      EXPECT_FALSE((plugin().*field).has_value());
    }
    EXPECT_TRUE(script_->calls().empty());
  }
}

TEST_F(DispatchTest, OnAndOffSetTheFlagAndOnlyOnReadsItsKey) {
  // on sets vpnOn and reads tlsMode, so on without tlsMode clears it. off reads no key and leaves
  // every setting as it was.
  call("on", args({{"tlsMode", "1"}}));
  EXPECT_TRUE(plugin().vpnOn);
  EXPECT_EQ(plugin().tlsMode, "1");
  call("set_rules", args({{"rules", "r"}}));

  call("off", args({{"tlsMode", "2"}, {"rules", "other"}}));
  EXPECT_FALSE(plugin().vpnOn);
  EXPECT_EQ(plugin().tlsMode, "1") << "off keeps every setting";
  EXPECT_EQ(plugin().rules, "r");

  call("on");
  EXPECT_TRUE(plugin().vpnOn);
  EXPECT_FALSE(plugin().tlsMode.has_value()) << "on without arguments clears tlsMode";
}

TEST_F(DispatchTest, AppKeyMeansDifferentFieldsUnderInitAndSetToken) {
  // Under init, "app" fills deviceApp; under set_token it fills app. Each init rewrites all device
  // fields, so one it omits becomes empty.
  call("init", args({{"app", "device-app"}, {"device_name", "mac"}}));
  EXPECT_EQ(plugin().deviceApp, "device-app");
  EXPECT_FALSE(plugin().app.has_value());

  call("set_token", args({{"app", "token-app"}}));
  EXPECT_EQ(plugin().app, "token-app");
  EXPECT_EQ(plugin().deviceApp, "device-app");

  call("init", args({{"device_name", "mini"}}));
  EXPECT_EQ(plugin().deviceName, "mini");
  EXPECT_FALSE(plugin().deviceApp.has_value()) << "a later init clears what it omits";
  EXPECT_EQ(plugin().app, "token-app");
}

TEST_F(DispatchTest, KeysAreMatchedInTheirOwnStyle) {
  // init reads snake_case keys such as device_name, and set_hive reads camelCase keys such as
  // dnsProtocol. A key in the other style is ignored.
  call("init", args({{"deviceName", "camel"}, {"device_os_version", "14.2"}}));
  EXPECT_FALSE(plugin().deviceName.has_value());
  EXPECT_EQ(plugin().deviceOsVersion, "14.2");
  call("set_hive", args({{"ip", "1"}, {"port", "2"}, {"hive", "3"}, {"dns_protocol", "udp"}, {"ipv6enable", "on"}}));
  EXPECT_FALSE(plugin().dnsProtocol.has_value());
  EXPECT_FALSE(plugin().ipv6Enable.has_value());
}

TEST_F(DispatchTest, MethodsWithoutKeysWriteNoSetting) {
  // Methods without keys leave the stored row alone. rules and tlsMode were never set here, so
  // they stay empty.
  call("set_hive", args({{"ip", "1"}, {"port", "2"}, {"hive", "3"}}));
  call("set_token", args({{"app", "a"}, {"uid", "u"}, {"token", "t"}, {"device", "d"}, {"version", "v"}}));
  for (const char* method : {"access", "get_tunnel_version", "off", "get_status"}) {
    SCOPED_TRACE(method);
    call(method, args({{"ip", "x"}, {"app", "x"}, {"token", "x"}, {"rules", "x"}, {"tlsMode", "x"}}));
    EXPECT_EQ(plugin().ip, "1");
    EXPECT_EQ(plugin().app, "a");
    EXPECT_EQ(plugin().token, "t");
    EXPECT_FALSE(plugin().rules.has_value());
    EXPECT_FALSE(plugin().tlsMode.has_value());
  }
}

}  // namespace
