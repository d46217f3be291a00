// The OpenConnect core's settings: what it takes from the host's strings and what it refuses,
// and what its vpnc-script command makes of the environment openconnect gives it (run for real
// with /bin/sh, a stand-in for vpnc-script printing what it got).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/core/TunnelSettings.h"

namespace fs = std::filesystem;
using namespace tunnel;

namespace {

// --- what is refused, and with which words ---

struct ServerCase {
  // Each field is passed to parseServer as the host's raw string; `name` also names the test
  // instance.
  const char* name;
  const char* ip;
  const char* port;
  const char* hive;
  const char* dns;
  const char* ipv6;
  const char* refusal;  // nullptr: accepted
};
// PrintTo lets gtest show the case name in failure messages instead of the struct's raw bytes.
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class ServerSettingTest : public ::testing::TestWithParam<ServerCase> {};

// An accepted case must keep the address and the name as given. A refused one must give no server
// and a `why` containing the refusal words.
TEST_P(ServerSettingTest, IsTakenOnlyWhenEveryFieldIsOneTheCoreKnows) {
  const auto& c = GetParam();
  std::string why;
  auto server = parseServer(c.ip, c.port, c.hive, c.dns, c.ipv6, why);
  if (c.refusal == nullptr) {
    ASSERT_TRUE(server) << why;
    EXPECT_EQ(server->address, c.ip);
    EXPECT_EQ(server->name, c.hive);
  } else {
    EXPECT_FALSE(server);
    EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
  }
}

// The last argument names each instance after its `name` field. Those names must be unique and
// made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Core, ServerSettingTest,
    ::testing::Values(
        ServerCase{"ipv4", "198.18.0.1", "443", "vpn.veltrano.test", "tls", "off", nullptr},
        ServerCase{"ipv6_name_an_address", "2001:db8::1", "65535", "198.18.0.1", "off", "on", nullptr},
        ServerCase{"host_name_as_address", "vpn.veltrano.test", "443", "vpn.veltrano.test", "tls", "off",
                   "(ip) \"vpn.veltrano.test\" is not an IPv4 or IPv6 address"},
        ServerCase{"port_zero", "198.18.0.1", "0", "a", "tls", "off", "port \"0\" is not a number from 1 to 65535"},
        ServerCase{"port_too_big", "198.18.0.1", "65536", "a", "tls", "off", "not a number from 1 to 65535"},
        ServerCase{"port_signed", "198.18.0.1", "+443", "a", "tls", "off", "not a number from 1 to 65535"},
        ServerCase{"name_with_a_space", "198.18.0.1", "443", "vpn veltrano", "tls", "off",
                   "(hive) \"vpn veltrano\" is neither a host name nor an IP address"},
        ServerCase{"name_of_a_url", "198.18.0.1", "443", "vpn.test/x?y", "tls", "off", "neither a host name"},
        ServerCase{"name_label_starts_with_a_hyphen", "198.18.0.1", "443", "-vpn.test", "tls", "off",
                   "neither a host name"},
        ServerCase{"dns_unknown", "198.18.0.1", "443", "a", "https", "off", "dnsProtocol \"https\" is not one"},
        ServerCase{"ipv6_unknown", "198.18.0.1", "443", "a", "tls", "yes",
                   "ipv6Enable \"yes\" is neither \"on\" nor \"off\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The "s" literal keeps the embedded NUL in the string. Without it the text would end at the NUL
// and be a valid address.
TEST(TunnelSettingTest, AnAddressOrNameWithANulIsRefused) {
  using namespace std::string_literals;
  std::string why;
  EXPECT_FALSE(parseServer("198.18.0.1\0x"s, "443", "a", "tls", "off", why));
  EXPECT_FALSE(parseServer("198.18.0.1", "443", "198.18.0.1\0x"s, "tls", "off", why));
}

// Only exactly "0" or "1" is a mode; empty text, leading zeros, leading blanks and words are
// refused with one message. `why` is cleared so each check sees only its own message.
TEST(TunnelSettingTest, TlsModeIsZeroOrOneAndNothingElseFallsBackToADefault) {
  std::string why;
  EXPECT_EQ(parseTlsMode("0", why), TlsMode::DtlsFallingBackToTls);
  EXPECT_EQ(parseTlsMode("1", why), TlsMode::TlsOnly);
  for (const char* other : {"", "2", "01", "tls", " 1"}) {
    why.clear();
    EXPECT_FALSE(parseTlsMode(other, why)) << other;
    EXPECT_NE(why.find("is not a TLS mode of this core: \"0\" (DTLS over UDP, falling back to TLS) or \"1\" (TLS only)"),
              std::string::npos)
        << why;
  }
}

// The cases expect "false" to be taken as off and "yes" to be refused.
TEST(TunnelSettingTest, ForceTakesOnOrOff) {
  std::string why;
  EXPECT_EQ(parseForce("on", why), true);
  EXPECT_EQ(parseForce("false", why), false);
  EXPECT_FALSE(parseForce("yes", why));
  EXPECT_NE(why.find("\"yes\" is neither \"on\""), std::string::npos) << why;
}

TEST(TunnelSettingTest, RulesAreNetworksThroughOrAroundTheTunnelWithHostBitsCleared) {
  std::string why;
  auto rules = parseRules("+198.18.5.7/24, -2001:db8::1/32\n198.18.6.1\t,,", why);
  ASSERT_TRUE(rules) << why;
  EXPECT_EQ(rules->through, (std::vector<Network>{{false, "198.18.5.0", 24}, {false, "198.18.6.1", 32}}));
  EXPECT_EQ(rules->around, (std::vector<Network>{{true, "2001:db8::", 32}}));
  EXPECT_EQ(rules->through[0].mask(), "255.255.255.0");
  EXPECT_TRUE(parseRules("", why)->through.empty());
}

// Each bad item follows a good one, and the whole list must be refused, not just the bad item.
TEST(TunnelSettingTest, ARuleThatIsNoNetworkRefusesThemAll) {
  for (const char* text : {"198.18.5.0/33", "198.18.5.0/", "198.18.5.0/24;reboot", "+$(reboot)", "198.18.5.0/2a",
                           "::/129", "198.18.5.0/024x", "*"}) {
    std::string why;
    EXPECT_FALSE(parseRules(std::string("198.18.1.0/24 ") + text, why)) << text;
    EXPECT_NE(why.find("is not a network"), std::string::npos) << why;
  }
  std::string many;
  // 65 items, one past the limit of 64.
  for (int i = 0; i < 65; ++i) many += "198.18.1." + std::to_string(i) + " ";
  std::string why;
  EXPECT_FALSE(parseRules(many, why));
  EXPECT_EQ(why, "more than 64 rules");
}

// The user agent is built from the first, fifth and fourth fields as "first fifth (fourth)".
// Control characters are replaced by spaces, so a CR LF cannot start a new header line. The
// password is kept byte for byte. An empty user or a user with a newline is refused.
TEST(TunnelSettingTest, AccountKeepsTheCredentialsAndMakesAHeaderSafeUserAgent) {
  std::string why;
  auto account = parseAccount("Veltrano\r\nX-Injected: 1", "dana", "p\xffss word", "desk\x01top", "1.4.0", why);
  ASSERT_TRUE(account) << why;
  EXPECT_EQ(account->user, "dana");
  EXPECT_EQ(account->password, "p\xffss word");
  EXPECT_EQ(account->userAgent, "Veltrano X-Injected: 1 1.4.0 (desk top)");
  EXPECT_FALSE(parseAccount("", "", "secret", "", "", why));
  EXPECT_FALSE(parseAccount("", "dana\n", "secret", "", "", why));
  why.clear();
  EXPECT_FALSE(parseAccount("", "dana", std::string("sec\0ret", 7), "", "", why));
  // A refused password must not appear in the message, even in part.
  EXPECT_EQ(why.find("sec"), std::string::npos) << "the token is never quoted back: " << why;
  // With the other fields empty, the user agent is only the default product name.
  EXPECT_EQ(parseAccount("", "dana", "secret", "", "", why)->userAgent, "Veltrano");
}

TEST(TunnelSettingTest, MessagesQuoteAtMostALimitAndEscapeTheRest) {
  // Quote, control and non-ASCII bytes are written as \xNN, e.g. the quote becomes \x22. With a
  // limit of 4, only four bytes are kept and "..." follows the closing quote.
  EXPECT_EQ(quoted("a\"b\n\xff"), "\"a\\x22b\\x0a\\xff\"");
  EXPECT_EQ(quoted(std::string(100, 'x'), 4), "\"xxxx\"...");
}

// --- the script command ---

// Runs the command as openconnect would (/bin/sh -c, with `environment` on top of a clean one),
// with a stand-in for vpnc-script that writes the environment it got to a file.
class ScriptCommandTest : public ::testing::Test {
 protected:
  // The script written here dumps its environment to `seen` and exits with STUB_STATUS, or 0 if
  // unset. `pattern` is a char array because mkdtemp writes into it.
  void SetUp() override {
    char pattern[] = "/tmp/veltrano-script-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::ofstream stub(folder_ / "vpnc-script");
    stub << "#!/bin/sh\nenv > " << (folder_ / "seen").string() << "\nexit \"${STUB_STATUS:-0}\"\n";
    stub.close();
    fs::permissions(folder_ / "vpnc-script", fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The record goes to tunnel.env in the test's folder, and the script run is the one written in
  // SetUp.
  RoutePlan plan(bool allTraffic, Rules rules = {}, bool serverResolver = true) const {
    return {allTraffic, std::move(rules), serverResolver, (folder_ / "tunnel.env").string(),
            (folder_ / "vpnc-script").string()};
  }

  // What vpnc-script saw; the command's exit status in `status`.
  std::map<std::string, std::string> run(const RoutePlan& plan, std::vector<std::string> environment,
                                         int* status = nullptr) {
    // `seen` is removed first, so a run in which the script never ran gives an empty map rather
    // than the last run's.
    fs::remove(folder_ / "seen");
    pid_t child = ::fork();
    // The child passes only `environment` plus a fixed PATH, so nothing of the test's own
    // environment leaks in. _exit(127) ends the child if execve fails, without running the
    // parent's exit handlers.
    if (child == 0) {
      std::vector<char*> envp;
      environment.emplace_back("PATH=/usr/bin:/bin");
      envp.reserve(environment.size() + 1);
      for (auto& entry : environment) envp.push_back(entry.data());
      envp.push_back(nullptr);
      std::string script = scriptCommand(plan);
      const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
      ::execve("/bin/sh", const_cast<char**>(argv), envp.data());
      ::_exit(127);
    }
    int waited = 0;
    ::waitpid(child, &waited, 0);
    // A child killed by a signal reports -1.
    if (status != nullptr) *status = WIFEXITED(waited) ? WEXITSTATUS(waited) : -1;
    std::map<std::string, std::string> seen;
    std::ifstream in(folder_ / "seen");
    // Each line is split at its first '=', so values may contain '='. Lines without '=' are
    // dropped.
    for (std::string line; std::getline(in, line);) {
      auto equals = line.find('=');
      if (equals != std::string::npos) seen[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return seen;
  }

  fs::path folder_;
};

// The server's split network 198.18.9.0/24, as openconnect hands it to vpnc-script.
const std::vector<std::string> kServerRoute = {
    "reason=connect", "TUNDEV=veltrano0", "VPNGATEWAY=198.18.0.1", "INTERNAL_IP4_ADDRESS=198.18.100.2",
    "INTERNAL_IP4_DNS=198.18.9.53", "CISCO_DEF_DOMAIN=vpn.test", "CISCO_SPLIT_INC=1",
    "CISCO_SPLIT_INC_0_ADDR=198.18.9.0", "CISCO_SPLIT_INC_0_MASK=255.255.255.0", "CISCO_SPLIT_INC_0_MASKLEN=24"};
// A connect with no split networks and no DNS server, which the tests read as all traffic through
// the tunnel.
const std::vector<std::string> kNoServerRoute = {"reason=connect", "TUNDEV=veltrano0", "VPNGATEWAY=198.18.0.1",
                                                 "INTERNAL_IP4_ADDRESS=198.18.100.2"};

std::string include(const std::map<std::string, std::string>& seen, int index) {
  const std::string at = "CISCO_SPLIT_INC_" + std::to_string(index) + "_";
  auto get = [&](const std::string& key) {
    auto found = seen.find(at + key);
    return found != seen.end() ? found->second : "?";
  };
  return get("ADDR") + "/" + get("MASKLEN") + " " + get("MASK");
}

TEST_F(ScriptCommandTest, ForcedRoutingSendsAllTrafficWhateverTheServerSends) {
  auto seen = run(plan(true), kServerRoute);
  EXPECT_EQ(seen["CISCO_SPLIT_INC"], "1");
  EXPECT_EQ(include(seen, 0), "0.0.0.0/0 0.0.0.0");
  EXPECT_EQ(seen["VPNPID"], "veltrano") << "vpnc-script's saved state is found by a later helper";
}

TEST_F(ScriptCommandTest, WithoutForcedRoutingTheServersNetworksStay) {
  auto seen = run(plan(false), kServerRoute);
  EXPECT_EQ(seen["CISCO_SPLIT_INC"], "1");
  EXPECT_EQ(include(seen, 0), "198.18.9.0/24 255.255.255.0");
  // Without the server's split variables, the command adds none.
  EXPECT_EQ(run(plan(false), kNoServerRoute).count("CISCO_SPLIT_INC"), 0U) << "a server without networks: all traffic";
}

// The server's network keeps index 0 and the "+" rule follows at 1. The "-" rule goes to the
// exclude list. The IPv6 rule is dropped while the tunnel has no IPv6 address.
TEST_F(ScriptCommandTest, RulesAddNetworksAfterTheServersAndAroundTheTunnel) {
  std::string why;
  auto rules = parseRules("+198.18.20.0/24 -198.18.9.128/25 +2001:db8::/48", why);
  ASSERT_TRUE(rules) << why;
  auto seen = run(plan(false, *rules), kServerRoute);
  EXPECT_EQ(seen["CISCO_SPLIT_INC"], "2");
  EXPECT_EQ(include(seen, 0), "198.18.9.0/24 255.255.255.0");
  EXPECT_EQ(include(seen, 1), "198.18.20.0/24 255.255.255.0");
  EXPECT_EQ(seen["CISCO_SPLIT_EXC"], "1");
  EXPECT_EQ(seen["CISCO_SPLIT_EXC_0_ADDR"] + "/" + seen["CISCO_SPLIT_EXC_0_MASKLEN"], "198.18.9.128/25");
  EXPECT_EQ(seen.count("CISCO_IPV6_SPLIT_INC"), 0U) << "no IPv6 networks on a tunnel without IPv6";

  // A server that sends no networks means all traffic: a rule's network does not narrow that.
  seen = run(plan(false, *rules), kNoServerRoute);
  EXPECT_EQ(seen["CISCO_SPLIT_INC"], "2");
  EXPECT_EQ(include(seen, 0), "0.0.0.0/0 0.0.0.0");
  EXPECT_EQ(include(seen, 1), "198.18.20.0/24 255.255.255.0");

  auto withIpv6 = kServerRoute;
  withIpv6.emplace_back("INTERNAL_IP6_ADDRESS=2001:db8:100::2");
  // With an IPv6 address, the same rule applies on IPv6: ::/0 first, then the rule's
  // 2001:db8::/48.
  seen = run(plan(false, *rules), withIpv6);
  EXPECT_EQ(seen["CISCO_IPV6_SPLIT_INC"], "2");
  EXPECT_EQ(seen["CISCO_IPV6_SPLIT_INC_0_ADDR"] + "/" + seen["CISCO_IPV6_SPLIT_INC_0_MASKLEN"], "::/0");
  EXPECT_EQ(seen["CISCO_IPV6_SPLIT_INC_1_ADDR"] + "/" + seen["CISCO_IPV6_SPLIT_INC_1_MASKLEN"], "2001:db8::/48");

  // The server's IPv6 networks stay first, as its IPv4 ones do.
  withIpv6.insert(withIpv6.end(), {"CISCO_IPV6_SPLIT_INC=1", "CISCO_IPV6_SPLIT_INC_0_ADDR=2001:db8:9::",
                                   "CISCO_IPV6_SPLIT_INC_0_MASKLEN=48"});
  seen = run(plan(false, *rules), withIpv6);
  EXPECT_EQ(seen["CISCO_IPV6_SPLIT_INC"], "2");
  EXPECT_EQ(seen["CISCO_IPV6_SPLIT_INC_0_ADDR"] + "/" + seen["CISCO_IPV6_SPLIT_INC_0_MASKLEN"], "2001:db8:9::/48");
  EXPECT_EQ(seen["CISCO_IPV6_SPLIT_INC_1_ADDR"] + "/" + seen["CISCO_IPV6_SPLIT_INC_1_MASKLEN"], "2001:db8::/48");
}

TEST_F(ScriptCommandTest, TheResolverStaysTheSystemsWhenDnsIsOff) {
  EXPECT_EQ(run(plan(true, {}, true), kServerRoute)["INTERNAL_IP4_DNS"], "198.18.9.53");
  auto seen = run(plan(true, {}, false), kServerRoute);
  EXPECT_EQ(seen.count("INTERNAL_IP4_DNS"), 0U);
  EXPECT_EQ(seen.count("CISCO_DEF_DOMAIN"), 0U);
}

// The record is read as binary, since its entries are NUL-separated, as the RecoveryTest records
// are. recoveryEnvironment turns it into a disconnect environment with a fixed PATH and only the
// tunnel's keys.
TEST_F(ScriptCommandTest, ConnectKeepsARecordThatTakesTheTunnelDownAndDisconnectDropsIt) {
  run(plan(false), kServerRoute);
  std::ifstream in(folder_ / "tunnel.env", std::ios::binary);
  const std::string record{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto environment = recoveryEnvironment(record);
  ASSERT_TRUE(environment) << record;
  std::map<std::string, std::string> recovered;
  for (const auto& entry : *environment) recovered[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  EXPECT_EQ(recovered["reason"], "disconnect");
  EXPECT_EQ(recovered["TUNDEV"], "veltrano0");
  EXPECT_EQ(recovered["VPNPID"], "veltrano");
  EXPECT_EQ(recovered["INTERNAL_IP4_DNS"], "198.18.9.53");
  EXPECT_EQ(recovered["CISCO_SPLIT_INC_0_ADDR"], "198.18.9.0");
  EXPECT_EQ(recovered["PATH"], "/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(recovered.count("STUB_STATUS") + recovered.count("PWD"), 0U) << "only what vpnc-script reads of a tunnel";

  auto disconnect = kServerRoute;
  disconnect.front() = "reason=disconnect";
  // A disconnect run must remove the record made by the connect run above.
  run(plan(false), disconnect);
  EXPECT_FALSE(fs::exists(folder_ / "tunnel.env"));
}

// The script's exit status, 3 here, must come back as the command's own.
TEST_F(ScriptCommandTest, VpncScriptsFailureIsTheCommands) {
  int status = 0;
  auto failing = kServerRoute;
  failing.emplace_back("STUB_STATUS=3");
  run(plan(false), failing, &status);
  EXPECT_EQ(status, 3);
}

// A record is expected to be accepted only with TUNDEV "veltrano0" and VPNPID "veltrano". Another
// device, a numeric VPNPID, a missing TUNDEV or an empty record gives none.
TEST(RecoveryTest, ARecordOfAnotherDeviceOrOwnerIsNone) {
  using namespace std::string_literals;
  EXPECT_TRUE(recoveryEnvironment("TUNDEV=veltrano0\0VPNPID=veltrano\0"s));
  EXPECT_FALSE(recoveryEnvironment("TUNDEV=eth0\0VPNPID=veltrano\0"s));
  EXPECT_FALSE(recoveryEnvironment("TUNDEV=veltrano0\0VPNPID=4242\0"s));
  EXPECT_FALSE(recoveryEnvironment("VPNPID=veltrano\0"s));
  EXPECT_FALSE(recoveryEnvironment(""));
}

// aliasText writes "server=address:port since=seconds", with the time exactly as passed.
TEST(AliasTest, SaysTheServerAndSince) {
  std::string why;
  auto server = parseServer("198.18.0.1", "443", "vpn.veltrano.test", "tls", "off", why);
  ASSERT_TRUE(server);
  EXPECT_EQ(aliasText(*server, 1700000000), "server=198.18.0.1:443 since=1700000000");
}

}  // namespace
