// The host on a whole Linux system: the system bus, polkitd and the root helper, in private mount
// and pid namespaces that `in-namespace` prepares (overlays on /usr, /var and the bus policy
// folder, tmpfs on /run and polkit's rules, the system bus started there, the package installed
// with dpkg -i). The host runs as `nobody` from its installed bundle; a polkit rule that the test
// writes stands for the administrator's answer. Run as root; nothing outlives the namespace.
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <variant>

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
const fs::path kApp = platform::machine::kSystemApplication;
const fs::path kHelper = "/usr/local/libexec/veltrano/com.veltrano.app.helper";
const fs::path kHelperService = "/usr/local/share/dbus-1/system-services/com.veltrano.app.helper.service";
const fs::path kHelperPolicy = "/etc/dbus-1/system.d/com.veltrano.app.helper.conf";
const fs::path kRule = "/etc/polkit-1/rules.d/10-veltrano-test.rules";
const fs::path kScratch = "/usr/local/veltrano-test";  // in the namespace's overlay of /usr
const std::string kRefusal =
    "Helper installation error. Unable to get a valid loading authorization reference to load Helper daemon";
// The package's core library: the OpenConnect core.
const std::string kCoreVersionAnswer = "[get_tunnel_version] \"veltrano-core 3.0.0 (OpenConnect; libopenconnect ";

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

// The host, installed, as `nobody` (or `user`) on this system.
std::unique_ptr<Process> startHost(std::vector<std::string> extraEnvironment = {}, uid_t user = kNobody) {
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=/", "VELTRANO_MACHINE=system"};
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  return std::make_unique<Process>(user, std::vector<std::string>{(kApp / "Contents/MacOS/Veltrano").string()},
                                   environment);
}

// A scripted session ends with status 1 when any call was answered with an error.
std::string runHost(const std::string& script, std::vector<std::string> extraEnvironment = {},
                    int expectedStatus = 0, uid_t user = kNobody) {
  auto host = startHost(std::move(extraEnvironment), user);
  host->send(script);
  EXPECT_EQ(host->finish(), expectedStatus) << host->output();
  return host->output();
}

// Whether the line of `output` with `line` in it is followed by a line that says `why` (a start).
bool saysWhyAfter(const std::string& output, const std::string& line, const std::string& why) {
  auto at = output.find(line);
  if (at == std::string::npos) return false;
  auto next = output.find('\n', at);
  const std::string said = "  why: " + why;
  return next != std::string::npos && output.compare(next + 1, said.size(), said) == 0;
}

// Proves to the helper (or another privileged service of ours) that `bus` belongs to this
// process, as the host's link does: one end of a socket pair made here. False when refused.
bool proveOn(sd_bus* bus, const std::string& service = kLabel) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
  const std::string path = platform::xpc::dbus::objectPathFor(service);
  const std::string interface = platform::xpc::dbus::proofInterfaceFor(service);
  int r = sd_bus_call_method(bus, service.c_str(), path.c_str(), interface.c_str(), platform::xpc::dbus::kProofMember,
                             &error, nullptr, "h", ends[0]);
  ::close(ends[0]);
  ::close(ends[1]);
  sd_bus_error_free(&error);
  return r >= 0;
}

// What the helper answered, and how long it took from connecting to the bus.
struct HelperAnswer {
  std::string text;  // the reply's values, or "<error name>: <message>"
  std::chrono::milliseconds took{0};
};

// A method call of the installed helper by a new connection of `uid`, which first proves its
// process (unless `prove` is false), as the host's link does.
HelperAnswer callHelper(uid_t uid, const std::string& member, bool prove = true) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {"no pipe"};
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid == 0 ? 0 : kNoGroup) != 0 || ::setuid(uid) != 0) ::_exit(100);
    const auto started = std::chrono::steady_clock::now();
    std::string answer = "no answer";
    sd_bus* bus = nullptr;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
    const std::string path = platform::xpc::dbus::objectPathFor(kLabel);
    if (sd_bus_open_system(&bus) >= 0 && (!prove || proveOn(bus)) &&
        sd_bus_message_new_method_call(bus, &call, kLabel, path.c_str(), kLabel, member.c_str()) >= 0) {
      if (sd_bus_call(bus, call, 0, &error, &reply) < 0) {
        answer = std::string(error.name != nullptr ? error.name : "failed") + ": " +
                 (error.message != nullptr ? error.message : "");
      } else if (auto values = platform::xpc::dbus::readReply(reply)) {
        answer.clear();
        for (const auto& value : *values) {
          if (!answer.empty()) answer += ' ';
          if (const auto* text = std::get_if<std::string>(&value)) answer += *text;
          if (const auto* flag = std::get_if<bool>(&value)) answer += *flag ? "true" : "false";
          if (std::holds_alternative<std::monostate>(value)) answer += "null";
        }
      }
    } else if (bus != nullptr) {
      answer = "the proof was refused";
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const std::string report = std::to_string(took.count()) + "\n" + answer;
    [[maybe_unused]] ssize_t written = ::write(pipeFds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  const auto newline = report.find('\n');
  if (newline == std::string::npos) return {"no report"};
  return {report.substr(newline + 1), std::chrono::milliseconds(std::stoll(report.substr(0, newline)))};
}

std::string callHelperAs(uid_t uid, const std::string& member) { return callHelper(uid, member).text; }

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

// AskAdministratorAndKeep: the authentication is kept for a while, as the action's own default,
// so that the blessing service that checks the host after it finds it authorized.
enum class Verdict { Yes, No, AskAdministrator, AskAdministratorAndKeep };

// Stops the owner of a name on the bus (the helper by default) and waits until the name is free.
void killOwner(Bus& bus, const std::string& name = kLabel) {
  if (auto pid = bus.ownerPid(name)) {
    ::kill(*pid, SIGKILL);
    for (int i = 0; i < 250 && bus.ownerPid(name); ++i) std::this_thread::sleep_for(20ms);
  }
}

const char* resultName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Yes:
      return "YES";
    case Verdict::No:
      return "NO";
    case Verdict::AskAdministrator:
      return "AUTH_ADMIN";
    case Verdict::AskAdministratorAndKeep:
      return "AUTH_ADMIN_KEEP";
  }
  return "NO";
}

// Whether a process of `user` may perform `action` as polkitd answers now, in pkcheck's status:
// 0 yes, 1 no, 2 authentication needed.
int pkcheckStatus(uid_t user, const std::string& action) {
  // polkit authorizes root's own processes whatever the rules say: ask about one of the user's.
  static std::map<uid_t, std::unique_ptr<Process>> probes;
  auto& probe = probes[user];
  if (!probe) probe = std::make_unique<Process>(user, std::vector<std::string>{"/bin/sleep", "3600"},
                                                std::vector<std::string>{"PATH=/usr/bin:/bin"});
  const std::string check =
      "pkcheck --action-id " + action + " --process " + std::to_string(probe->pid()) + " >/dev/null 2>&1";
  // NOLINTNEXTLINE(cert-env33-c,concurrency-mt-unsafe): a fixed command; no thread here handles signals
  int status = std::system(check.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Who may use the installed helper: polkit's answer per user. A user not named gets the action's
// defaults, which without a session (as here) ask for an administrator's authentication.
using ControlVerdicts = std::map<uid_t, Verdict>;

// The administrator's answer to the installation and the answers about using the helper, as
// polkit rules; waits until polkitd has read them.
void setVerdict(Verdict verdict, const ControlVerdicts& control = {{kNobody, Verdict::Yes}}) {
  {
    std::ofstream rule(kRule.string() + ".new");
    // Root is the administrator to authenticate as (Debian names the sudo group, here empty).
    rule << "polkit.addAdminRule(function(action, subject) { return [\"unix-user:0\"]; });\n"
            "polkit.addRule(function(action, subject) {\n"
            "  if (action.id == \"com.veltrano.app.helper.bless\") return polkit.Result." << resultName(verdict) << ";\n";
    for (const auto& [user, answer] : control) {
      const passwd* entry = ::getpwuid(user);  // NOLINT(concurrency-mt-unsafe): the test's one thread
      rule << "  if (action.id == \"com.veltrano.app.helper.control\" && subject.user == \""
           << (entry != nullptr ? entry->pw_name : "") << "\") return polkit.Result." << resultName(answer) << ";\n";
    }
    rule << "});\n";
  }
  fs::rename(kRule.string() + ".new", kRule);
  auto status = [](Verdict v) { return v == Verdict::Yes ? 0 : v == Verdict::No ? 1 : 2; };
  for (int i = 0; i < 200; ++i) {
    bool taken = pkcheckStatus(kNobody, "com.veltrano.app.helper.bless") == status(verdict);
    for (const auto& [user, answer] : control) {
      taken = taken && pkcheckStatus(user, "com.veltrano.app.helper.control") == status(answer);
    }
    if (taken) return;
    std::this_thread::sleep_for(25ms);
  }
  FAIL() << "polkitd did not take the rules";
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

  // The helper's folders, as the blessing service creates them (recording each for the package's
  // purge): by an installation, whose files then go.
  void createHelperFolders() {
    if (fs::exists(kHelper.parent_path()) && fs::exists(kHelperService.parent_path())) return;
    ASSERT_NE(runHost("get_tunnel_version\n:wait\n:quit\n").find(kCoreVersionAnswer), std::string::npos);
    killOwner(bus_);
    for (const auto& file : {kHelper, kHelperService, kHelperPolicy}) fs::remove(file);
    bus_.reload();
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
  const char* agent;  // the textual agent the host starts (a test's), or none
  bool installs;
  const char* why;  // the line after the host's refusal
};

void PrintTo(const AuthorizationCase& c, std::ostream* os) { *os << c.name; }

class AuthorizationTest : public SystemTest, public ::testing::WithParamInterface<AuthorizationCase> {};

TEST_P(AuthorizationTest, InstallsOnlyWhenTheAdministratorAgrees) {
  const auto& c = GetParam();
  setVerdict(c.verdict);
  std::vector<std::string> environment;
  if (c.agent != nullptr) {
    environment.push_back("VELTRANO_POLKIT_AGENT=" + (kScratch / c.agent).string());
    fs::copy_file(VELTRANO_BUILD_DIR "/bin/veltrano-dismissing-agent", kScratch / c.agent);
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
    // The helper asks polkit about each caller: no file names the installing user.
    EXPECT_NE(readFile(kHelperService).find(" --authorize-with-polkit\n"), std::string::npos);
    // Where systemd runs the system, the bus has it start the helper's unit, placed by the installation.
    EXPECT_NE(readFile(kHelperService).find("\nSystemdService=veltrano-helper.service\n"), std::string::npos)
        << readFile(kHelperService);
    EXPECT_TRUE(fs::is_regular_file("/usr/lib/systemd/system/veltrano-helper.service"));
    for (const auto& file : {kHelperService, kHelperPolicy}) {
      EXPECT_EQ(readFile(file).find("65534"), std::string::npos) << readFile(file);
    }
  } else {
    EXPECT_TRUE(saysWhyAfter(output, kRefusal, c.why)) << output;
    EXPECT_EQ(output.find(kCoreVersionAnswer), std::string::npos) << output;
    if (c.agent != nullptr) {
      EXPECT_NE(output.find("ed com.veltrano.app.helper.bless"), std::string::npos) << output;
    }
    expectNothingPlaced();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

INSTANTIATE_TEST_SUITE_P(System, AuthorizationTest,
                         ::testing::Values(
                             AuthorizationCase{"granted", Verdict::Yes, nullptr, true, nullptr},
                             AuthorizationCase{"refused", Verdict::No, nullptr, false,
                                               "polkit's rules refuse com.veltrano.app.helper.bless (installing the "
                                               "helper) to this user, without asking"},
                             AuthorizationCase{"dismissed", Verdict::AskAdministrator, "veltrano-dismissing-agent",
                                               false, "the administrator's authentication was dismissed"},
                             AuthorizationCase{"authentication_failed", Verdict::AskAdministrator,
                                               "veltrano-failing-agent", false,
                                               "the administrator's authentication failed: a wrong password, or none "
                                               "given (polkit allows one try per question)"},
                             AuthorizationCase{"nobody_to_ask", Verdict::AskAdministrator, nullptr, false,
                                               "nobody could be asked for an administrator's password: no polkit "
                                               "agent answered for this process (no graphical session, and no "
                                               "terminal to start pkttyagent on); run the host in a terminal"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the agent's verdict for each of polkit's answers, for a process of nobody's ---

struct VerdictCase {
  const char* name;
  Verdict rule;
  bool dismissingAgent;
  platform::security::AuthorizationVerdict verdict;
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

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
  enum Carried { Genuine, Copy, Symlink } carried;  // the application's own helper, a copy of it, a link to it
  bool installs;
  const char* why = "";  // part of the refusal
};

void PrintTo(const BlessingCase& c, std::ostream* os) { *os << c.name; }

class BlessingServiceTest : public SystemTest, public ::testing::WithParamInterface<BlessingCase> {};

TEST_P(BlessingServiceTest, InstallsOnlyTheApplicationsHelperForAnAuthorizedCaller) {
  const auto& c = GetParam();
  setVerdict(c.rule);
  const fs::path genuine = kApp / "Contents/Library/LaunchServices" / kLabel;
  fs::path carried = genuine;
  if (c.carried == BlessingCase::Copy) {
    carried = kScratch / "carried";
    fs::copy_file(genuine, carried);
  } else if (c.carried == BlessingCase::Symlink) {
    carried = kScratch / "carried";
    fs::create_symlink(genuine, carried);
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
    EXPECT_EQ(readFile(kHelper), readFile(genuine));
  } else {
    expectNothingPlaced();
  }
}

INSTANTIATE_TEST_SUITE_P(
    System, BlessingServiceTest,
    ::testing::Values(
        BlessingCase{"authorized", Verdict::Yes, kLabel, BlessingCase::Genuine, true},
        BlessingCase{"not_authorized", Verdict::No, kLabel, BlessingCase::Genuine, false, "not authorized"},
        BlessingCase{"authentication_needed", Verdict::AskAdministrator, kLabel, BlessingCase::Genuine, false,
                     "not authorized"},
        BlessingCase{"not_our_helper", Verdict::Yes, "com.veltrano.app.other", BlessingCase::Genuine, false,
                     "not a helper of ours"},
        BlessingCase{"path_traversal", Verdict::Yes, "../../../etc/cron.d/x", BlessingCase::Genuine, false,
                     "not a helper of ours"},
        BlessingCase{"symbolic_link", Verdict::Yes, kLabel, BlessingCase::Symlink, false, "cannot open"},
        // Anything but the file the installed application carries, a byte-for-byte copy included.
        BlessingCase{"copy_of_the_helper", Verdict::Yes, kLabel, BlessingCase::Copy, false,
                     "not the one that the installed application carries"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the blessing service writes only through folders that nobody but root can change ---

struct FolderCase {
  const char* name;
  const char* folder;
  uid_t owner;
  fs::perms mode;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class InstallFolderTest : public SystemTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(InstallFolderTest, FolderOthersCanChangeIsRefusedAndNothingIsPlaced) {
  const auto& c = GetParam();
  struct stat before {};
  ASSERT_EQ(::stat(c.folder, &before), 0) << c.folder;
  ASSERT_EQ(::chown(c.folder, c.owner, static_cast<gid_t>(-1)), 0);
  fs::permissions(c.folder, c.mode);
  std::string output = runHost("get_tunnel_version\n:wait\n:quit\n", {}, 1);
  ASSERT_EQ(::chown(c.folder, before.st_uid, before.st_gid), 0);
  fs::permissions(c.folder, fs::perms(before.st_mode & 07777));
  EXPECT_NE(output.find(std::string("refusing to install into ")), std::string::npos) << output;
  EXPECT_NE(output.find(std::string("\"") + c.folder + "\" may be changed by others than root"), std::string::npos)
      << output;
  expectNothingPlaced();
}

INSTANTIATE_TEST_SUITE_P(
    System, InstallFolderTest,
    ::testing::Values(FolderCase{"parent_of_the_helper_owned_by_a_user", "/usr/local/libexec", kNobody, fs::perms(0755)},
                      FolderCase{"parent_of_the_activation_writable_by_all", "/usr/local/share", 0, fs::perms(0777)},
                      FolderCase{"bus_policy_folder_writable_by_its_group", "/etc/dbus-1/system.d", 0,
                                 fs::perms(0775)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemTest, InstallationRemovesWhatAKilledWriterLeft) {
  createHelperFolders();
  const std::vector<fs::path> leftovers = {kHelper.string() + ".blessing-999", kHelper.string() + ".new-999-0",
                                           kHelperService.string() + ".new-998-3"};
  for (const auto& leftover : leftovers) std::ofstream(leftover) << "a part of a helper";
  ASSERT_NE(runHost("get_tunnel_version\n:wait\n:quit\n").find(kCoreVersionAnswer), std::string::npos);
  for (const auto& leftover : leftovers) EXPECT_FALSE(fs::exists(leftover)) << leftover;
}

// --- an authorization is spent only by the process that obtained it ---

// Sends `fd` over the unix socket `channel`, or with `received` set, receives one into it.
bool passDescriptor(int channel, int fd, int* received) {
  char mark = 'd';
  iovec data{&mark, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr note{};
  note.msg_iov = &data;
  note.msg_iovlen = 1;
  note.msg_control = control;
  note.msg_controllen = sizeof control;
  if (received != nullptr) {
    if (::recvmsg(channel, &note, MSG_CMSG_CLOEXEC) != 1 || CMSG_FIRSTHDR(&note) == nullptr) return false;
    std::memcpy(received, CMSG_DATA(CMSG_FIRSTHDR(&note)), sizeof(int));
    return true;
  }
  cmsghdr* rights = CMSG_FIRSTHDR(&note);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &fd, sizeof(int));
  return ::sendmsg(channel, &note, 0) == 1;
}

// The attack: a process of the desktop user that never authenticated keeps a bus connection
// that a child of its opened (the bus records the child's pid) and lets the child exit; the next
// process started, the user's host, gets that pid, and the administrator authorizes the host.
// The attacker then asks the blessing service to install, on its kept connection.
TEST_F(SystemTest, AuthorizationOfTheHostCannotBeSpentByAConnectionThatOutlivedItsPid) {
  int report[2];
  int go[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const fs::path genuine = kApp / "Contents/Library/LaunchServices" / kLabel;
  pid_t attacker = ::fork();
  if (attacker == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    // The child opens the connection and makes the socket pair a request carries as its proof;
    // the bus and the kernel both record the child's pid, which the host will have.
    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) ::_exit(105);
    pid_t opener = ::fork();
    if (opener == 0) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, "/run/dbus/system_bus_socket");
      int proof[2];
      if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, proof) != 0) {
        ::_exit(1);
      }
      ::_exit(passDescriptor(channel[1], proof[0], nullptr) ? 0 : 1);
    }
    int proof = -1;
    passDescriptor(channel[0], -1, &proof);
    if (proof < 0) ::_exit(106);
    int status = 0;
    if (::waitpid(opener, &status, 0) != opener || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ::_exit(101);
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_fd(bus, socket, socket);
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) ::_exit(102);
    if (::write(report[1], &opener, sizeof opener) != sizeof opener) ::_exit(103);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(104);
    // The very file the host would send, and a proof made by the process whose pid the host now
    // has: only the binding of the request to the process that made its proof stops it.
    int fd = ::open(genuine.c_str(), O_RDONLY | O_CLOEXEC);
    sd_bus_error error{};
    r = sd_bus_call_method(bus, platform::security::kBlessingServiceName, platform::security::kBlessingServicePath,
                           platform::security::kBlessingServiceName, "Bless", &error, nullptr, "shh", kLabel, fd,
                           proof);
    std::string said = r >= 0 ? "installed" : error.message != nullptr ? error.message : "failed";
    [[maybe_unused]] ssize_t written = ::write(report[1], said.data(), said.size());
    ::_exit(r >= 0 ? 0 : 1);
  }
  ::close(report[1]);
  ::close(go[0]);
  pid_t recorded = 0;
  ASSERT_EQ(::read(report[0], &recorded, sizeof recorded), static_cast<ssize_t>(sizeof recorded));

  // The next process started, the host, takes the pid the bus recorded for the attacker.
  std::unique_ptr<Process> host;
  for (int attempt = 0; attempt < 5 && (!host || host->pid() != recorded); ++attempt) {
    host.reset();
    std::ofstream("/proc/sys/kernel/ns_last_pid") << recorded - 1;
    host = startHost();
  }
  ASSERT_EQ(host->pid(), recorded) << "the host did not get the recorded pid";
  host->send("print message=ready\n");
  ASSERT_TRUE(host->waitFor("ready", 30s)) << host->output();

  // The administrator has authorized the host's process (and nothing else).
  {
    std::ofstream rule(kRule.string() + ".new");
    rule << "polkit.addRule(function(action, subject) {\n"
            "  if (action.id == \"com.veltrano.app.helper.control\") return polkit.Result.YES;\n"
            "  if (action.id == \"com.veltrano.app.helper.bless\")\n"
            "    return subject.pid == " << recorded << " ? polkit.Result.YES : polkit.Result.NO;\n"
            "});\n";
  }
  fs::rename(kRule.string() + ".new", kRule);
  const std::string check =
      "pkcheck --action-id com.veltrano.app.helper.bless --process " + std::to_string(recorded) + " >/dev/null 2>&1";
  bool taken = false;
  for (int i = 0; i < 200 && !taken; ++i) {
    int status = std::system(check.c_str());  // NOLINT(cert-env33-c,concurrency-mt-unsafe): a fixed command
    taken = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!taken) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(taken) << "polkitd did not take the rule";
  ASSERT_EQ(bus_.ownerPid(kLabel), std::nullopt);

  ASSERT_EQ(::write(go[1], "g", 1), 1);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(attacker, &status, 0), attacker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << said;
  EXPECT_NE(said.find("the caller cannot be identified"), std::string::npos) << said;
  expectNothingPlaced();

  // The host itself, on its own connection, is authorized and installs.
  host->send("get_tunnel_version\n:wait\n:quit\n");
  EXPECT_EQ(host->finish(), 0) << host->output();
  EXPECT_NE(host->output().find(kCoreVersionAnswer), std::string::npos) << host->output();
}

// --- who may reach the root helper ---

const std::string kControlRefusal =
    "Helper connection error. this user may not use the VPN helper: polkit refused com.veltrano.app.helper.control";

// Sends the helper a one-way exitHelper (a message that expects no reply) as `uid`, and keeps its
// connection on the bus for a second, so that the helper can tell who sent it.
void sendExitAs(uid_t uid) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid == 0 ? 0 : kNoGroup) != 0 || ::setuid(uid) != 0) ::_exit(100);
    sd_bus* bus = nullptr;
    sd_bus_message* message = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r >= 0) {
      r = sd_bus_message_new_method_call(bus, &message, kLabel, "/com/veltrano/app/helper", kLabel, "exitHelper");
    }
    if (r >= 0) r = sd_bus_message_set_expect_reply(message, 0);
    if (r >= 0) r = sd_bus_send(bus, message, nullptr);
    if (r >= 0) r = sd_bus_flush(bus);
    std::this_thread::sleep_for(1s);
    sd_bus_message_unref(message);
    sd_bus_flush_close_unref(bus);
    ::_exit(r >= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the message was not sent";
}

TEST_F(SystemTest, EveryUserPolkitAllowsIsServedWhoeverInstalledLast) {
  setVerdict(Verdict::Yes, {{kNobody, Verdict::Yes}, {kStranger, Verdict::Yes}});
  ASSERT_NE(runHost("get_tunnel_version\n:wait\n:quit\n").find(kCoreVersionAnswer), std::string::npos);
  // Another administrator's user installs again (the helper's file gone, as for a new build).
  killOwner(bus_);
  fs::remove(kHelper);
  std::string second = runHost("get_tunnel_version\n:wait\n:quit\n", {}, 0, kStranger);
  ASSERT_NE(second.find(kCoreVersionAnswer), std::string::npos) << second;
  ASSERT_TRUE(fs::exists(kHelper));
  for (uid_t user : {uid_t{0}, kNobody, kStranger}) {
    SCOPED_TRACE("uid " + std::to_string(user));
    std::string answer = callHelperAs(user, "getVersionWithCompletion");
    EXPECT_NE(answer.find("1.4.0"), std::string::npos) << answer;
  }
  // The first user's host, too, is still served by the running helper.
  std::string first = runHost("get_tunnel_version\n:wait\n:quit\n");
  EXPECT_NE(first.find(kCoreVersionAnswer), std::string::npos) << first;
  EXPECT_EQ(first.find("Helper connection error"), std::string::npos) << first;
  // Nobody but root may own the helper's name.
  Process impostor(kNobody, {"/usr/bin/dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.RequestName", "string:com.veltrano.app.helper",
                             "uint32:0"},
                   {"PATH=/usr/bin:/bin"});
  impostor.finish(20s);
  EXPECT_NE(impostor.output().find("AccessDenied"), std::string::npos) << impostor.output();
}

struct RefusalCase {
  const char* name;
  Verdict control;  // polkit's answer about nobody using the helper
  const char* words;
  const char* why;  // the host's line after the helper's words
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedUserTest : public SystemTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedUserTest, IsToldAtOnceAndCannotStopTheHelper) {
  const auto& c = GetParam();
  setVerdict(Verdict::Yes, {{kNobody, c.control}});
  auto host = startHost();
  auto sent = std::chrono::steady_clock::now();
  host->send("get_tunnel_version\n");
  // Installed (the administrator agreed), then refused by the helper: said when it comes.
  ASSERT_TRUE(host->waitFor(c.words, 30s)) << host->output();
  EXPECT_TRUE(host->waitFor(c.why, 4s) && saysWhyAfter(host->output(), c.words, c.why)) << host->output();
  EXPECT_TRUE(fs::exists(kHelper));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 4s) << "told before the call's time-out";
  EXPECT_EQ(host->output().find(kCoreVersionAnswer), std::string::npos) << host->output();
  host->send(":quit\n");
  host->finish();

  std::string answer = callHelperAs(kNobody, "getVersionWithCompletion");
  EXPECT_NE(answer.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << answer;
  auto helper = bus_.ownerPid(kLabel);
  ASSERT_TRUE(helper);
  // A message that expects no reply is checked the same: nothing runs.
  sendExitAs(kNobody);  // the helper's check of it has long ended once its sender leaves
  EXPECT_EQ(bus_.ownerPid(kLabel), helper) << "the refused user stopped the helper";
  // Root is served without asking polkit, and stops it.
  EXPECT_NE(callHelperAs(0, "getVersionWithCompletion").find("1.4.0"), std::string::npos);
  sendExitAs(0);
  for (int i = 0; i < 250 && bus_.ownerPid(kLabel); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(bus_.ownerPid(kLabel)) << "root's exitHelper ends it";
}

INSTANTIATE_TEST_SUITE_P(
    System, RefusedUserTest,
    ::testing::Values(RefusalCase{"refused", Verdict::No, kControlRefusal.c_str(),
                                  "polkit's rules refuse com.veltrano.app.helper.control (using the helper) to this "
                                  "user; an administrator decides who may"},
                      RefusalCase{"no_active_session",
                                  Verdict::AskAdministrator,
                                  "Helper connection error. this user may not use the VPN helper: "
                                  "com.veltrano.app.helper.control needs authentication, which the helper cannot "
                                  "ask for",
                                  "this process is not in an active local session (a login at this computer's own "
                                  "screen or console, not ssh, su or a service)"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- no user can deny another the helper or its installation ---

constexpr uid_t kFlooder = 2;  // bin: a second user who authorised nothing

// What the answers to a flood were, by kind.
struct FloodTally {
  long served = 0;
  long refused = 0;   // AccessDenied, or the blessing service's NotAuthorized
  long busy = 0;      // the service's Busy
  long unasked = 0;   // polkit could not be asked
  long limits = 0;    // the bus's LimitsExceeded
  long other = 0;
  long connections = 0;
  long proofsRefused = 0;
  char firstOther[160] = {};  // the first answer of another kind, or LimitsExceeded's words

  FloodTally& operator+=(const FloodTally& more) {
    served += more.served;
    refused += more.refused;
    busy += more.busy;
    unasked += more.unasked;
    limits += more.limits;
    other += more.other;
    connections += more.connections;
    proofsRefused += more.proofsRefused;
    if (firstOther[0] == '\0') std::memcpy(firstOther, more.firstOther, sizeof firstOther);
    return *this;
  }
  [[nodiscard]] long answers() const { return served + refused + busy + unasked + limits + other; }
  [[nodiscard]] std::string text() const {
    return std::to_string(connections) + " connections, " + std::to_string(answers()) + " answers: " +
           std::to_string(served) + " served, " + std::to_string(refused) + " refused, " + std::to_string(busy) +
           " busy, " + std::to_string(unasked) + " polkit not asked, " + std::to_string(limits) +
           " LimitsExceeded, " + std::to_string(other) + " other; " + std::to_string(proofsRefused) +
           " proofs refused" + (firstOther[0] != '\0' ? std::string("; \"") + firstOther + "\"" : std::string());
  }
};

// How one user floods: `processes` processes with `connections` bus connections each, each
// connection keeping `waiting` calls waiting (each answered call sent again at once) until the
// flood's end. A helper flood calls getVersionWithCompletion, every other process's connections
// proving their process first (as an attacker can) and the others not; a blessing flood sends
// Bless with the genuine helper and a socket pair made by the flooding process.
struct FloodPlan {
  enum Target { Helper, Blessing } target;
  int processes;
  int connections;
  int waiting;
  // Each connection made by a new process of its own, which proves itself, keeps one call
  // waiting and leaves once answered: no refusal remembered for a process spares a question.
  bool fresh = false;
};

// The kind of an answer to a flooding call, as FloodTally counts it.
char answerKind(const sd_bus_error* error) {
  const std::string name = error != nullptr && error->name != nullptr ? error->name : "";
  if (error == nullptr) return 's';
  if (name == SD_BUS_ERROR_ACCESS_DENIED || name.find("NotAuthorized") != std::string::npos) return 'r';
  if (name.find(".Busy") != std::string::npos) return 'b';
  if (name.find("PolkitUnavailable") != std::string::npos) return 'u';
  if (name == SD_BUS_ERROR_LIMITS_EXCEEDED) return 'l';
  return 'o';
}

void count(FloodTally& tally, char kind) {
  switch (kind) {
    case 's':
      ++tally.served;
      break;
    case 'r':
      ++tally.refused;
      break;
    case 'b':
      ++tally.busy;
      break;
    case 'u':
      ++tally.unasked;
      break;
    case 'l':
      ++tally.limits;
      break;
    case 'p':
      ++tally.proofsRefused;
      break;
    default:
      ++tally.other;
  }
}

// One flooding connection, in a flooding process.
struct FloodLine {
  sd_bus* bus = nullptr;
  FloodTally* tally = nullptr;
  FloodPlan::Target target = FloodPlan::Helper;
  int carried = -1;
  std::chrono::steady_clock::time_point until;
};

int sendFlooding(FloodLine& line);

int onFloodAnswer(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  auto& line = *static_cast<FloodLine*>(userdata);
  const sd_bus_error* error = sd_bus_message_get_error(message);
  const char kind = answerKind(error);
  if ((kind == 'l' || kind == 'o') && line.tally->firstOther[0] == '\0') {
    std::snprintf(line.tally->firstOther, sizeof line.tally->firstOther, "%s: %s", error->name,
                  error->message != nullptr ? error->message : "");
  }
  count(*line.tally, kind);
  if (std::chrono::steady_clock::now() < line.until) sendFlooding(line);
  return 0;
}

int sendFlooding(FloodLine& line) {
  sd_bus_message* call = nullptr;
  int r = 0;
  if (line.target == FloodPlan::Helper) {
    r = sd_bus_message_new_method_call(line.bus, &call, kLabel, "/com/veltrano/app/helper", kLabel,
                                       "getVersionWithCompletion");
  } else {
    int proof[2] = {-1, -1};
    r = sd_bus_message_new_method_call(line.bus, &call, platform::security::kBlessingServiceName,
                                       platform::security::kBlessingServicePath,
                                       platform::security::kBlessingServiceName, "Bless");
    if (r >= 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, proof) != 0) r = -errno;
    if (r >= 0) r = sd_bus_message_append(call, "shh", kLabel, line.carried, proof[0]);
    for (int end : proof) {
      if (end >= 0) ::close(end);
    }
  }
  if (r >= 0) r = sd_bus_call_async(line.bus, nullptr, call, onFloodAnswer, &line, 20'000'000);
  sd_bus_message_unref(call);
  if (r < 0) ++line.tally->other;
  return r;
}

// In a flooding process: its connections, until `until`; its tally goes to `report`.
[[noreturn]] void floodFrom(const FloodPlan& plan, bool prove, std::chrono::steady_clock::time_point until,
                            int report) {
  FloodTally tally;
  std::vector<FloodLine> lines(static_cast<size_t>(plan.connections));
  const fs::path genuine = kApp / "Contents/Library/LaunchServices" / kLabel;
  const int carried = ::open(genuine.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto& line : lines) {
    line.tally = &tally;
    line.target = plan.target;
    line.carried = carried;
    line.until = until;
    if (sd_bus_open_system(&line.bus) < 0) {
      line.bus = nullptr;
      ++tally.other;
      continue;
    }
    ++tally.connections;
    if (plan.target == FloodPlan::Helper && prove && !proveOn(line.bus)) ++tally.proofsRefused;
    for (int i = 0; i < plan.waiting; ++i) sendFlooding(line);
  }
  while (std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> fds;
    for (auto& line : lines) {
      if (line.bus == nullptr) continue;
      while (sd_bus_process(line.bus, nullptr) > 0) {
      }
      fds.push_back({sd_bus_get_fd(line.bus), static_cast<short>(std::max(sd_bus_get_events(line.bus), 0)), 0});
    }
    ::poll(fds.data(), fds.size(), 20);
  }
  [[maybe_unused]] ssize_t written = ::write(report, &tally, sizeof tally);
  ::_exit(0);  // the bus drops the connections and the calls still waiting
}

// In a flooding process whose every connection is a new process's (FloodPlan::fresh): up to
// `connections` of them at once, until `until`; its tally goes to `report`.
[[noreturn]] void floodWithFreshProcesses(const FloodPlan& plan, std::chrono::steady_clock::time_point until,
                                          int report) {
  FloodTally tally;
  int results[2];
  if (::pipe2(results, O_CLOEXEC) != 0) ::_exit(1);
  int alive = 0;
  while (std::chrono::steady_clock::now() < until) {
    while (alive < plan.connections && std::chrono::steady_clock::now() < until) {
      pid_t child = ::fork();
      if (child == 0) {
        ::close(results[0]);
        char kind = 'o';
        sd_bus* bus = nullptr;
        if (sd_bus_open_system(&bus) < 0) {
          kind = 'c';
        } else if (!proveOn(bus)) {
          kind = 'p';
        } else {
          sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
          int r = sd_bus_call_method(bus, kLabel, "/com/veltrano/app/helper", kLabel, "getVersionWithCompletion",
                                     &error, nullptr, "");
          kind = answerKind(r >= 0 ? nullptr : &error);
        }
        [[maybe_unused]] ssize_t written = ::write(results[1], &kind, 1);
        ::_exit(0);
      }
      if (child < 0) break;
      ++alive;
      ++tally.connections;
    }
    pollfd ready{results[0], POLLIN, 0};
    if (::poll(&ready, 1, 50) > 0) {
      char kinds[256];
      const ssize_t n = ::read(results[0], kinds, sizeof kinds);
      for (ssize_t i = 0; i < n; ++i) {
        count(tally, kinds[i]);
        --alive;
      }
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  [[maybe_unused]] ssize_t written = ::write(report, &tally, sizeof tally);
  ::_exit(0);  // those still waiting end with the flood's processes
}

// A flood by `uid`, from now until `until`, in processes of its own.
class Flood {
 public:
  Flood(uid_t uid, const FloodPlan& plan, std::chrono::steady_clock::time_point until) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(uid) != 0) ::_exit(100);
      std::vector<pid_t> workers;
      for (int i = 0; i < plan.processes; ++i) {
        pid_t worker = ::fork();
        if (worker == 0 && plan.fresh) floodWithFreshProcesses(plan, until, report[1]);
        if (worker == 0) floodFrom(plan, i % 2 == 0, until, report[1]);
        workers.push_back(worker);
      }
      for (pid_t worker : workers) ::waitpid(worker, nullptr, 0);
      ::_exit(0);
    }
    ::close(report[1]);
    report_ = report[0];
  }
  ~Flood() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Waits for its end; what its processes counted.
  FloodTally finish() {
    FloodTally total;
    FloodTally one;
    while (::read(report_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) total += one;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return total;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

// What a run of samples of the allowed user came to: how many were served, and their times.
struct Samples {
  int served = 0;
  std::vector<long> milliseconds;
  [[nodiscard]] std::string text() const {
    std::string times;
    for (long ms : milliseconds) times += (times.empty() ? "" : " ") + std::to_string(ms);
    return std::to_string(served) + " of " + std::to_string(milliseconds.size()) + " served (ms: " + times + ")";
  }
};

// While nobody and another user flood the root helper past the bus's limit of calls one
// connection may keep waiting (nobody: 250 connections, each keeping a call waiting; the other
// user: 240 connections at a time, each a new process's, so that every one costs a question),
// the user polkit allows is served, on new connections, at once.
TEST_F(SystemTest, AllowedUserIsServedWhileOthersFloodTheHelper) {
  setVerdict(Verdict::Yes, {{kStranger, Verdict::Yes}, {kNobody, Verdict::No}, {kFlooder, Verdict::No}});
  ASSERT_NE(runHost("get_tunnel_version\n:wait\n:quit\n", {}, 0, kStranger).find(kCoreVersionAnswer),
            std::string::npos);
  const auto until = std::chrono::steady_clock::now() + 8s;
  Flood byNobody(kNobody, FloodPlan{FloodPlan::Helper, 25, 10, 1}, until);
  Flood byFlooder(kFlooder, FloodPlan{FloodPlan::Helper, 4, 60, 1, true}, until);
  std::this_thread::sleep_for(1s);  // the floods under way
  Samples samples;
  for (int i = 0; i < 8 && std::chrono::steady_clock::now() < until - 3s; ++i) {
    HelperAnswer answer = callHelper(kStranger, "getVersionWithCompletion");
    samples.served += answer.text.find("1.4.0") != std::string::npos ? 1 : 0;
    samples.milliseconds.push_back(answer.took.count());
    if (answer.text.find("1.4.0") == std::string::npos) ADD_FAILURE() << "not served: " << answer.text;
    std::this_thread::sleep_for(250ms);
  }
  const auto hostStarted = std::chrono::steady_clock::now();
  std::string host = runHost("get_tunnel_version\n:wait\n:quit\n", {}, 0, kStranger);
  const auto hostTook = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hostStarted);
  const bool floodLasted = hostStarted < until - 500ms;
  const FloodTally nobody = byNobody.finish();
  const FloodTally flooder = byFlooder.finish();
  std::cout << "allowed user during the flood: " << samples.text() << "; its host: " << hostTook.count() << " ms\n"
            << "flood by nobody: " << nobody.text() << "\nflood by bin: " << flooder.text() << "\n";
  EXPECT_EQ(samples.served, static_cast<int>(samples.milliseconds.size()));
  EXPECT_GE(samples.milliseconds.size(), 3u);
  for (long ms : samples.milliseconds) EXPECT_LT(ms, 3000) << samples.text();
  EXPECT_NE(host.find(kCoreVersionAnswer), std::string::npos) << host;
  EXPECT_TRUE(floodLasted) << "the host began as the flood ended";
  EXPECT_EQ(nobody.connections, 250) << nobody.text();
  EXPECT_GT(flooder.connections, 250) << flooder.text();
  for (const FloodTally* tally : {&nobody, &flooder}) {
    EXPECT_EQ(tally->served, 0) << tally->text();
    EXPECT_GT(tally->answers(), 250) << "no flood: " << tally->text();
  }
}

// While nobody and another user flood the blessing service (16 connections each, each keeping
// 128 Bless calls waiting, with the genuine helper), the user an administrator authorized
// installs, every time.
TEST_F(SystemTest, AuthorizedInstallationSucceedsWhileOthersFloodTheBlessingService) {
  {
    std::ofstream rule(kRule.string() + ".new");
    rule << "polkit.addRule(function(action, subject) {\n"
            "  if (subject.user != \"daemon\") return polkit.Result.NO;\n"
            "  if (action.id.indexOf(\"com.veltrano.app.helper.\") == 0) return polkit.Result.YES;\n"
            "});\n";
  }
  fs::rename(kRule.string() + ".new", kRule);
  bool taken = false;
  for (int i = 0; i < 200 && !taken; ++i) {
    taken = pkcheckStatus(kStranger, "com.veltrano.app.helper.bless") == 0 &&
            pkcheckStatus(kNobody, "com.veltrano.app.helper.bless") == 1;
    if (!taken) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(taken) << "polkitd did not take the rule";
  const auto until = std::chrono::steady_clock::now() + 12s;
  const FloodPlan plan{FloodPlan::Blessing, 4, 4, 128};
  Flood byNobody(kNobody, plan, until);
  Flood byFlooder(kFlooder, plan, until);
  std::this_thread::sleep_for(1s);
  // The blessing service's answers, to a blessing of the user's as the host makes it.
  Samples samples;
  const fs::path genuine = kApp / "Contents/Library/LaunchServices" / kLabel;
  for (int i = 0; i < 4 && std::chrono::steady_clock::now() < until - 5s; ++i) {
    fs::remove(kHelper);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const auto started = std::chrono::steady_clock::now();
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kStranger) != 0) ::_exit(100);
      platform::security::SystemHelperBlessing blessing(platform::machine::systemBusAddress());
      std::string why;
      const bool blessed = blessing.bless(genuine, kLabel, why);
      [[maybe_unused]] ssize_t written = ::write(pipeFds[1], why.data(), why.size());
      ::_exit(blessed ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string why;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) why.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    samples.milliseconds.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    const bool installed = WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(kHelper);
    samples.served += installed ? 1 : 0;
    if (!installed) ADD_FAILURE() << "not installed: " << why;
  }
  // And the whole way, from the host: its helper gone, installed again and used.
  killOwner(bus_);
  fs::remove(kHelper);
  const auto hostStarted = std::chrono::steady_clock::now();
  std::string host = runHost("get_tunnel_version\n:wait\n:quit\n", {}, 0, kStranger);
  const auto hostTook =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hostStarted);
  const bool floodLasted = hostStarted < until - 2s;
  const FloodTally nobody = byNobody.finish();
  const FloodTally flooder = byFlooder.finish();
  std::cout << "authorized blessings during the flood: " << samples.text() << "; the host's installation: "
            << hostTook.count() << " ms\nflood by nobody: " << nobody.text() << "\nflood by bin: " << flooder.text()
            << "\n";
  EXPECT_EQ(samples.served, static_cast<int>(samples.milliseconds.size()));
  EXPECT_GE(samples.milliseconds.size(), 2u);
  for (long ms : samples.milliseconds) EXPECT_LT(ms, 8000) << samples.text();
  EXPECT_NE(host.find(kCoreVersionAnswer), std::string::npos) << host;
  EXPECT_TRUE(floodLasted) << "the host's installation began as the flood ended";
  for (const FloodTally* tally : {&nobody, &flooder}) {
    EXPECT_EQ(tally->connections, 16) << tally->text();
    EXPECT_EQ(tally->served, 0) << tally->text();
    EXPECT_GT(tally->answers(), 2048) << "no flood: " << tally->text();
  }
}

// A connection that does not prove its process is refused, whoever it is (root aside): the pid
// the bus recorded for it may be another process's by now. The same user, proving its process,
// is served.
TEST_F(SystemTest, HelperRefusesAConnectionThatDoesNotProveItsProcess) {
  ASSERT_NE(runHost("get_tunnel_version\n:wait\n:quit\n").find(kCoreVersionAnswer), std::string::npos);
  EXPECT_NE(callHelper(kNobody, "getVersionWithCompletion", false)
                .text.find("org.freedesktop.DBus.Error.AccessDenied: this user may not use the VPN helper: the calling "
                           "process could not be identified"),
            std::string::npos);
  EXPECT_NE(callHelper(kNobody, "getVersionWithCompletion").text.find("1.4.0"), std::string::npos);
  EXPECT_NE(callHelper(0, "getVersionWithCompletion", false).text.find("1.4.0"), std::string::npos);
}

// The attack of the same user outside the active session: a process keeps a bus connection that
// a child of its opened and lets the child exit; the user's host, started next, gets the pid the
// bus recorded, and polkit allows the host's process (and only it). The kept connection is still
// refused, with or without a proof of its own process; the host is served.
TEST_F(SystemTest, HostsAnswerCannotBeSpentByAConnectionThatOutlivedItsPid) {
  ASSERT_NE(runHost("get_tunnel_version\n:wait\n:quit\n").find(kCoreVersionAnswer), std::string::npos);
  int report[2];
  int go[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  pid_t attacker = ::fork();
  if (attacker == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    pid_t opener = ::fork();
    if (opener == 0) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, "/run/dbus/system_bus_socket");
      ::_exit(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(opener, &status, 0) != opener || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ::_exit(101);
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_fd(bus, socket, socket);
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) ::_exit(102);
    if (::write(report[1], &opener, sizeof opener) != sizeof opener) ::_exit(103);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(104);
    std::string said;
    for (bool prove : {false, true}) {
      if (prove && !proveOn(bus)) said += "[proof refused]";
      sd_bus_error error{};
      r = sd_bus_call_method(bus, kLabel, "/com/veltrano/app/helper", kLabel, "getVersionWithCompletion", &error,
                             nullptr, "");
      said += r >= 0 ? "[served]" : std::string("[") + (error.message != nullptr ? error.message : "failed") + "]";
      sd_bus_error_free(&error);
    }
    [[maybe_unused]] ssize_t written = ::write(report[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(go[0]);
  pid_t recorded = 0;
  ASSERT_EQ(::read(report[0], &recorded, sizeof recorded), static_cast<ssize_t>(sizeof recorded));
  std::unique_ptr<Process> host;
  for (int attempt = 0; attempt < 5 && (!host || host->pid() != recorded); ++attempt) {
    host.reset();
    std::ofstream("/proc/sys/kernel/ns_last_pid") << recorded - 1;
    host = startHost();
  }
  ASSERT_EQ(host->pid(), recorded) << "the host did not get the recorded pid";
  {
    std::ofstream rule(kRule.string() + ".new");
    rule << "polkit.addRule(function(action, subject) {\n"
            "  if (action.id == \"com.veltrano.app.helper.control\")\n"
            "    return subject.pid == " << recorded << " ? polkit.Result.YES : polkit.Result.NO;\n"
            "});\n";
  }
  fs::rename(kRule.string() + ".new", kRule);
  const std::string check =
      "pkcheck --action-id com.veltrano.app.helper.control --process " + std::to_string(recorded) + " >/dev/null 2>&1";
  bool taken = false;
  for (int i = 0; i < 200 && !taken; ++i) {
    int status = std::system(check.c_str());  // NOLINT(cert-env33-c,concurrency-mt-unsafe): a fixed command
    taken = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!taken) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(taken) << "polkitd did not take the rule";
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  std::string said;
  char buffer[1024];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  ::close(go[1]);
  ::waitpid(attacker, nullptr, 0);
  EXPECT_EQ(said,
            "[this user may not use the VPN helper: the calling process could not be identified]"
            "[this user may not use the VPN helper: polkit refused com.veltrano.app.helper.control]");
  host->send("get_tunnel_version\n:wait\n:quit\n");
  EXPECT_EQ(host->finish(), 0) << host->output();
  EXPECT_NE(host->output().find(kCoreVersionAnswer), std::string::npos) << host->output();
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
    if (sd_bus_open_system(&bus) >= 0 && proveOn(bus) &&
        sd_bus_message_new_method_call(bus, &call, kLabel, path.c_str(), kLabel, "access") >= 0 &&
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

// Files placed beside the installed application's core library for one case, and its folder's
// mode changed: all as it was once the case ends.
class CarriedFiles {
 public:
  CarriedFiles() : mode_(fs::status(kFrameworks).permissions()) {}
  ~CarriedFiles() {
    std::error_code ec;
    fs::permissions(kFrameworks, mode_, ec);
    for (const auto& file : placed_) fs::remove(file, ec);
  }
  CarriedFiles(const CarriedFiles&) = delete;
  CarriedFiles& operator=(const CarriedFiles&) = delete;

  // A copy of `from` named `name` in the Frameworks folder, root's, with `mode`.
  fs::path place(const fs::path& from, const std::string& name, fs::perms mode = fs::perms(0644)) {
    fs::path to = kFrameworks / name;
    placed_.push_back(to);
    fs::copy_file(from, to);
    fs::permissions(to, mode);
    return to;
  }
  // A symbolic link named `name` in the Frameworks folder to `target`.
  fs::path link(const fs::path& target, const std::string& name) {
    fs::path to = kFrameworks / name;
    placed_.push_back(to);
    fs::create_symlink(target, to);
    return to;
  }

  static inline const fs::path kFrameworks = kApp / "Contents/Frameworks";

 private:
  fs::perms mode_;
  std::vector<fs::path> placed_;
};

TEST_F(SystemTest, CallerLearnsNothingOfFilesItCannotRead) {
  ASSERT_NE(runHost("get_tunnel_version\n:wait\n:quit\n").find(kCoreVersionAnswer), std::string::npos);
  const fs::path frameworks = CarriedFiles::kFrameworks;
  const fs::path core = frameworks / "core.dylib";
  CarriedFiles carried;
  // Beside the core library: a core and a library that is none, for root alone and for everyone.
  const fs::path mine = carried.place(core, "mine.dylib", fs::perms(0600));
  const fs::path other = carried.place(VELTRANO_NOT_A_CORE, "other.dylib");
  const fs::path mineOther = carried.place(VELTRANO_NOT_A_CORE, "mine-other.dylib", fs::perms(0600));
  struct Case {
    fs::path dylib;
    const char* forRoot;
    const char* forNobody;
  };
  const std::vector<Case> open{
      {core, "loaded", "loaded"},
      {mine, "loaded", "E_CORE_PATH"},
      {mineOther, "E_CORE_SYMBOL", "E_CORE_PATH"},
      {other, "E_CORE_SYMBOL", "E_CORE_SYMBOL"},
      {frameworks / "missing.dylib", "E_CORE_PATH", "E_CORE_PATH"},
  };
  for (const auto& c : open) {
    SCOPED_TRACE(c.dylib);
    EXPECT_EQ(accessAs(0, c.dylib), c.forRoot);
    EXPECT_EQ(accessAs(kNobody, c.dylib), c.forNobody);
  }
  // The folder closed to others: nobody learns what it holds.
  fs::permissions(frameworks, fs::perms(0700));
  const std::vector<Case> closed{
      {core, "loaded", "E_CORE_PATH"},
      {other, "E_CORE_SYMBOL", "E_CORE_PATH"},
      {frameworks / "missing.dylib", "E_CORE_PATH", "E_CORE_PATH"},
  };
  for (const auto& c : closed) {
    SCOPED_TRACE("closed folder: " + c.dylib.string());
    EXPECT_EQ(accessAs(0, c.dylib), c.forRoot);
    EXPECT_EQ(accessAs(kNobody, c.dylib), c.forNobody);
  }
  // What root loaded is not handed to a caller who could not read it either.
  EXPECT_EQ(accessAs(0, core), "loaded");
  EXPECT_EQ(accessAs(kNobody, core), "E_CORE_PATH");
}

// --- the root helper loads only the core libraries that the installed application carries ---

// The system library that a served user once had the root helper load.
std::optional<fs::path> systemLibrary() {
  for (const char* name : {"/usr/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/aarch64-linux-gnu/libz.so.1"}) {
    std::error_code ec;
    if (auto found = fs::canonical(name, ec); !ec) return found;
  }
  return std::nullopt;
}

TEST_F(SystemTest, LoadsOnlyTheCoreLibrariesTheInstalledApplicationCarries) {
  ASSERT_NE(runHost("get_tunnel_version\n:wait\n:quit\n").find(kCoreVersionAnswer), std::string::npos);
  const fs::path frameworks = CarriedFiles::kFrameworks;
  const fs::path core = frameworks / "core.dylib";
  const fs::path mark = VELTRANO_LIBRARY_MARK;
  CarriedFiles carried;
  // Root's files in a folder only root can change, which any user may read: all that the rule
  // for any library path asks. The marking library's constructor, run, leaves `mark`.
  const fs::path copy = kScratch / "core.dylib";
  fs::copy_file(core, copy);
  const fs::path marking = kScratch / "marking.so";
  fs::copy_file(VELTRANO_MARKING_LIBRARY, marking);
  fs::permissions(marking, fs::perms(0644));
  const fs::path second = carried.place(core, "second-core.dylib");
  const fs::path linked = carried.link(copy, "linked.dylib");
  struct Case {
    const char* name;
    fs::path dylib;
    const char* answer;
  };
  std::vector<Case> cases{
      {"the_core_library", core, "loaded"},
      {"another_beside_it", second, "loaded"},
      {"the_same_by_another_spelling", frameworks.string() + "//./core.dylib", "loaded"},
      {"a_copy_elsewhere_that_a_link_in_the_folder_names", copy, "E_CORE_PATH"},
      {"the_link_itself", linked, "E_CORE_PATH"},
      {"a_library_whose_constructor_marks", marking, "E_CORE_PATH"},
  };
  if (auto library = systemLibrary()) cases.push_back({"a_system_library", *library, "E_CORE_PATH"});
  for (uid_t caller : {kNobody, uid_t{0}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " for uid " + std::to_string(caller));
      EXPECT_EQ(accessAs(caller, c.dylib), c.answer);
    }
  }
  EXPECT_FALSE(fs::exists(mark)) << "a library that the application does not carry was loaded";
  // The mark does tell a load: the same library, carried by the application, is loaded (no core).
  EXPECT_EQ(accessAs(kNobody, carried.place(marking, "marking.dylib")), "E_CORE_SYMBOL");
  EXPECT_TRUE(fs::exists(mark));
}

// --- a helper that dies is launched again and given the settings ---

TEST_F(SystemTest, KilledHelperIsRelaunchedWithTheSettingsReplayed) {
  // The application's core library is the sample, which records what reaches it (until the end
  // of the case: the package's is the OpenConnect core).
  const fs::path core = kApp / "Contents/Frameworks/core.dylib";
  const fs::path aside = kScratch / "openconnect-core.dylib";
  fs::copy_file(core, aside);
  fs::copy_file(kApp / "Contents/Frameworks/sample-core.dylib", core, fs::copy_options::overwrite_existing);
  struct PutBack {
    fs::path from, to;
    ~PutBack() { fs::copy_file(from, to, fs::copy_options::overwrite_existing); }
  } putBack{aside, core};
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
  // Where systemd is the first process (tests/system/in-systemd-namespace), the bus has it start
  // the helper's unit, which does not read Exec=: the unit gets the setting, and may write there.
  const fs::path dropIn = "/run/systemd/system/veltrano-helper.service.d/core-record.conf";
  struct RemoveDropIn {
    fs::path file;
    ~RemoveDropIn() {
      std::error_code ec;
      if (fs::remove(file, ec)) Process(0, {"/bin/systemctl", "daemon-reload"}, {}).finish();
    }
  } removeDropIn{dropIn};
  std::error_code ec;
  if (fs::is_directory("/run/systemd/system") && fs::read_symlink("/proc/1/exe", ec).filename() == "systemd") {
    fs::create_directories(dropIn.parent_path());
    std::ofstream(dropIn) << "[Service]\nEnvironment=VELTRANO_CORE_RECORD=" << record.string()
                          << "\nReadWritePaths=" << kScratch.string() << "\n";
    ASSERT_EQ(Process(0, {"/bin/systemctl", "daemon-reload"}, {}).finish(), 0);
  }

  ::kill(*first, SIGKILL);
  host->send(":sleep 1000\nget_tunnel_version\n:wait\n:quit\n");
  EXPECT_EQ(host->finish(), 0);
  EXPECT_NE(host->output().find("[get_tunnel_version] \"veltrano-core 2.7.1\""), std::string::npos) << host->output();
  auto second = bus_.ownerPid(kLabel);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  std::string records = readFile(record);
  std::string expected = std::to_string(*second) + "\tset_hive\tip=10.0.0.1\tport=443\thive=eu-1";
  EXPECT_NE(records.find(expected), std::string::npos) << records;
}

// --- pkttyagent on the host's terminal: the administrator's password, and the console around it ---

// root's password inside the namespace (its view of /etc/shadow only): the administrator that
// polkit's rule names.
constexpr const char* kRootPassword = "hunter2-admin";
constexpr const char* kRootPasswordHash =
    "$6$veltranotest$HLU84svwbvqalVs2LuX5Hanma/Zmy1ekI6B6/GgXnkeGDm6jib66rSebYN3eja0rhHk/Acaq8vA2wdHFpUGtw0";
// A line that a program the agent started writes after the agent is gone, once this file exists.
const fs::path kSpeak = kScratch / "speak";
constexpr const char* kLateLine = "a late line of the agent's";

bool lineEditing(const termios& t) { return (t.c_lflag & ICANON) == 0 && (t.c_lflag & ECHO) == 0; }
bool terminalsOwnMode(const termios& t) { return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0; }
bool passwordMode(const termios& t) { return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) == 0; }

// The installed host as `nobody` on a pseudo-terminal, its controlling terminal, as a desktop
// user's shell runs it.
class TerminalHost {
 public:
  explicit TerminalHost(const std::vector<std::string>& extraEnvironment) {
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=/", "VELTRANO_MACHINE=system", "TERM=xterm"};
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> env;
    env.reserve(environment.size() + 1);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const std::string executable = (kApp / "Contents/MacOS/Veltrano").string();
    std::vector<char*> argv = {const_cast<char*>(executable.c_str()), nullptr};
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 200;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
      if (::chdir("/") != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), env.data());
      ::_exit(127);
    }
  }
  ~TerminalHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  TerminalHost(const TerminalHost&) = delete;
  TerminalHost& operator=(const TerminalHost&) = delete;

  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads until the output after `from` holds `text`; returns where it ends, or npos.
  size_t readUntil(const std::string& text, size_t from, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto found = output.find(text, from);
      if (found != std::string::npos) return found + text.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return std::string::npos;
    }
  }
  // Waits (bounded) until the terminal's settings satisfy `wanted`.
  bool settingsBecome(bool (*wanted)(const termios&)) {
    for (int i = 0; i < 500; ++i) {
      termios now{};
      if (::tcgetattr(master_, &now) == 0 && wanted(now)) return true;
      readSome(20);
    }
    return false;
  }

  std::string output;

 private:
  bool readSome(int timeoutMs) {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(master_, chunk, sizeof chunk);
    if (n <= 0) return false;
    output.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
};

struct PasswordCase {
  const char* name;
  const char* keys;  // typed at pkttyagent's Password:
  const char* why;   // the line after the host's refusal; none when the helper is installed
};

void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class TerminalAgentTest : public SystemTest, public ::testing::WithParamInterface<PasswordCase> {
 protected:
  void SetUp() override {
    // /etc/shadow is covered for this namespace's processes alone: only ever inside it.
    struct statfs mounted {};
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread of the test starts
    if (std::getenv("VELTRANO_TEST_LISTING_BEFORE") == nullptr || ::statfs("/usr", &mounted) != 0 ||
        mounted.f_type != OVERLAYFS_SUPER_MAGIC) {
      GTEST_SKIP() << "not in the namespace of tests/system/in-namespace (/usr is not its overlay)";
    }
    SystemTest::SetUp();
    std::ifstream in("/etc/shadow");
    std::ofstream shadow(kScratch / "shadow");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("root:", 0) == 0) line = "root:" + std::string(kRootPasswordHash) + line.substr(line.find(':', 5));
      shadow << line << "\n";
    }
    shadow.close();
    ASSERT_EQ(::mount((kScratch / "shadow").c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr), 0) << std::generic_category().message(errno);
    covered_ = true;
    // pkttyagent, started a second late (time for lines typed ahead to wait in the terminal), and
    // a program of its that writes on its standard error (as polkit's helper does) when the test
    // says, long after the agent is gone.
    std::ofstream(kScratch / "agent") << "#!/bin/sh\n"
                                         "(exec 3>&-; n=0; while [ ! -e " << kSpeak.string() << " ] && [ $n -lt 900 ]; do "
                                         "sleep 0.1; n=$((n + 1)); done; echo \"" << kLateLine << "\" >&2) &\n"
                                         "sleep 1\n"
                                         "exec pkttyagent \"$@\"\n";
    fs::permissions(kScratch / "agent", fs::perms(0755));
    setVerdict(Verdict::AskAdministratorAndKeep);
  }

  void TearDown() override {
    if (covered_) {
      EXPECT_EQ(::umount("/etc/shadow"), 0) << std::generic_category().message(errno);
    }
  }

  // Waits for pkttyagent's password prompt after `at` and types `keys` there.
  static void answerPassword(TerminalHost& host, size_t& at, const std::string& keys) {
    at = host.readUntil("Password: ", at);
    ASSERT_NE(at, std::string::npos) << host.output;
    // pkttyagent turns the echo off after its prompt, and throws away what was typed before.
    ASSERT_TRUE(host.settingsBecome(passwordMode)) << host.output;
    host.type(keys);
  }

  bool covered_ = false;
};

TEST_P(TerminalAgentTest, AsksForThePasswordAndTheLinesTypedAheadRunAfter) {
  const auto& c = GetParam();
  TerminalHost host({"VELTRANO_POLKIT_AGENT=" + (kScratch / "agent").string()});
  auto at = host.readUntil("veltrano> ", 0);
  ASSERT_NE(at, std::string::npos) << host.output;
  ASSERT_TRUE(host.settingsBecome(lineEditing)) << host.output;
  host.type("get_tunnel_version\r");
  // The line is taken, and the terminal is in its own mode while the call is handled: what is
  // typed now waits in the terminal, where pkttyagent would read it as the password or throw it
  // away. A line and half of one, typed ahead of the password prompt:
  ASSERT_TRUE(host.settingsBecome(terminalsOwnMode)) << host.output;
  host.type("off\rprint message=half");
  EXPECT_NE(host.readUntil("(what you typed ahead is not for the polkit agent; it follows after its question)\r\n", at),
            std::string::npos)
      << host.output;
  answerPassword(host, at, c.keys);
  if (HasFatalFailure()) return;
  if (c.why == nullptr) {
    at = host.readUntil(kCoreVersionAnswer, at);
    ASSERT_NE(at, std::string::npos) << host.output;
  } else {
    at = host.readUntil(kRefusal + " (", at);
    ASSERT_NE(at, std::string::npos) << host.output;
    // On a row of its own, also where the agent ended at its Password: (Ctrl-C, Ctrl-D), and so
    // is what the agent wrote then.
    for (const char* line : {"[get_tunnel_version] error", "** (pkttyagent:"}) {
      auto row = host.output.find(line);
      if (row == std::string::npos) continue;
      EXPECT_TRUE(row >= 4 && (host.output[row - 1] == '\n' || host.output.compare(row - 4, 4, "\r\x1b[J") == 0))
          << line << " starts a row:\n" << host.output;
    }
    at = host.readUntil("ms)\r\n  why: " + std::string(c.why), at);
    ASSERT_NE(at, std::string::npos) << host.output;
    // The line typed ahead runs, and the helper it needs is asked for again.
    answerPassword(host, at, std::string(kRootPassword) + "\r");
    if (HasFatalFailure()) return;
  }
  at = host.readUntil("[off] null (", at);
  ASSERT_NE(at, std::string::npos) << host.output;
  EXPECT_TRUE(fs::exists(kHelper));
  // The half line comes back at the prompt, to be finished there.
  at = host.readUntil("veltrano> print message=half", at);
  ASSERT_NE(at, std::string::npos) << host.output;
  ASSERT_TRUE(host.settingsBecome(lineEditing)) << host.output;
  host.type("way\r");
  at = host.readUntil("halfway\r\n", at);
  ASSERT_NE(at, std::string::npos) << host.output;
  at = host.readUntil("veltrano> ", at);
  ASSERT_NE(at, std::string::npos) << host.output;
  ASSERT_TRUE(host.settingsBecome(lineEditing)) << host.output;

  // What the agent's programs write comes above the prompt, not inside the line being typed:
  // the prompt is cleared, the line printed, and the prompt drawn again with the line as it was.
  host.type("get_sta");
  at = host.readUntil("get_sta", at);
  ASSERT_NE(at, std::string::npos) << host.output;
  std::ofstream(kSpeak) << "now\n";
  EXPECT_NE(host.readUntil(std::string("\r\x1b[J") + kLateLine + "\r\nveltrano> get_sta", at), std::string::npos)
      << host.output;
  host.type("tus\r");
  EXPECT_NE(host.readUntil("[get_status] not implemented", at), std::string::npos) << host.output;
}

INSTANTIATE_TEST_SUITE_P(
    System, TerminalAgentTest,
    ::testing::Values(PasswordCase{"right_password", "hunter2-admin\r", nullptr},
                      // polkit gives one try: the next call asks again.
                      PasswordCase{"wrong_password", "not-the-password\r",
                                   "the administrator's authentication failed: a wrong password, or none given "
                                   "(polkit allows one try per question); the next call that needs the helper asks "
                                   "again"},
                      // Ctrl-D: pkttyagent ends with an error of its own, polkit's helper says why later;
                      // polkit counts it as a failed authentication, the person gave up.
                      PasswordCase{"end_of_input", "\x04", "you cancelled the administrator's authentication: "},
                      // Ctrl-C goes to the agent, which ends; the host, signalled too, waits on for
                      // polkit's answer.
                      PasswordCase{"interrupted", "\x03", "you cancelled the administrator's authentication: "}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the console's :helper-pid asks the system bus ---

TEST_F(SystemTest, ConsoleNamesTheHelpersPid) {
  auto host = startHost();
  host->send("get_tunnel_version\n:wait\n");
  ASSERT_TRUE(host->waitFor(kCoreVersionAnswer, 30s)) << host->output();
  auto pid = bus_.ownerPid(kLabel);
  ASSERT_TRUE(pid);
  host->send(":helper-pid\n:quit\n");
  EXPECT_EQ(host->finish(), 0);
  EXPECT_NE(host->output().find("helper pid " + std::to_string(*pid) + " (from another shell, as root, kill -KILL " +
                                std::to_string(*pid)),
            std::string::npos)
      << host->output();
}

// --- an older build is replaced by the one the application carries ---

TEST_F(SystemTest, OlderBuildIsReplaced) {
  // As an earlier version of the application would have left it.
  createHelperFolders();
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
  const fs::path service = "/usr/share/dbus-1/system-services/com.veltrano.app.Blessing.service";
  const fs::path aside = kScratch / "Blessing.service";
  fs::rename(service, aside);
  bus_.reload();
  killOwner(bus_, "com.veltrano.app.Blessing");  // still running from an earlier case
  std::string output = runHost("get_tunnel_version\n:wait\n:quit\n", {}, 1);
  fs::rename(aside, service);
  bus_.reload();
  EXPECT_TRUE(saysWhyAfter(output,
                           "Helper installation error. Error while installing the Helper: The helper could not be "
                           "installed: ",
                           "the blessing service com.veltrano.app.Blessing is not installed on this system (no "
                           "activation file for it in /usr/share/dbus-1/system-services): reinstall Veltrano "
                           "as root with scripts/install-system"))
      << output;
  expectNothingPlaced();
}

// --- without polkit's action (uninstalled) or without a bus, the host says so ---

TEST_F(SystemTest, UninstalledActionIsReported) {
  const fs::path actions = "/usr/share/polkit-1/actions/com.veltrano.app.helper.policy";
  const fs::path aside = actions.string() + ".aside";  // polkitd reads only *.policy
  fs::rename(actions, aside);
  auto known = [] {
    // NOLINTNEXTLINE(cert-env33-c,concurrency-mt-unsafe): a fixed command; no thread here handles signals
    return std::system("pkaction --action-id com.veltrano.app.helper.bless >/dev/null 2>&1") == 0;
  };
  for (int i = 0; i < 200 && known(); ++i) std::this_thread::sleep_for(25ms);
  std::string output = runHost("get_tunnel_version\n:wait\n:quit\n", {}, 1);
  fs::rename(aside, actions);
  for (int i = 0; i < 200 && !known(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(saysWhyAfter(output, kRefusal,
                           "Veltrano is not installed on this system (" + actions.string() +
                               " is missing, so polkit does not know com.veltrano.app.helper.bless): install it as "
                               "root with scripts/install-system"))
      << output;
  expectNothingPlaced();
}

TEST_F(SystemTest, UnreachableBusIsReported) {
  const std::string address = "unix:path=" + (kScratch / "no-bus").string();
  std::string output = runHost("get_tunnel_version\n:wait\n:quit\n", {"DBUS_SYSTEM_BUS_ADDRESS=" + address}, 1);
  // Not installed: polkit cannot be asked.
  EXPECT_TRUE(saysWhyAfter(output, kRefusal,
                           "the system bus cannot be reached at " + address +
                               " (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket): "))
      << output;
  // Installed: the helper cannot be reached.
  ASSERT_NE(runHost("get_tunnel_version\n:wait\n:quit\n").find(kCoreVersionAnswer), std::string::npos);
  auto host = startHost({"DBUS_SYSTEM_BUS_ADDRESS=" + address});
  host->send("get_tunnel_version\n:wait\n:quit\n");
  host->finish();
  EXPECT_TRUE(saysWhyAfter(host->output(), "Unable to connect to Helper although it is installed",
                           "the bus cannot be reached at " + address + " ("))
      << host->output();
}

// --- the Debian package: installed, used by two users, removed and purged ---

struct Run {
  int status;
  std::string output;
};

// A command as root, through bash: its exit status and its output, standard error included.
Run runAsRoot(const std::string& command) {
  Process process(0, {"/bin/bash", "-c", command + " 2>&1"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  int status = process.finish(180s);
  return {status, process.output()};
}

const std::string kPackageFile = VELTRANO_PACKAGE_FILE;
const fs::path kRecord = platform::machine::kSystemCreatedFoldersRecord;
// What the package holds, with the mode of each file.
const std::vector<std::pair<fs::path, mode_t>> kPackaged = {
    {kApp / "Contents/MacOS/Veltrano", 0755},
    {kApp / "Contents/Library/LaunchServices" / kLabel, 0755},
    {kApp / "Contents/Frameworks/core.dylib", 0644},
    {kApp / "Contents/Info.plist", 0644},
    {"/usr/libexec/veltrano/veltrano-blessing", 0755},
    {"/usr/share/dbus-1/system-services/com.veltrano.app.Blessing.service", 0644},
    {"/usr/share/dbus-1/system.d/com.veltrano.app.Blessing.conf", 0644},
    {"/usr/share/polkit-1/actions/com.veltrano.app.helper.policy", 0644},
    {"/usr/lib/systemd/system/veltrano-blessing.service", 0644},
    {"/usr/lib/systemd/system/veltrano-helper.service", 0644},
    {"/usr/bin/veltrano", 0755},
    {"/usr/share/man/man1/veltrano.1.gz", 0644},
    {"/usr/share/doc/veltrano/copyright", 0644}};

// dpkg's word on the package: "ii" installed, "rc" removed with its configuration, "" unknown.
std::string packageState() {
  auto query = runAsRoot("dpkg-query -W -f='${db:Status-Abbrev}' veltrano");
  if (query.status != 0) return "";
  auto state = query.output.substr(0, 2);
  return state == "un" || state == "pn" ? "" : state;
}

// The lines of tests/system/listing now, or of a listing kept in `file`.
std::set<std::string> listingLines(const std::string& file = "") {
  std::string text = file.empty() ? runAsRoot(VELTRANO_SOURCE_DIR "/tests/system/listing").output : readFile(file);
  std::set<std::string> entries;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) entries.insert(line);
  return entries;
}

struct stat lstatOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

void makeFile(const fs::path& file, uid_t owner, mode_t mode, const std::string& text) {
  std::ofstream(file) << text;
  EXPECT_EQ(::chown(file.c_str(), owner, owner == 0 ? 0 : kNoGroup), 0);
  EXPECT_EQ(::chmod(file.c_str(), mode), 0);
}

// --- a refused installation leaves no folder behind ---

// What the blessing service answers `nobody`, who asks it straight to install the application's
// own helper: empty when it installed.
std::string blessedForNobody() {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    platform::security::SystemHelperBlessing blessing(platform::machine::systemBusAddress());
    std::string why;
    blessing.bless(kApp / "Contents/Library/LaunchServices" / kLabel, kLabel, why);
    [[maybe_unused]] ssize_t written = ::write(pipeFds[1], why.data(), why.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string why;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) why.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  return why;
}

TEST_F(SystemTest, RefusedInstallationLeavesNoFolderBehind) {
  // As on a system where nothing was installed yet: the folders the service created, and its
  // record of them, gone.
  killOwner(bus_, "com.veltrano.app.Blessing");
  {
    std::ifstream record(kRecord);
    std::vector<std::string> folders;
    for (std::string line; std::getline(record, line);) folders.push_back(line);
    std::sort(folders.rbegin(), folders.rend());
    std::error_code ec;
    for (const auto& folder : folders) fs::remove(folder, ec);
  }
  fs::remove(kRecord);
  const auto before = listingLines();
  setVerdict(Verdict::No);
  EXPECT_NE(blessedForNobody().find("not authorized"), std::string::npos);
  // The service ends (by itself after an idle minute; here at once), and where systemd runs it,
  // what was prepared for it goes with it.
  if (fs::is_directory("/run/systemd/system")) {
    EXPECT_EQ(Process(0, {"/bin/systemctl", "stop", "veltrano-blessing.service"}, {}).finish(), 0);
  } else {
    killOwner(bus_, "com.veltrano.app.Blessing");
  }
  const auto after = listingLines();
  for (const auto& entry : after) EXPECT_TRUE(before.count(entry)) << "left behind: " << entry;
  for (const auto& entry : before) EXPECT_TRUE(after.count(entry)) << "removed or changed: " << entry;
  expectNothingPlaced();
  setVerdict(Verdict::Yes);
  createHelperFolders();  // as the cases after this one expect them
}

class PackageTest : public SystemTest {
 protected:
  void TearDown() override {
    // The cases after this one run with the package installed, as the namespace began.
    killOwner(bus_, "com.veltrano.app.Blessing");
    if (packageState() != "ii") {
      auto installed = runAsRoot("dpkg -i " + kPackageFile);
      EXPECT_EQ(installed.status, 0) << installed.output;
    }
    bus_.reload();
  }

  // The helper installed by a host of `user`'s, and a call served.
  void serve(uid_t user) {
    std::string output = runHost("get_tunnel_version\n:wait\n:quit\n", {}, 0, user);
    ASSERT_NE(output.find(kCoreVersionAnswer), std::string::npos) << output;
  }
};

TEST_F(PackageTest, ServesTwoUsersThenRemovalStopsItAndPurgeLeavesTheFoldersAsBefore) {
  ASSERT_EQ(packageState(), "ii");
  for (const auto& [file, mode] : kPackaged) {
    auto info = lstatOf(file);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << file;
    EXPECT_EQ(info.st_uid, 0u) << file;
    EXPECT_EQ(info.st_mode & 07777, mode) << file;
  }
  setVerdict(Verdict::Yes, {{kNobody, Verdict::Yes}, {kStranger, Verdict::Yes}});
  serve(kNobody);
  killOwner(bus_);
  fs::remove(kHelper);  // the second user's host installs it again
  serve(kStranger);
  for (uid_t user : {kNobody, kStranger}) {
    EXPECT_NE(callHelperAs(user, "getVersionWithCompletion").find("1.4.0"), std::string::npos) << "uid " << user;
  }
  // The folders the blessing service created are on its record (this system has no
  // /usr/local/libexec of its own).
  EXPECT_NE(readFile(kRecord).find(kHelper.parent_path().string() + "\n"), std::string::npos) << readFile(kRecord);
  ASSERT_TRUE(bus_.ownerPid(kLabel));
  ASSERT_TRUE(bus_.ownerPid("com.veltrano.app.Blessing")) << "the blessing service idles a minute before it leaves";

  auto removed = runAsRoot("dpkg -r veltrano");
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(packageState(), "rc") << removed.output;
  EXPECT_FALSE(bus_.ownerPid(kLabel)) << "the helper still runs: " << removed.output;
  EXPECT_FALSE(bus_.ownerPid("com.veltrano.app.Blessing")) << "the blessing service still runs: " << removed.output;
  for (const auto& [file, mode] : kPackaged) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
  // Removal takes what starts the helper (its activation file and program); purge the rest.
  EXPECT_FALSE(fs::exists(kHelper));
  EXPECT_FALSE(fs::exists(kHelperService));
  EXPECT_TRUE(fs::exists(kHelperPolicy));

  auto purged = runAsRoot("dpkg -P veltrano");
  ASSERT_EQ(purged.status, 0) << purged.output;
  EXPECT_EQ(packageState(), "") << purged.output;
  const auto before = listingLines(std::getenv("VELTRANO_TEST_LISTING_BEFORE"));  // NOLINT(concurrency-mt-unsafe)
  ASSERT_FALSE(before.empty()) << "in-namespace lists the folders before it installs";
  const auto after = listingLines();
  for (const auto& entry : after) EXPECT_TRUE(before.count(entry)) << "left behind: " << entry;
  for (const auto& entry : before) EXPECT_TRUE(after.count(entry)) << "removed or changed: " << entry;
}

// The processes of root's that run one of the package's root programs, from its file or from the
// file it had before that was removed.
std::vector<std::string> rootProgramsRunning() {
  std::vector<std::string> found;
  const std::vector<std::string> programs = {kHelper.string(), "/usr/libexec/veltrano/veltrano-blessing"};
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
    struct stat info {};
    if (ec || ::stat(entry.path().c_str(), &info) != 0 || info.st_uid != 0) continue;
    for (const auto& program : programs) {
      if (exe == program || exe == program + " (deleted)") found.push_back(pid + " " += exe);
    }
  }
  return found;
}

// Calls to both services by `nobody`, as any user may make them, until it goes: each call made
// while a service cannot be reached would start it.
class KeepsCalling {
 public:
  KeepsCalling()
      : calls_(kNobody,
               {"/bin/sh", "-c",
                "while :; do dbus-send --system --print-reply --dest=com.veltrano.app.helper /com/veltrano/app/helper "
                "org.freedesktop.DBus.Peer.Ping; dbus-send --system --print-reply --dest=com.veltrano.app.Blessing "
                "/com/veltrano/app/Blessing com.veltrano.app.Blessing.Bless string:x; done >/dev/null 2>&1"},
               {"PATH=/usr/bin:/bin"}) {}

 private:
  Process calls_;
};

// A root helper not (yet) on the bus, as one that an activation started just now: it waits for a
// bus that never answers (and gives up after sd-bus's 25 s).
class HelperNotOnTheBus {
 public:
  HelperNotOnTheBus() {
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (kScratch / "silent-bus").c_str());
    EXPECT_EQ(::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listening_, 4), 0);
    helper_ = std::make_unique<Process>(0, std::vector<std::string>{kHelper.string(), "--authorize-with-polkit"},
                                        std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" +
                                                                 (kScratch / "silent-bus").string()});
  }
  ~HelperNotOnTheBus() {
    helper_.reset();
    ::close(listening_);
  }
  HelperNotOnTheBus(const HelperNotOnTheBus&) = delete;
  HelperNotOnTheBus& operator=(const HelperNotOnTheBus&) = delete;

 private:
  int listening_ = -1;
  std::unique_ptr<Process> helper_;
};

// Waits (bounded) until `done` holds.
bool becomes(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST_F(PackageTest, RemovalAndPurgeEndEveryRootProgramAndNothingStartsThemAgain) {
  serve(kNobody);
  ASSERT_TRUE(bus_.ownerPid(kLabel));
  HelperNotOnTheBus starting;
  ASSERT_TRUE(becomes([] { return rootProgramsRunning().size() >= 2; })) << "the helper on the bus and the one not";
  KeepsCalling calls;
  std::this_thread::sleep_for(200ms);

  auto removed = runAsRoot("dpkg -r veltrano");
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(rootProgramsRunning(), std::vector<std::string>{}) << removed.output;
  // Calls go on: they start nothing any more.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(rootProgramsRunning(), std::vector<std::string>{}) << removed.output;
  EXPECT_NE(callHelper(kNobody, "getVersionWithCompletion", /*prove=*/false).text.find("ServiceUnknown"), std::string::npos);

  // A helper still running from its removed file, on the bus, as one that an activation started
  // while the package went would be: purge ends it, as removal would have.
  // (Where systemd ran the blessing service, the folder went with it, once empty.)
  const bool madeFolder = fs::create_directories(kHelper.parent_path());
  fs::copy_file(VELTRANO_BUILD_DIR "/Veltrano.app/Contents/Library/LaunchServices/com.veltrano.app.helper", kHelper);
  Process leftover(0, {kHelper.string(), "--authorize-with-polkit"},
                   {"DBUS_SYSTEM_BUS_ADDRESS=" + platform::machine::systemBusAddress()});
  ASSERT_TRUE(becomes([this] { return bus_.ownerPid(kLabel).has_value(); }));
  fs::remove(kHelper);
  auto purged = runAsRoot("dpkg -P veltrano");
  ASSERT_EQ(purged.status, 0) << purged.output;
  EXPECT_EQ(rootProgramsRunning(), std::vector<std::string>{}) << purged.output;
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(rootProgramsRunning(), std::vector<std::string>{}) << purged.output;
  std::error_code ec;
  if (madeFolder) fs::remove(kHelper.parent_path(), ec);
}

TEST_F(PackageTest, OpenHostIsToldVeltranoWasRemoved) {
  auto host = startHost();
  host->send("get_tunnel_version\n:wait\n");
  ASSERT_TRUE(host->waitFor(kCoreVersionAnswer, 30s)) << host->output();
  for (const std::string command : {"dpkg -r veltrano", "dpkg -P veltrano"}) {
    SCOPED_TRACE(command);
    auto run = runAsRoot(command);
    ASSERT_EQ(run.status, 0) << run.output;
    const size_t from = host->output().size();
    host->send("on tlsMode=1\n:wait\nget_tunnel_version\n:wait\nprint message=asked-after-" + command.substr(5, 2) + "\n");
    ASSERT_TRUE(host->waitFor("asked-after-" + command.substr(5, 2), 30s)) << host->output();
    const std::string said = host->output().substr(from);
    for (const char* answer : {"[on] error ", "[get_tunnel_version] error "}) {
      EXPECT_TRUE(saysWhyAfter(said, answer, "Veltrano was removed from this system")) << said;
    }
    for (const char* other : {"[on] null", "journalctl", "Rejected send message", "not installed on this system"}) {
      EXPECT_EQ(said.find(other), std::string::npos) << said;
    }
  }
  host->send(":quit\n");
  host->finish();
}

// What purge takes of what the blessing service placed, and what it leaves to others.
struct PurgeCase {
  const char* name;
  std::function<void()> arrange;  // after the helper was installed
  std::vector<fs::path> gone;
  std::vector<fs::path> kept;
  std::function<void()> restore = [] {};
};

void PrintTo(const PurgeCase& c, std::ostream* os) { *os << c.name; }

class PurgeTest : public PackageTest, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(PurgeTest, TakesWhatTheBlessingServicePlacedAndNothingElse) {
  const auto& c = GetParam();
  serve(kNobody);
  c.arrange();
  auto purged = runAsRoot("dpkg -P veltrano");
  struct Restore {
    const std::function<void()>& undo;
    ~Restore() { undo(); }
  } restore{c.restore};  // once checked
  ASSERT_EQ(purged.status, 0) << purged.output;
  for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path << ": " << purged.output;
  for (const auto& path : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path << ": " << purged.output;
}

const fs::path kOthersService = "/usr/local/share/dbus-1/system-services/org.example.Other.service";
// An empty folder of someone else's, in a folder that root alone can change.
const fs::path kOthersEmptyFolder = "/usr/local/share/org.example.empty";

INSTANTIATE_TEST_SUITE_P(
    System, PurgeTest,
    ::testing::Values(
        PurgeCase{"what_it_placed_and_the_folders_it_created",
                  [] {},
                  {kHelper, kHelperService, kHelperPolicy, kRecord, kHelper.parent_path(), kHelperService.parent_path()},
                  {"/etc/dbus-1/system.d", "/usr/local/share"}},
        PurgeCase{"what_a_killed_writer_left",
                  [] {
                    std::ofstream(kHelper.string() + ".blessing-999") << "a part of a helper";
                    std::ofstream(kHelperService.string() + ".new-998-3") << "a part of a service";
                  },
                  {kHelper.string() + ".blessing-999", kHelperService.string() + ".new-998-3", kHelper.parent_path()},
                  {}},
        PurgeCase{"anothers_file_in_a_folder_it_created",
                  [] { makeFile(kOthersService, 0, 0644, "[D-BUS Service]\nName=org.example.Other\nExec=/bin/true\n"); },
                  {kHelperService, kHelper.parent_path()},
                  {kOthersService},
                  [] { fs::remove(kOthersService); }},
        // A record that others could write names what they like: purge takes no folder from it.
        PurgeCase{"a_record_that_others_can_change",
                  [] {
                    fs::create_directory(kOthersEmptyFolder);
                    std::ofstream(kRecord, std::ios::app) << kOthersEmptyFolder.string() << "\n";
                    EXPECT_EQ(::chmod(kRecord.c_str(), 0666), 0);
                  },
                  {kHelper, kHelperService, kHelperPolicy},
                  {kOthersEmptyFolder, kHelper.parent_path(), kRecord},
                  [] {
                    std::error_code ec;
                    fs::remove(kOthersEmptyFolder, ec);
                    fs::permissions(kRecord, fs::perms(0644), ec);  // the next purge takes what it names
                  }},
        PurgeCase{"a_folder_on_the_way_that_a_user_can_change",
                  [] { EXPECT_EQ(::chown("/usr/local/share/dbus-1", kNobody, kNoGroup), 0); },
                  {kHelper, kHelperPolicy},
                  {kHelperService},
                  [] {
                    EXPECT_EQ(::chown("/usr/local/share/dbus-1", 0, 0), 0);
                    std::error_code ec;
                    fs::remove_all("/usr/local/share/dbus-1", ec);
                  }},
        PurgeCase{"a_folder_on_the_way_that_others_but_not_its_group_may_write",
                  [] { fs::permissions("/usr/local/share/dbus-1", fs::perms(0757)); },
                  {kHelper, kHelperPolicy},
                  {kHelperService},
                  [] {
                    std::error_code ec;
                    fs::permissions("/usr/local/share/dbus-1", fs::perms(0755), ec);
                    fs::remove_all("/usr/local/share/dbus-1", ec);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- scripts/install-system: builds the package and installs it, or purges it ---

class InstallSystemTest : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    auto purged = runAsRoot("dpkg -P veltrano");
    ASSERT_EQ(purged.status, 0) << purged.output;
  }
};

Run installSystem(const std::string& arguments) {
  return runAsRoot(VELTRANO_SOURCE_DIR "/scripts/install-system " + arguments);
}

TEST_F(InstallSystemTest, InstallsThePackageAndUninstallPurgesItWithTheServicesStopped) {
  auto installed = installSystem("--build-dir " + fs::path(kPackageFile).parent_path().string());
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_NE(installed.output.find("Setting up veltrano"), std::string::npos) << installed.output;
  EXPECT_EQ(packageState(), "ii");
  ASSERT_FALSE(bus_.ownerPid(kLabel));
  auto removed = installSystem("--uninstall");
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(packageState(), "") << removed.output;
  auto again = installSystem("--uninstall");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("Veltrano is not installed on this system: nothing to remove."), std::string::npos)
      << again.output;
}

// An installation from before the package (its units in /usr/local/lib/systemd/system, which
// systemd reads before the package's) would go on running its own blessing service: it is named,
// and nothing is installed over it.
TEST_F(InstallSystemTest, RefusesToInstallOverTheInstallationFromBeforeThePackage) {
  const fs::path formerUnit = "/usr/local/lib/systemd/system/veltrano-blessing.service";
  const fs::path topCreated = fs::exists("/usr/local/lib/systemd") ? formerUnit.parent_path() : "/usr/local/lib/systemd";
  const bool created = !fs::exists(formerUnit.parent_path());
  fs::create_directories(formerUnit.parent_path());
  makeFile(formerUnit, 0, 0644, "[Service]\nExecStart=/usr/local/libexec/veltrano/veltrano-blessing\n");
  auto installed = installSystem("--build-dir " + fs::path(kPackageFile).parent_path().string());
  std::error_code ec;
  fs::remove(formerUnit, ec);
  if (created) fs::remove_all(topCreated, ec);
  EXPECT_EQ(installed.status, 1) << installed.output;
  EXPECT_NE(installed.output.find("an installation of Veltrano from before its package is on this system:\n  " +
                                  formerUnit.string() + "\n"),
            std::string::npos)
      << installed.output;
  EXPECT_EQ(packageState(), "") << installed.output;
}

struct CommandCase {
  const char* name;
  const char* arguments;
  int status;
  const char* says;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class InstallCommandTest : public InstallSystemTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(InstallCommandTest, AnswersItsOptions) {
  const auto& c = GetParam();
  auto run = installSystem(c.arguments);
  EXPECT_EQ(run.status, c.status) << run.output;
  EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("unbound variable"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("sudo"), std::string::npos) << run.output;
  EXPECT_EQ(packageState(), "");
}

INSTANTIATE_TEST_SUITE_P(
    System, InstallCommandTest,
    ::testing::Values(CommandCase{"help", "--help", 0, "--uninstall       remove every file"},
                      CommandCase{"build_dir_without_a_folder", "--build-dir", 2, "--build-dir needs a folder"},
                      CommandCase{"build_dir_without_a_package", "--build-dir /usr/local/veltrano-test", 1,
                                  "No package in /usr/local/veltrano-test: build it with cmake --build"},
                      CommandCase{"unknown_option", "--everything", 2, "unknown option '--everything'"},
                      CommandCase{"uninstall_with_nothing_installed", "--uninstall", 0,
                                  "Veltrano is not installed on this system: nothing to remove."}),
    [](const auto& info) { return std::string(info.param.name); });

// scripts/run --system answers its options as scripts/run does, before it starts anything.
class RunSystemCommandTest : public SystemTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(RunSystemCommandTest, AnswersItsOptions) {
  const auto& c = GetParam();
  Process run(0, {"/bin/bash", VELTRANO_SOURCE_DIR "/scripts/run", "--system", c.arguments}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(run.finish(20s), c.status) << run.output();
  EXPECT_NE(run.output().find(c.says), std::string::npos) << run.output();
  EXPECT_EQ(run.output().find("Veltrano console"), std::string::npos) << run.output();
}

INSTANTIATE_TEST_SUITE_P(
    System, RunSystemCommandTest,
    ::testing::Values(CommandCase{"help", "--help", 0, "Usage: scripts/run-system"},
                      CommandCase{"unknown_option", "--bogus", 2, "unknown option '--bogus'\nUsage:"},
                      CommandCase{"unexpected_argument", "now", 2, "unexpected argument 'now'\nUsage:"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
