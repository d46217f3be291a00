// The host on a whole Linux system: the system bus, polkitd and the root helper, in private mount
// and pid namespaces that `in-namespace` prepares (tmpfs over the bus's, polkit's and the
// installation's folders, the system bus started there, scripts/install-system run). The host runs
// as `nobody` from its installed bundle; a polkit rule that the test writes stands for the
// administrator's answer. Run as root; nothing outlives the namespace.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine/SystemMachine.h"
#include "platform/security/PolkitAgent.h"
#include "platform/security/ServiceManagement.h"
#include "platform/security/SystemBlessing.h"
#include "platform/xpc/DBusWire.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
constexpr uid_t kStranger = 1;  // daemon: a user who authorised nothing
constexpr const char* kLabel = "com.veltrano.app.helper";
const fs::path kApp = "/usr/local/lib/veltrano/Veltrano.app";
const fs::path kHelper = "/usr/local/libexec/veltrano/com.veltrano.app.helper";
const fs::path kHelperService = "/usr/local/share/dbus-1/system-services/com.veltrano.app.helper.service";
const fs::path kHelperPolicy = "/etc/dbus-1/system.d/com.veltrano.app.helper.conf";
const fs::path kRule = "/etc/polkit-1/rules.d/10-veltrano-test.rules";
const fs::path kScratch = "/usr/local/veltrano-test";  // inside the namespace's tmpfs
const std::string kRefusal =
    "Helper installation error. Unable to get a valid loading authorization reference to load Helper daemon";
const std::string kCoreVersionAnswer = "[get_tunnel_version] \"veltrano-core 2.7.1\"";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A program run as another user, with a pipe on its standard input and one for its output.
class Process {
 public:
  Process(uid_t uid, const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    env.reserve(environment.size() + 1);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::setsid();  // no controlling terminal: the host finds no tty to start pkttyagent on
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid == 0 ? 0 : kNoGroup) != 0 || ::setuid(uid) != 0) ::_exit(126);
      if (::chdir("/") != 0) ::_exit(126);
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  ~Process() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

  void send(const std::string& text) {
    [[maybe_unused]] ssize_t written = ::write(in_, text.data(), text.size());
  }

  // Waits until `text` appears in the output, up to `limit`.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return output_.find(text) != std::string::npos;
    }
    return true;
  }

  // Closes the input and reads to the end; kills the program when it outlasts `limit`.
  // Returns its exit status (-1 when killed).
  int finish(std::chrono::milliseconds limit = 60s) {
    ::close(in_);
    in_ = -1;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid_, SIGKILL);
        break;
      }
      if (!readSome(static_cast<int>(left.count()))) break;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  [[nodiscard]] const std::string& output() const { return output_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  // False at the end of the output or when nothing came in time.
  bool readSome(int timeoutMs) {
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string output_;
};

// The host, installed, as `nobody` on this system.
std::unique_ptr<Process> startHost(std::vector<std::string> extraEnvironment = {}) {
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=/", "VELTRANO_MACHINE=system"};
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  return std::make_unique<Process>(kNobody, std::vector<std::string>{(kApp / "Contents/MacOS/Veltrano").string()},
                                   environment);
}

// A scripted session ends with status 1 when any call was answered with an error.
std::string runHost(const std::string& script, std::vector<std::string> extraEnvironment = {},
                    int expectedStatus = 0) {
  auto host = startHost(std::move(extraEnvironment));
  host->send(script);
  EXPECT_EQ(host->finish(), expectedStatus) << host->output();
  return host->output();
}

// A method call to the installed helper by `uid`, with dbus-send: its output, errors included.
std::string callHelperAs(uid_t uid, const std::string& member) {
  Process call(uid,
               {"/usr/bin/dbus-send", "--system", "--print-reply=literal", "--dest=com.veltrano.app.helper",
                "/com/veltrano/app/helper", "com.veltrano.app.helper." + member},
               {"PATH=/usr/bin:/bin"});
  call.finish(20s);
  return call.output();
}

class Bus {
 public:
  Bus() { EXPECT_GE(sd_bus_open_system(&bus_), 0); }
  ~Bus() { sd_bus_flush_close_unref(bus_); }

  std::optional<uint32_t> ask(const char* member, const std::string& name) {
    sd_bus_message* reply = nullptr;
    uint32_t value = 0;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member,
                               nullptr, &reply, "s", name.c_str());
    if (r >= 0) r = sd_bus_message_read(reply, "u", &value);
    sd_bus_message_unref(reply);
    if (r < 0) return std::nullopt;
    return value;
  }
  std::optional<pid_t> ownerPid(const std::string& name) {
    auto pid = ask("GetConnectionUnixProcessID", name);
    return pid ? std::optional<pid_t>(static_cast<pid_t>(*pid)) : std::nullopt;
  }
  std::optional<uid_t> ownerUid(const std::string& name) { return ask("GetConnectionUnixUser", name); }
  void reload() {
    EXPECT_GE(sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "ReloadConfig", nullptr, nullptr, ""),
              0);
  }

 private:
  sd_bus* bus_ = nullptr;
};

enum class Verdict { Yes, No, AskAdministrator };

// Stops the owner of a name on the bus (the helper by default) and waits until the name is free.
void killOwner(Bus& bus, const std::string& name = kLabel) {
  if (auto pid = bus.ownerPid(name)) {
    ::kill(*pid, SIGKILL);
    for (int i = 0; i < 250 && bus.ownerPid(name); ++i) std::this_thread::sleep_for(20ms);
  }
}

// The administrator's answer, as a polkit rule; waits until polkitd has read it.
void setVerdict(Verdict verdict) {
  const char* result = verdict == Verdict::Yes ? "YES" : verdict == Verdict::No ? "NO" : "AUTH_ADMIN";
  {
    std::ofstream rule(kRule.string() + ".new");
    // Root is the administrator to authenticate as (Debian names the sudo group, here empty).
    rule << "polkit.addAdminRule(function(action, subject) { return [\"unix-user:0\"]; });\n"
            "polkit.addRule(function(action, subject) {\n"
            "  if (action.id == \"com.veltrano.app.helper.bless\") return polkit.Result." << result << ";\n"
            "});\n";
  }
  fs::rename(kRule.string() + ".new", kRule);
  const int expected = verdict == Verdict::Yes ? 0 : verdict == Verdict::No ? 1 : 2;
  // polkit authorizes root's own processes whatever the rules say: ask about one of nobody's.
  static Process probe(kNobody, {"/bin/sleep", "3600"}, {"PATH=/usr/bin:/bin"});
  const std::string check = "pkcheck --action-id com.veltrano.app.helper.bless --process " +
                            std::to_string(probe.pid()) + " >/dev/null 2>&1";
  for (int i = 0; i < 200; ++i) {
    // NOLINTNEXTLINE(cert-env33-c,concurrency-mt-unsafe): a fixed command; no thread here handles signals
    int status = std::system(check.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == expected) return;
    std::this_thread::sleep_for(25ms);
  }
  FAIL() << "polkitd did not take the rule " << result;
}

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    killOwner(bus_);
    std::error_code ec;
    for (const auto& file : {kHelper, kHelperService, kHelperPolicy}) fs::remove(file, ec);
    fs::remove_all(kScratch, ec);
    fs::create_directories(kScratch);
    bus_.reload();
    setVerdict(Verdict::Yes);
  }

  void expectNothingPlaced() {
    for (const auto& file : {kHelper, kHelperService, kHelperPolicy}) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(bus_.ownerPid(kLabel));
  }

  Bus bus_;
};

// --- authorization: the administrator's answer decides whether anything is placed ---

struct AuthorizationCase {
  const char* name;
  Verdict verdict;
  bool dismissingAgent;
  bool installs;
};

class AuthorizationTest : public SystemTest, public ::testing::WithParamInterface<AuthorizationCase> {};

TEST_P(AuthorizationTest, InstallsOnlyWhenTheAdministratorAgrees) {
  const auto& c = GetParam();
  setVerdict(c.verdict);
  std::vector<std::string> environment;
  if (c.dismissingAgent) {
    environment.push_back("VELTRANO_POLKIT_AGENT=" + (kScratch / "veltrano-dismissing-agent").string());
    fs::copy_file(VELTRANO_BUILD_DIR "/bin/veltrano-dismissing-agent", kScratch / "veltrano-dismissing-agent");
  }
  auto started = std::chrono::steady_clock::now();
  std::string output = runHost("get_tunnel_version\n:wait\n:quit\n", environment, c.installs ? 0 : 1);
  if (c.installs) {
    EXPECT_NE(output.find(kCoreVersionAnswer), std::string::npos) << output;
    EXPECT_EQ(output.find(kRefusal), std::string::npos) << output;
    struct stat info {};
    ASSERT_EQ(::stat(kHelper.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(readFile(kHelper), readFile(kApp / "Contents/Library/LaunchServices" / kLabel));
    EXPECT_EQ(bus_.ownerUid(kLabel), std::optional<uid_t>(0)) << "the helper runs as root";
    EXPECT_NE(readFile(kHelperService).find("--authorized-uid=65534"), std::string::npos);
  } else {
    EXPECT_NE(output.find(kRefusal), std::string::npos) << output;
    EXPECT_EQ(output.find(kCoreVersionAnswer), std::string::npos) << output;
    if (c.dismissingAgent) {
      EXPECT_NE(output.find("dismissed com.veltrano.app.helper.bless"), std::string::npos) << output;
    }
    expectNothingPlaced();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

INSTANTIATE_TEST_SUITE_P(System, AuthorizationTest,
                         ::testing::Values(AuthorizationCase{"granted", Verdict::Yes, false, true},
                                           AuthorizationCase{"refused", Verdict::No, false, false},
                                           AuthorizationCase{"dismissed", Verdict::AskAdministrator, true, false},
                                           AuthorizationCase{"nobody_to_ask", Verdict::AskAdministrator, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the agent's verdict for each of polkit's answers, for a process of nobody's ---

struct VerdictCase {
  const char* name;
  Verdict rule;
  bool dismissingAgent;
  platform::security::AuthorizationVerdict verdict;
};

class AgentVerdictTest : public SystemTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(AgentVerdictTest, MapsPolkitsAnswer) {
  using platform::security::AuthorizationVerdict;
  const auto& c = GetParam();
  setVerdict(c.rule);
  fs::copy_file(VELTRANO_BUILD_DIR "/bin/veltrano-dismissing-agent", kScratch / "veltrano-dismissing-agent");
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    // NOLINTBEGIN(concurrency-mt-unsafe): the forked child runs no other thread
    if (c.dismissingAgent) ::setenv("VELTRANO_POLKIT_AGENT", (kScratch / "veltrano-dismissing-agent").c_str(), 1);
    // NOLINTEND(concurrency-mt-unsafe)
    platform::security::PolkitAuthorizationAgent agent(platform::machine::systemBusAddress());
    platform::security::AuthorizationRequest request{{platform::security::kSMRightBlessPrivilegedHelper}, 0};
    ::_exit(static_cast<int>(agent.ask(request)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.verdict));
}

INSTANTIATE_TEST_SUITE_P(
    System, AgentVerdictTest,
    ::testing::Values(VerdictCase{"yes", Verdict::Yes, false, platform::security::AuthorizationVerdict::Allow},
                      VerdictCase{"no", Verdict::No, false, platform::security::AuthorizationVerdict::Deny},
                      VerdictCase{"dismissed", Verdict::AskAdministrator, true,
                                  platform::security::AuthorizationVerdict::Cancel},
                      VerdictCase{"no_agent", Verdict::AskAdministrator, false,
                                  platform::security::AuthorizationVerdict::Deny}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the blessing service checks for itself, whoever calls it ---

struct BlessingCase {
  const char* name;
  Verdict rule;
  const char* label;
  bool symlink;  // the carried helper is a symbolic link to it
  bool installs;
  const char* why = "";  // part of the refusal
};

class BlessingServiceTest : public SystemTest, public ::testing::WithParamInterface<BlessingCase> {};

TEST_P(BlessingServiceTest, InstallsOnlyForAnAuthorizedCaller) {
  const auto& c = GetParam();
  setVerdict(c.rule);
  fs::path carried = kScratch / "carried";
  fs::copy_file(kApp / "Contents/Library/LaunchServices" / kLabel, carried);
  if (c.symlink) {
    fs::rename(carried, kScratch / "target");
    fs::create_symlink(kScratch / "target", carried);
  }
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Called straight, as `nobody`, without the host and without any prompt.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    platform::security::SystemHelperBlessing blessing(platform::machine::systemBusAddress());
    std::string why;
    bool blessed = blessing.bless(carried, c.label, why);
    [[maybe_unused]] ssize_t written = ::write(pipeFds[1], why.data(), why.size());
    ::_exit(blessed ? 0 : 1);
  }
  ::close(pipeFds[1]);
  std::string why;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) why.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.installs ? 0 : 1) << why;
  EXPECT_NE(why.find(c.why), std::string::npos) << why;
  if (c.installs) {
    EXPECT_TRUE(fs::exists(kHelper));
  } else {
    expectNothingPlaced();
  }
}

INSTANTIATE_TEST_SUITE_P(
    System, BlessingServiceTest,
    ::testing::Values(BlessingCase{"authorized", Verdict::Yes, kLabel, false, true},
                      BlessingCase{"not_authorized", Verdict::No, kLabel, false, false, "not authorized"},
                      BlessingCase{"authentication_needed", Verdict::AskAdministrator, kLabel, false, false,
                                   "not authorized"},
                      BlessingCase{"not_our_helper", Verdict::Yes, "com.veltrano.app.other", false, false,
                                   "not a helper of ours"},
                      BlessingCase{"path_traversal", Verdict::Yes, "../../../etc/cron.d/x", false, false,
                                   "not a helper of ours"},
                      BlessingCase{"symbolic_link", Verdict::Yes, kLabel, true, false, "cannot open"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- who may reach the root helper ---

TEST_F(SystemTest, OnlyRootAndTheAuthorisingUserReachTheHelper) {
  ASSERT_NE(runHost("get_tunnel_version\n:wait\n:quit\n").find(kCoreVersionAnswer), std::string::npos);
  struct Caller {
    uid_t uid;
    bool reaches;
  };
  for (Caller caller : {Caller{0, true}, Caller{kNobody, true}, Caller{kStranger, false}}) {
    SCOPED_TRACE("uid " + std::to_string(caller.uid));
    std::string answer = callHelperAs(caller.uid, "getVersionWithCompletion");
    if (caller.reaches) {
      EXPECT_NE(answer.find("1.4.0"), std::string::npos) << answer;
    } else {
      // Refused by the bus itself: the policy file, not only the helper's own check.
      EXPECT_NE(answer.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << answer;
      EXPECT_NE(answer.find("Rejected send message"), std::string::npos) << answer;
    }
  }
  // Nobody but root may own the helper's name.
  Process impostor(kNobody, {"/usr/bin/dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.RequestName", "string:com.veltrano.app.helper",
                             "uint32:0"},
                   {"PATH=/usr/bin:/bin"});
  impostor.finish(20s);
  EXPECT_NE(impostor.output().find("AccessDenied"), std::string::npos) << impostor.output();
}

// --- the root helper keeps only what a tunnel needs, and still does its work ---

// The lines of /proc/<pid>/status that say what a process may do.
std::map<std::string, std::string> privilegesOf(pid_t pid) {
  std::map<std::string, std::string> found;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    if (key.rfind("Cap", 0) == 0 || key == "NoNewPrivs") found[key] = line.substr(line.find_first_not_of(" \t", colon + 1));
  }
  return found;
}

TEST_F(SystemTest, RootHelperKeepsOnlyTheTunnelsCapabilities) {
  ASSERT_NE(runHost("get_tunnel_version\n:wait\n:quit\n").find(kCoreVersionAnswer), std::string::npos);
  auto pid = bus_.ownerPid(kLabel);
  ASSERT_TRUE(pid);
  const std::string netAdmin = "0000000000001000";  // CAP_NET_ADMIN (12) alone
  const std::map<std::string, std::string> expected{{"CapInh", "0000000000000000"}, {"CapPrm", netAdmin},
                                                    {"CapEff", netAdmin},           {"CapBnd", netAdmin},
                                                    {"CapAmb", "0000000000000000"}, {"NoNewPrivs", "1"}};
  EXPECT_EQ(privilegesOf(*pid), expected);
  EXPECT_EQ(bus_.ownerUid(kLabel), std::optional<uid_t>(0)) << "still root, for the bus and polkit";
}

// --- the root helper opens for a caller only what that caller could read ---

// The helper's answer to `access` for `dylib`, asked by `uid` straight on the bus: "loaded", or
// the code of the refusal.
std::string accessAs(uid_t uid, const std::string& dylib) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid == 0 ? 0 : kNoGroup) != 0 || ::setuid(uid) != 0) ::_exit(100);
    std::string answer = "no answer";
    sd_bus* bus = nullptr;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
    const std::string path = platform::xpc::dbus::objectPathFor(kLabel);
    if (sd_bus_open_system(&bus) >= 0 && sd_bus_message_new_method_call(bus, &call, kLabel, path.c_str(), kLabel, "access") >= 0 &&
        platform::xpc::dbus::appendArguments(call, {dylib}) >= 0) {
      if (sd_bus_call(bus, call, 0, &error, &reply) < 0) {
        answer = error.name != nullptr ? error.name : "call failed";
      } else if (auto values = platform::xpc::dbus::readReply(reply); values && values->size() == 3) {
        const auto* loaded = std::get_if<bool>(&(*values)[0]);
        const auto* code = std::get_if<std::string>(&(*values)[1]);
        answer = loaded != nullptr && *loaded ? "loaded" : code != nullptr ? *code : "refused without a code";
      }
    }
    [[maybe_unused]] ssize_t written = ::write(pipeFds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  return answer;
}

TEST_F(SystemTest, CallerLearnsNothingOfFilesItCannotRead) {
  ASSERT_NE(runHost("get_tunnel_version\n:wait\n:quit\n").find(kCoreVersionAnswer), std::string::npos);
  const fs::path core = kApp / "Contents/Frameworks/core.dylib";
  const fs::path notACore = VELTRANO_BUILD_DIR "/tests/e2e/libveltrano_e2e_not_a_core.so";
  // Root's folder, closed to others, with a core library and a library that is none.
  const fs::path closed = kScratch / "closed";
  fs::create_directories(closed);
  fs::permissions(closed, fs::perms(0700));
  fs::copy_file(core, closed / "core.dylib");
  fs::copy_file(notACore, closed / "other.dylib");
  // An open folder, with the same two files for root alone and for everyone.
  const fs::path open = kScratch / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0755));
  for (const char* name : {"core.dylib", "mine.dylib"}) fs::copy_file(core, open / name);
  for (const char* name : {"other.dylib", "mine-other.dylib"}) fs::copy_file(notACore, open / name);
  fs::permissions(open / "mine.dylib", fs::perms(0600));
  fs::permissions(open / "mine-other.dylib", fs::perms(0600));
  fs::permissions(open / "core.dylib", fs::perms(0644));
  fs::permissions(open / "other.dylib", fs::perms(0644));
  struct Case {
    fs::path dylib;
    const char* forRoot;
    const char* forNobody;
  };
  const std::vector<Case> cases{
      {closed / "core.dylib", "loaded", "E_CORE_PATH"},
      {closed / "other.dylib", "E_CORE_SYMBOL", "E_CORE_PATH"},
      {closed / "missing.dylib", "E_CORE_PATH", "E_CORE_PATH"},
      {open / "mine.dylib", "loaded", "E_CORE_PATH"},
      {open / "mine-other.dylib", "E_CORE_SYMBOL", "E_CORE_PATH"},
      {open / "core.dylib", "loaded", "loaded"},
      {open / "other.dylib", "E_CORE_SYMBOL", "E_CORE_SYMBOL"},
      {open / "missing.dylib", "E_CORE_PATH", "E_CORE_PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dylib);
    EXPECT_EQ(accessAs(0, c.dylib), c.forRoot);
    EXPECT_EQ(accessAs(kNobody, c.dylib), c.forNobody);
  }
  // What root loaded is not handed to a caller who could not read it either.
  EXPECT_EQ(accessAs(0, closed / "core.dylib"), "loaded");
  EXPECT_EQ(accessAs(kNobody, closed / "core.dylib"), "E_CORE_PATH");
}

// --- a helper that dies is launched again and given the settings ---

TEST_F(SystemTest, KilledHelperIsRelaunchedWithTheSettingsReplayed) {
  auto host = startHost();
  host->send("set_hive ip=10.0.0.1 port=443 hive=eu-1\n:wait\n");
  ASSERT_TRUE(host->waitFor("[set_hive] null", 30s)) << host->output();
  auto first = bus_.ownerPid(kLabel);
  ASSERT_TRUE(first);
  // The relaunched helper keeps a record of what reaches its core library.
  const fs::path record = kScratch / "core-record.log";
  std::string service = readFile(kHelperService);
  auto exec = service.find("Exec=");
  ASSERT_NE(exec, std::string::npos);
  service.insert(exec + 5, "/usr/bin/env VELTRANO_CORE_RECORD=" + record.string() + " ");
  std::ofstream(kHelperService) << service;
  bus_.reload();

  ::kill(*first, SIGKILL);
  host->send(":sleep 1000\nget_tunnel_version\n:wait\n:quit\n");
  EXPECT_EQ(host->finish(), 0);
  EXPECT_NE(host->output().find(kCoreVersionAnswer), std::string::npos) << host->output();
  auto second = bus_.ownerPid(kLabel);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  std::string records = readFile(record);
  std::string expected = std::to_string(*second) + "\tset_hive\tip=10.0.0.1\tport=443\thive=eu-1";
  EXPECT_NE(records.find(expected), std::string::npos) << records;
}

// --- an older build is replaced by the one the application carries ---

TEST_F(SystemTest, OlderBuildIsReplaced) {
  // As an earlier version of the application would have left it.
  fs::create_directories(kHelper.parent_path());
  fs::copy_file(VELTRANO_BUILD_DIR "/helpers/com.veltrano.app.helper-41", kHelper);
  fs::permissions(kHelper, fs::perms(0755));
  std::ofstream(kHelperService) << "[D-BUS Service]\nName=com.veltrano.app.helper\nExec=" << kHelper.string()
                                << " --authorized-uid=65534\nUser=root\n";
  std::ofstream(kHelperPolicy)
      << "<busconfig><policy user=\"root\"><allow own=\"com.veltrano.app.helper\"/>"
         "<allow send_destination=\"com.veltrano.app.helper\"/></policy><policy user=\"65534\">"
         "<allow send_destination=\"com.veltrano.app.helper\"/></policy></busconfig>\n";
  bus_.reload();
  ASSERT_NE(callHelperAs(0, "getVersionWithCompletion").find("41"), std::string::npos);

  std::string output = runHost("access\n:wait\n:sleep 3000\nget_tunnel_version\n:wait\n:quit\n");
  EXPECT_NE(output.find(kCoreVersionAnswer), std::string::npos) << output;
  EXPECT_EQ(readFile(kHelper), readFile(kApp / "Contents/Library/LaunchServices" / kLabel));
  std::string version = callHelperAs(0, "getVersionWithCompletion");
  EXPECT_NE(version.find("42"), std::string::npos) << version;
}

// --- without the blessing service, the host says why nothing was installed ---

TEST_F(SystemTest, MissingBlessingServiceIsReported) {
  const fs::path service = "/usr/local/share/dbus-1/system-services/com.veltrano.app.Blessing.service";
  const fs::path aside = kScratch / "Blessing.service";
  fs::rename(service, aside);
  bus_.reload();
  killOwner(bus_, "com.veltrano.app.Blessing");  // still running from an earlier case
  std::string output = runHost("get_tunnel_version\n:wait\n:quit\n", {}, 1);
  fs::rename(aside, service);
  bus_.reload();
  EXPECT_NE(output.find("Helper installation error. Error while installing the Helper: The helper could not be "
                        "installed: "),
            std::string::npos)
      << output;
  expectNothingPlaced();
}

// --- the installation command ---

TEST_F(SystemTest, InstallationIsIdempotentAndUninstallRemovesEverything) {
  ASSERT_NE(runHost("get_tunnel_version\n:wait\n:quit\n").find(kCoreVersionAnswer), std::string::npos);
  const std::string install = VELTRANO_SOURCE_DIR "/scripts/install-system --build-dir " VELTRANO_BUILD_DIR;
  auto run = [](const std::string& command) {
    Process process(0, {"/bin/bash", "-c", command + " 2>&1"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    EXPECT_EQ(process.finish(120s), 0) << process.output();
    return process.output();
  };
  std::string again = run(install);
  for (const char* placed : {"/usr/local/lib/veltrano/Veltrano.app", "/usr/local/libexec/veltrano/veltrano-blessing",
                             "/usr/local/share/dbus-1/system-services/com.veltrano.app.Blessing.service",
                             "/etc/dbus-1/system.d/com.veltrano.app.Blessing.conf",
                             "/usr/share/polkit-1/actions/com.veltrano.app.helper.policy"}) {
    EXPECT_NE(again.find(std::string("placed ") + placed + "\n"), std::string::npos) << again;
    EXPECT_TRUE(fs::exists(placed)) << placed;
  }
  EXPECT_TRUE(fs::exists(kHelper)) << "a reinstallation keeps the blessed helper";

  std::ofstream(kHelper.string() + ".blessing-999") << "left by an interrupted installation";
  std::string removed = run(install + " --uninstall");
  for (const char* folder : {"/usr/local/lib", "/usr/local/libexec", "/usr/local/share/dbus-1/system-services",
                             "/etc/dbus-1/system.d", "/usr/share/polkit-1/actions"}) {
    if (!fs::exists(folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      ADD_FAILURE() << entry.path() << " is left after --uninstall";
    }
  }
  EXPECT_FALSE(bus_.ownerPid(kLabel)) << "the helper is stopped";
  run(install);  // for the cases after this one
}

}  // namespace
