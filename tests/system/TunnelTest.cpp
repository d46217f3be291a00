// The real tunnel on a whole system: the installed host (as `nobody`, polkit allowing it) drives
// the installed root helper, which loads the package's OpenConnect core; the server is ocserv in
// a network namespace of its own (scripts/test-server), joined by a veth pair to the namespace
// the test, the bus and the helper share (tests/system/in-namespace, or in-systemd-namespace where
// systemd starts the helper's sandboxed unit). Addresses are all of 198.18.0.0/15. What the
// tunnel must leave as it was is this namespace's addresses, devices, routes and its resolver
// configuration (a file of its own on /etc/resolv.conf); the test authority is in the trust
// store only while a case bind-mounts it there.
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
constexpr const char* kLabel = "com.veltrano.app.helper";
const fs::path kApp = "/usr/lib/veltrano/Veltrano.app";
const fs::path kHelper = "/usr/local/libexec/veltrano/com.veltrano.app.helper";
const fs::path kHelperService = "/usr/local/share/dbus-1/system-services/com.veltrano.app.helper.service";
const fs::path kHelperPolicy = "/etc/dbus-1/system.d/com.veltrano.app.helper.conf";
const fs::path kServerState = "/run/veltrano-test/tunnel-server";
const fs::path kTrustStore = "/etc/ssl/certs/ca-certificates.crt";
const fs::path kTrusting = "/run/veltrano-test/trust-with-test-authority.pem";
const fs::path kRule = "/etc/polkit-1/rules.d/20-veltrano-tunnel-test.rules";
const std::string kServerScript = VELTRANO_SOURCE_DIR "/scripts/test-server";
constexpr const char* kDevice = "veltrano0";
const std::string kFailure = "Helper connection error. ";

// A command's standard output (and error), run by the shell.
std::string run(const std::string& command, int* status = nullptr) {
  std::string output;
  // NOLINTNEXTLINE(cert-env33-c): the tests' own fixed commands
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int result = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a tunnel may change and must give back: devices, addresses, every route, the resolver.
std::string networkState() {
  return run("ip -o link | sed 's/ link\\/.*//'; ip -o addr; ip route show table all; ip -6 route show table all") +
         "--- /etc/resolv.conf\n" + readFile("/etc/resolv.conf");
}

bool deviceUp() { return ::if_nametoindex(kDevice) != 0; }
// Up and configured: the alias comes once vpnc-script has set the routes and the resolver.
bool tunnelUp() {
  return deviceUp() && run(std::string("ip -d link show ") + kDevice).find("alias server=") != std::string::npos;
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The installed host as `nobody`, its console read from a pipe.
class Host {
 public:
  Host() {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::setsid();
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0 || ::chdir("/") != 0) {
        ::_exit(126);
      }
      const std::string program = (kApp / "Contents/MacOS/Veltrano").string();
      const char* argv[] = {program.c_str(), nullptr};
      const char* envp[] = {"PATH=/usr/bin:/bin", "HOME=/", "VELTRANO_MACHINE=system", nullptr};
      ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Host() {
    if (in_ >= 0) {
      send(":quit\n");
      ::close(in_);
    }
    for (int i = 0; i < 250 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    if (out_ >= 0) ::close(out_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void send(const std::string& line) { [[maybe_unused]] ssize_t n = ::write(in_, line.data(), line.size()); }

  // Waits for `text` in the output after what earlier waits consumed, and consumes up to it.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto at = output_.find(text, seen_); at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      output_.append(buffer, static_cast<size_t>(n));
    }
  }
  // Sends a call and waits for its null answer (the core's success).
  bool call(const std::string& line) {
    send(line + "\n");
    return waitFor("[" + line.substr(0, line.find(' ')) + "] null (");
  }
  [[nodiscard]] const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
  size_t seen_ = 0;
};

std::optional<pid_t> helperPid() {
  sd_bus* bus = nullptr;
  sd_bus_message* reply = nullptr;
  uint32_t pid = 0;
  int r = sd_bus_open_system(&bus);
  if (r >= 0) {
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", nullptr, &reply, "s", kLabel);
  }
  if (r >= 0) r = sd_bus_message_read(reply, "u", &pid);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return r >= 0 ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
}

void killHelper() {
  if (auto pid = helperPid()) {
    ::kill(*pid, SIGKILL);
    waitUntil([] { return !helperPid(); }, 5s);
  }
}

// polkit lets `nobody` install and use the helper (the administrator's rule).
void allowNobody() {
  {
    std::ofstream rule(kRule);
    rule << "polkit.addRule(function(action, subject) {\n"
            "  if (action.id.indexOf(\"com.veltrano.app.helper.\") == 0 && subject.user == \"nobody\") "
            "return polkit.Result.YES;\n});\n";
  }
  const std::string probe = "setpriv --reuid=65534 --regid=65534 --clear-groups sleep 30 & p=$!; ";
  const std::string check = probe +
                            "for i in $(seq 200); do pkcheck --action-id com.veltrano.app.helper.control --process $p "
                            ">/dev/null 2>&1 && pkcheck --action-id com.veltrano.app.helper.bless --process $p "
                            ">/dev/null 2>&1 && { kill $p; exit 0; }; sleep 0.025; done; kill $p; exit 1";
  int status = 0;
  run("sh -c '" + check + "'", &status);
  ASSERT_EQ(status, 0) << "polkitd did not take the rule";
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct statfs mounted {};
    if (::geteuid() != 0 || std::getenv("VELTRANO_TEST_LISTING_BEFORE") == nullptr ||  // NOLINT(concurrency-mt-unsafe)
        ::statfs("/usr", &mounted) != 0 || mounted.f_type != 0x794c7630 /* overlayfs */) {
      GTEST_SKIP() << "not in the namespace of tests/system/in-namespace (the package installed, /usr an overlay)";
    }
    allowNobody();
    startServer();
    trust(true);
    // The namespace's way out goes through the server's side, as a real default route would.
    run("ip route replace default via 198.18.0.1 dev vt-client");
    // The veth's link-local address settled (no longer "tentative").
    EXPECT_TRUE(waitUntil([] { return run("ip -o addr").find("tentative") == std::string::npos; }, 5s));
    before_ = networkState();
    host_ = std::make_unique<Host>();
  }
  void TearDown() override {
    // The helper's words, where the bus keeps them (tests/system/in-namespace).
    if (HasFailure()) std::fprintf(stderr, "--- the bus's log:\n%s", run("tail -n 40 /run/veltrano-test/bus.log").c_str());
    if (host_ && deviceUp()) host_->call("off");
    host_.reset();
    killHelper();
    trust(false);
    run(kServerScript + " down --state " + kServerState.string());
  }

  static void startServer() {
    int status = 0;
    const std::string output =
        run(kServerScript + " up --trust none --dns 198.18.9.53 --state " + kServerState.string(), &status);
    ASSERT_EQ(status, 0) << output;
  }

  // The test authority in the system's trust store (a copy of it, bind-mounted), or not.
  static void trust(bool trusted) {
    ::umount2(kTrustStore.c_str(), MNT_DETACH);
    if (!trusted) return;
    std::ofstream(kTrusting) << readFile(kTrustStore) << readFile(kServerState / "ca-cert.pem");
    ASSERT_EQ(::mount(kTrusting.c_str(), kTrustStore.c_str(), nullptr, MS_BIND, nullptr), 0);
  }

  // The server and the account, as the UI layer would send them.
  void configure(const std::string& password = "veltrano-test-password", const std::string& name = "vpn.veltrano.test") {
    ASSERT_TRUE(host_->call("set_hive ip=198.18.0.1 port=443 hive=" + name)) << host_->output();
    ASSERT_TRUE(host_->call("set_token app=Veltrano uid=veltrano token=" + password + " device=test version=1.4.0"))
        << host_->output();
  }

  void connect(const std::string& tlsMode = "0") {
    ASSERT_TRUE(host_->call("on tlsMode=" + tlsMode)) << host_->output();
    ASSERT_TRUE(tunnelUp()) << "answered once the tunnel is up";
  }

  void disconnectAndExpectNothingLeft() {
    ASSERT_TRUE(host_->call("off")) << host_->output();
    EXPECT_FALSE(deviceUp());
    EXPECT_EQ(networkState(), before_);
  }

  static bool pingsBehindTheServer() {
    int status = 0;
    run("ping -c 1 -W 2 198.18.9.1", &status);
    return status == 0;
  }

  static std::string routes() { return run("ip route"); }

  std::string before_;
  std::unique_ptr<Host> host_;
};

TEST_F(TunnelTest, ConnectsPingsBehindTheServerAndDisconnectLeavesTheSystemAsItWas) {
  configure();
  ASSERT_TRUE(host_->call("set_force_routing state=off")) << host_->output();
  connect();
  EXPECT_TRUE(pingsBehindTheServer());
  // Its device says which server it reached and since when; the server's DNS server is the
  // system's while it is up.
  EXPECT_NE(run(std::string("ip -d link show ") + kDevice).find("alias server=198.18.0.1:443 since="), std::string::npos);
  EXPECT_NE(readFile("/etc/resolv.conf").find("nameserver 198.18.9.53"), std::string::npos);
  EXPECT_NE(run("ip -o addr show dev veltrano0").find("inet 198.18.100."), std::string::npos);
  // An `on` with nothing changed answers at once and keeps the tunnel.
  const auto index = ::if_nametoindex(kDevice);
  ASSERT_TRUE(host_->call("on tlsMode=0")) << host_->output();
  EXPECT_EQ(::if_nametoindex(kDevice), index);
  EXPECT_NE(run("ip route get 198.18.9.1").find("dev veltrano0"), std::string::npos);
  disconnectAndExpectNothingLeft();
  EXPECT_NE(run("ip route get 198.18.9.1").find("dev vt-client"), std::string::npos);
}

TEST_F(TunnelTest, TlsOnlyConnectsToo) {
  configure();
  connect("1");
  EXPECT_TRUE(pingsBehindTheServer());
  disconnectAndExpectNothingLeft();
}

struct RefusalCase {
  const char* name;
  const char* password;
  const char* hive;
  bool trusted;
  bool serverUp;
  const char* tlsMode;
  const char* words;  // after "Helper connection error. "
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class TunnelRefusalTest : public TunnelTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TunnelRefusalTest, SaysWhyAndLeavesNothing) {
  const auto& c = GetParam();
  if (!c.trusted) trust(false);
  if (!c.serverUp) run(kServerScript + " kill --state " + kServerState.string());
  configure(c.password, c.hive);
  host_->send(std::string("on tlsMode=") + c.tlsMode + "\n");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(host_->waitFor(kFailure + c.words, 10s)) << host_->output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "told before the host's time-out";
  EXPECT_FALSE(deviceUp());
  EXPECT_EQ(networkState(), before_);
}

INSTANTIATE_TEST_SUITE_P(
    System, TunnelRefusalTest,
    ::testing::Values(
        RefusalCase{"wrong_password", "not-the-password", "vpn.veltrano.test", true, true, "0",
                    "the tunnel did not come up: the server 198.18.0.1 port 443 refused the user name or the token"},
        RefusalCase{"untrusted_certificate", "veltrano-test-password", "vpn.veltrano.test", false, true, "0",
                    "the tunnel did not come up: the server's certificate was refused: "},
        RefusalCase{"certificate_for_another_name", "veltrano-test-password", "other.veltrano.test", true, true, "0",
                    "the tunnel did not come up: the server's certificate was refused: certificate does not match "
                    "hostname (it must carry the name \"other.veltrano.test\""},
        RefusalCase{"server_down", "veltrano-test-password", "vpn.veltrano.test", true, false, "0",
                    "the tunnel did not come up: could not reach or log in to the server 198.18.0.1 port 443: Failed "
                    "to connect to 198.18.0.1:443: Connection refused"},
        RefusalCase{"unknown_tls_mode", "veltrano-test-password", "vpn.veltrano.test", true, true, "2",
                    "on refused: tlsMode \"2\" is not a TLS mode of this core"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelTest, ServerLostMidTunnelTakesTheTunnelDownAndTheNextOnSaysWhy) {
  configure();
  connect();
  run(kServerScript + " kill --state " + kServerState.string());
  // Tried again for a few seconds, then taken down.
  EXPECT_TRUE(waitUntil([] { return !deviceUp(); }, 15s));
  EXPECT_TRUE(waitUntil([this] { return networkState() == before_; }, 5s)) << networkState() << "\nbefore:\n" << before_;
  host_->send("on tlsMode=0\n");
  EXPECT_TRUE(host_->waitFor(kFailure + "the tunnel did not come up: could not reach or log in to the server", 10s))
      << host_->output();
}

TEST_F(TunnelTest, HelperKilledMidTunnelIsRelaunchedAndTheReplayBringsTheTunnelBack) {
  configure();
  ASSERT_TRUE(host_->call("set_force_routing state=on")) << host_->output();
  connect();
  const auto first = helperPid();
  ASSERT_TRUE(first);
  killHelper();
  EXPECT_FALSE(deviceUp()) << "the device goes with the helper's descriptor";
  // The next call relaunches the helper; the replay of the settings brings the tunnel back, after
  // the new helper took down what the killed one left (its default route, the resolver).
  host_->send("get_tunnel_version\n");
  EXPECT_TRUE(waitUntil(tunnelUp, 15s)) << host_->output();
  EXPECT_NE(helperPid(), first);
  EXPECT_TRUE(waitUntil(pingsBehindTheServer, 5s));
  EXPECT_NE(routes().find("default dev veltrano0"), std::string::npos) << routes();
  disconnectAndExpectNothingLeft();
}

TEST_F(TunnelTest, HelperKilledWithNobodyLeftToReplayIsCleanedUpAfterBySystemd) {
  std::error_code ec;
  if (fs::read_symlink("/proc/1/exe", ec).filename() != "systemd") {
    GTEST_SKIP() << "systemd runs the helper's unit only in tests/system/in-systemd-namespace";
  }
  configure();
  ASSERT_TRUE(host_->call("set_force_routing state=on")) << host_->output();
  connect();
  host_.reset();  // the host quits; the tunnel stays up in the helper
  ASSERT_TRUE(tunnelUp());
  killHelper();
  // The unit's ExecStopPost has the application's core take down what the helper left.
  EXPECT_TRUE(waitUntil([this] { return networkState() == before_; }, 10s)) << networkState() << "\nbefore:\n" << before_;
}

TEST_F(TunnelTest, UpdateOfTheHelperWithTheTunnelOnBringsItBackOnTheNewHelper) {
  // An older helper (build 41) installed as an earlier application left it; the tunnel goes up on it.
  host_.reset();
  killHelper();
  fs::create_directories(kHelper.parent_path());
  fs::create_directories(kHelperService.parent_path());
  fs::copy_file(VELTRANO_BUILD_DIR "/helpers/com.veltrano.app.helper-41", kHelper, fs::copy_options::overwrite_existing);
  fs::permissions(kHelper, fs::perms(0755));
  std::ofstream(kHelperService) << "[D-BUS Service]\nName=com.veltrano.app.helper\nExec=" << kHelper.string()
                                << " --authorized-uid=65534\nUser=root\n";
  std::ofstream(kHelperPolicy)
      << "<busconfig><policy user=\"root\"><allow own=\"com.veltrano.app.helper\"/>"
         "<allow send_destination=\"com.veltrano.app.helper\"/></policy><policy user=\"65534\">"
         "<allow send_destination=\"com.veltrano.app.helper\"/></policy></busconfig>\n";
  run("dbus-send --system --type=method_call --dest=org.freedesktop.DBus / org.freedesktop.DBus.ReloadConfig");
  host_ = std::make_unique<Host>();
  configure();
  connect();
  const auto older = helperPid();
  ASSERT_TRUE(older);
  // The version check of the first access replaces it; the new helper gets the settings and `on`.
  host_->send("access\n");
  EXPECT_TRUE(waitUntil([&] { return helperPid() && helperPid() != older && tunnelUp(); }, 20s)) << host_->output();
  EXPECT_EQ(readFile(kHelper), readFile(kApp / "Contents/Library/LaunchServices" / kLabel));
  EXPECT_TRUE(waitUntil(pingsBehindTheServer, 5s));
  disconnectAndExpectNothingLeft();
}

TEST_F(TunnelTest, ForcedRoutingAndRulesChangeTheRoutesAtTheNextOn) {
  configure();
  // Only the server's network.
  ASSERT_TRUE(host_->call("set_force_routing state=off")) << host_->output();
  connect();
  std::string table = routes();
  EXPECT_NE(table.find("198.18.9.0/24 dev veltrano0"), std::string::npos) << table;
  EXPECT_NE(table.find("default via 198.18.0.1 dev vt-client"), std::string::npos) << table;
  // All traffic.
  ASSERT_TRUE(host_->call("set_force_routing state=on")) << host_->output();
  EXPECT_EQ(routes(), table) << "a setting changes nothing until the next on";
  connect();
  table = routes();
  EXPECT_NE(table.find("default dev veltrano0"), std::string::npos) << table;
  EXPECT_EQ(table.find("default via 198.18.0.1"), std::string::npos) << table;
  // A network more through the tunnel, and a part of the server's around it.
  ASSERT_TRUE(host_->call("set_force_routing state=off")) << host_->output();
  ASSERT_TRUE(host_->call("set_rules rules=+198.18.20.0/24,-198.18.9.128/25")) << host_->output();
  connect();
  table = routes();
  EXPECT_NE(table.find("198.18.9.0/24 dev veltrano0"), std::string::npos) << table;
  EXPECT_NE(table.find("198.18.20.0/24 dev veltrano0"), std::string::npos) << table;
  EXPECT_NE(table.find("198.18.9.128/25 via 198.18.0.1 dev vt-client"), std::string::npos) << table;
  EXPECT_NE(run("ip route get 198.18.9.200").find("dev vt-client"), std::string::npos);
  EXPECT_NE(run("ip route get 198.18.9.1").find("dev veltrano0"), std::string::npos);
  // A rule that is no network is refused, in words, and the rules stay.
  host_->send("set_rules rules=198.18.20.0/33\n");
  EXPECT_TRUE(host_->waitFor(kFailure + "set_rules refused: the rule \"198.18.20.0/33\" is not a network")) << host_->output();
  disconnectAndExpectNothingLeft();
}

}  // namespace
