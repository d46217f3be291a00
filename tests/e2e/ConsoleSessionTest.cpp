// A scripted console session: the real application executable on a private machine, driven
// through standard input, checked as a transcript.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "tests/e2e/PrivateMachine.h"

namespace {

// Drops the " (N ms)" that answers end with: the times vary from run to run.
void stripTiming(std::string& line) {
  const std::string suffix = " ms)";
  if (line.size() < suffix.size() || line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) return;
  size_t open = line.rfind(" (");
  if (open == std::string::npos) return;
  for (size_t i = open + 2; i < line.size() - suffix.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return;
  }
  line.erase(open);
}

class ApplicationProcess {
 public:
  // `authorization` is VELTRANO_AUTHORIZATION, or null to leave it unset. The process has no
  // terminal; its standard error joins the transcript.
  // `beforeExec`, when given, runs in the child just before the application starts.
  ApplicationProcess(const PrivateMachine& machine, const char* authorization,
                     const std::string& bundle = pathToBundle(), const std::vector<std::string>& arguments = {},
                     const std::function<void()>& beforeExec = {}) {
    std::string executable = bundle + "/Contents/MacOS/Veltrano";
    std::vector<char*> argv{executable.data()};
    std::vector<std::string> given = arguments;
    for (auto& argument : given) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::setsid();
      ::close(in[1]);
      ::close(out[0]);
      // NOLINTBEGIN(concurrency-mt-unsafe): the forked child runs no other thread
      ::setenv("VELTRANO_MACHINE_ROOT", machine.root().c_str(), 1);
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", machine.busAddress().c_str(), 1);
      ::unsetenv("VELTRANO_AUTHORIZATION");
      if (authorization != nullptr) ::setenv("VELTRANO_AUTHORIZATION", authorization, 1);
      // NOLINTEND(concurrency-mt-unsafe)
      // The console without a display: no window, whatever the tests run under.
      for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(display);  // NOLINT(concurrency-mt-unsafe)
      if (beforeExec) beforeExec();
      ::execv(executable.c_str(), argv.data());
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~ApplicationProcess() {
    if (input_ >= 0) ::close(input_);
    ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The end of the input, as at the end of a piped script.
  void endInput() {
    ::close(input_);
    input_ = -1;
  }
  void type(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads lines until one matches `last` (or the output ends, or the limit passes).
  bool readUntil(const std::string& last, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        stripTiming(line);
        transcript.push_back(line);
        if (line == last) return true;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{output_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[512];
      ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Everything written from now until the output ends, as it came (or nothing when the limit
  // passes first).
  std::optional<std::string> readToTheEnd(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string all = std::exchange(buffer_, {});
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{output_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[512];
      ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return all;
      all.append(chunk, static_cast<size_t>(n));
    }
  }
  int exitStatus() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> transcript;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

TEST(ConsoleSession, InstallCommandsInterruptionAndQuit) {
  PrivateMachine machine;
  ApplicationProcess app(machine, "allow");

  app.type("print message=\"hello there\"");
  app.type("set_token app=a uid=u token=SECRET-42 device=d version=1");
  app.type(":wait");
  app.type("set_token \"token\"=SECRET-42 app=a");  // a clumsy key: refused, and still masked
  app.type("access");
  app.type(":wait");
  // Answers print when they come (one given at once, before the next line); :wait after each
  // helper command keeps the transcript in one order.
  for (const char* line : {"set_hive ip=10.0.0.1 port=443 hive=eu-1", "on tlsMode=1", "set_rules rules=int:7"}) {
    app.type(line);
    app.type(":wait");
  }
  ASSERT_TRUE(app.readUntil("[set_rules] null"));

  // The helper dies; the host relaunches it and replays what the console set.
  auto helper = machine.helperPid();
  ASSERT_TRUE(helper);
  ::kill(*helper, SIGKILL);
  auto relaunched = machine.waitForOtherHelper(*helper, "on", 10s);
  ASSERT_TRUE(relaunched);
  EXPECT_EQ(machine.coreRecords().back().fields.at("tlsMode"), "1") << "the tunnel is on again, as it was";

  for (const char* line : {"get_tunnel_version", "get_status"}) {
    app.type(line);
    app.type(":wait");
  }
  app.type(":quit");
  const std::string closing = "veltrano: exit status 2: 2 line(s) rejected or not taken as typed";
  ASSERT_TRUE(app.readUntil(closing));
  EXPECT_EQ(app.exitStatus(), 2);

  EXPECT_EQ(app.transcript, (std::vector<std::string>{
                                "> print message=\"hello there\"",
                                "hello there",
                                "[print] null",
                                "> set_token app=a uid=u token=******** device=d version=1",
                                "[set_token] null",
                                "> set_token \"token\"=******** app=a",
                                "a key is a plain word: write token=\"...\", quoting the value only",
                                "> access",
                                "[access] null",
                                "> set_hive ip=10.0.0.1 port=443 hive=eu-1",
                                "[set_hive] null",
                                "> on tlsMode=1",
                                "[on] null",
                                "> set_rules rules=int:7",  // ill-typed: skipped, answered at once
                                "[set_rules] null",
                                // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line, split for width
                                "  hint: set_rules was skipped by the host: rules is not text (a value that is neither "
                                "text nor null drops all of a call's keys)",
                                "> get_tunnel_version",
                                "[get_tunnel_version] \"veltrano-core 2.7.1\"",
                                "> get_status",
                                "[get_status] not implemented",
                                "> :quit",
                                closing,
                            }));
  for (const auto& line : app.transcript) EXPECT_EQ(line.find("SECRET-42"), std::string::npos) << line;
  EXPECT_FALSE(machine.anyTraceContains("SECRET-42"));
}

// How a scripted session ends when the installation is refused or the setting is wrong: the
// reason is told, and the exit status says that calls failed.
TEST(ConsoleSession, RefusalsSayWhyAndTheExitStatusCounts) {
  struct Case {
    const char* authorization;
    std::vector<std::string> lines;
    std::vector<std::string> transcript;
    int status;
  };
  const std::string refused =
      "[off] error xpc_connection_error: Helper installation error. Unable to get a valid loading authorization "
      "reference to load Helper daemon";
  const Case cases[] = {
      {"deny",
       {"off", ":wait", "get_status\r", ":quit"},
       {"> off", refused, "  why: refused by VELTRANO_AUTHORIZATION=deny", "> get_status",
        "[get_status] not implemented", "> :quit", "veltrano: exit status 1: 1 call(s) answered with an error"},
       1},
      {nullptr,
       {"off", ":wait", ":quit"},
       {"> off", refused,
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line of the transcript, split for width
        "  why: nobody could be asked (no terminal, and VELTRANO_AUTHORIZATION is not set); to allow the "
        "installation, run with VELTRANO_AUTHORIZATION=allow",
        "> :quit", "veltrano: exit status 1: 1 call(s) answered with an error"},
       1},
      {"cancel",
       {"get_status", ":quit"},
       {"> get_status", "[get_status] not implemented", "> :quit"},
       0},
      {"yes", {"off", ":quit"}, {"error: VELTRANO_AUTHORIZATION is \"yes\"; it must be allow, deny or cancel"}, 2},
  };
  PrivateMachine machine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization ? c.authorization : "(unset)");
    ApplicationProcess app(machine, c.authorization);
    for (const auto& line : c.lines) app.type(line);
    app.readUntil(c.transcript.back());
    EXPECT_EQ(app.exitStatus(), c.status);
    EXPECT_EQ(app.transcript, c.transcript);
  }
}

// A script's exit status tells apart how it went: 0 as written, 1 an error answer, 2 a line
// rejected or not taken as typed, 3 calls left unanswered (the highest that applies), with a
// closing line on standard error that says why.
TEST(ConsoleSession, ExitStatusTellsHowTheScriptWent) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string last;  // the transcript's last line
    int status;
  };
  const Case cases[] = {
      {"as written", {"print message=ok", ":quit"}, "> :quit", 0},
      {"a syntax error", {"print message=\"open", ":quit"},
       "veltrano: exit status 2: 1 line(s) rejected or not taken as typed", 2},
      {"an unknown method", {"get_tunnel_versoin", ":wait", ":quit"},
       "veltrano: exit status 2: 1 line(s) rejected or not taken as typed", 2},
      {"an unknown key", {"on tlsMod=1", ":wait", ":quit"},
       "veltrano: exit status 2: 1 line(s) rejected or not taken as typed", 2},
      {"an ill-typed key", {"on tlsMode=double:1.5", ":wait", ":quit"},
       "veltrano: exit status 2: 1 line(s) rejected or not taken as typed", 2},
      {"a call left unanswered", {"access", ":wait", "get_tunnel_version", ":quit"},
       "veltrano: exit status 3: 1 call(s) left unanswered (get_tunnel_version)", 3},
      {"the end of input with a call unanswered and a rejected line", {"access", ":wait", "nope", "get_tunnel_version"},
       "veltrano: exit status 3: 1 call(s) left unanswered (get_tunnel_version), 1 line(s) rejected or not taken as "
       "typed",
       3},
  };
  PrivateMachine machine;
  machine.setSilent("getTunnelVersion");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplicationProcess app(machine, "allow");
    for (const auto& line : c.lines) app.type(line);
    if (c.lines.back() != ":quit") app.endInput();
    EXPECT_TRUE(app.readUntil(c.last)) << ::testing::PrintToString(app.transcript);
    EXPECT_EQ(app.exitStatus(), c.status);
    if (c.status == 3) {
      EXPECT_NE(std::find(app.transcript.begin(), app.transcript.end(),
                          "quitting with 1 call(s) still unanswered: get_tunnel_version"),
                app.transcript.end());
    }
  }
}

// :status tells the tunnel's state as the kernel shows it: nothing in the tests' namespace; in
// a network namespace of the application's own, the tunnel's device as the core leaves it (made
// and held by the application process itself, its address and alias set with iproute2).
TEST(ConsoleSession, StatusTellsTheTunnelTheKernelShows) {
  PrivateMachine machine;
  {
    ApplicationProcess app(machine, "allow");
    for (const char* line : {":status", ":quit"}) app.type(line);
    ASSERT_TRUE(app.readUntil("> :quit")) << ::testing::PrintToString(app.transcript);
    EXPECT_EQ(app.transcript, (std::vector<std::string>{"> :status", "Not connected", "> :quit"}));
    EXPECT_EQ(app.exitStatus(), 0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace with a tunnel device needs root";
  const auto since = static_cast<long long>(std::time(nullptr));
  auto tunnelInOwnNamespace = [since] {
    if (::unshare(CLONE_NEWNET) != 0) std::_Exit(90);
    // The tun device exists while this descriptor is open: the application holds it.
    int tun = ::open("/dev/net/tun", O_RDWR);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(request.ifr_name, IFNAMSIZ, "veltrano0");
    if (tun < 0 || ::ioctl(tun, TUNSETIFF, &request) != 0) std::_Exit(91);
    const std::string setUp = "ip addr add 198.19.0.2/24 dev veltrano0 && ip link set veltrano0 up && "
                              "ip link set dev veltrano0 alias 'server=198.18.0.1:443 since=" +
                              std::to_string(since) + "'";
    // NOLINTNEXTLINE(cert-env33-c,concurrency-mt-unsafe): the forked child, before exec
    if (std::system(setUp.c_str()) != 0) std::_Exit(92);
  };
  ApplicationProcess app(machine, "allow", pathToBundle(), {}, tunnelInOwnNamespace);
  for (const char* line : {":status", ":quit"}) app.type(line);
  ASSERT_TRUE(app.readUntil("> :quit")) << ::testing::PrintToString(app.transcript);
  std::tm local{};
  const auto at = static_cast<std::time_t>(since);
  localtime_r(&at, &local);
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", local.tm_hour, local.tm_min);
  EXPECT_EQ(app.transcript,
            (std::vector<std::string>{"> :status",
                                      std::string("Connected to 198.18.0.1:443 since ") + clock +
                                          " \u2014 veltrano0 198.19.0.2/24, 0 B in, 0 B out",
                                      "> :quit"}));
  EXPECT_EQ(app.exitStatus(), 0);
}

TEST(ConsoleSession, ClosingAClosedWindowSaysSo) {
  PrivateMachine machine;
  ApplicationProcess app(machine, "allow");
  for (const char* line : {":close", ":close", ":reopen", ":close", ":quit"}) app.type(line);
  ASSERT_TRUE(app.readUntil("> :quit")) << ::testing::PrintToString(app.transcript);
  EXPECT_EQ(app.transcript, (std::vector<std::string>{"> :close", "main window closed", "> :close",
                                                      "the main window is already closed (:reopen brings it back)",
                                                      "> :reopen", "reopen handled: yes", "> :close",
                                                      "main window closed", "> :quit"}));
  EXPECT_EQ(app.exitStatus(), 0);
}

// A start with a link it does not hand on names the link in plain text (its control characters
// and bytes that are not UTF-8 escaped, ShownText.h), starts nothing else, and ends with status 2.
TEST(ConsoleSession, RefusedLinkIsNamedInPlainTextAndTheStartEndsWithStatus2) {
  const std::string refusal = "not a link of this application (a universal link of its domains, path /open): ";
  struct Case {
    const char* name;
    std::vector<std::string> links;
    std::string output;  // everything the start writes
  };
  const Case cases[] = {
      {"terminal controls", {"veltrano://veltrano.app/open?x=\x1b[2J\x1b]0;title\a"},
       refusal + "veltrano://veltrano.app/open?x=\\x1b[2J\\x1b]0;title\\x07\n"},
      {"a forged line", {"veltrano://veltrano.app/open?x=1\nveltrano> fake line"},
       refusal + "veltrano://veltrano.app/open?x=1\\x0aveltrano> fake line\n"},
      {"a C1 control", {"https://veltrano.app/open?x=\xc2\x9b" "2J\xc2\x9d"},
       refusal + "https://veltrano.app/open?x=\\u009b2J\\u009d\n"},
      {"a lone C1 byte", {"https://veltrano.app/open?x=\x9b" "2J"}, refusal + "https://veltrano.app/open?x=\\x9b2J\n"},
      {"not UTF-8", {"https://veltrano.app/open?x=\xff\xfe"}, refusal + "https://veltrano.app/open?x=\\xff\\xfe\n"},
      {"another domain", {"https://example.com/open?invite=7"}, refusal + "https://example.com/open?invite=7\n"},
      {"one link of two", {"https://veltrano.app/open?invite=7", "https://veltrano.app/open?x=\x1b[2J"},
       refusal + "https://veltrano.app/open?x=\\x1b[2J\n"},
  };
  PrivateMachine machine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplicationProcess app(machine, "allow", pathToBundle(), c.links);
    app.endInput();  // a session, had one started, would end here, and say so
    auto output = app.readToTheEnd();
    ASSERT_TRUE(output) << "the start ended";
    EXPECT_EQ(*output, c.output);
    EXPECT_EQ(app.exitStatus(), 2);
  }
}

// What a session shows from outside (a link the system hands over, a message to print, the
// script's own line echoed) reaches its transcript in plain text, each on its own line.
TEST(ConsoleSession, TextFromOutsideReachesTheTranscriptInPlainText) {
  PrivateMachine machine;
  ApplicationProcess app(machine, "allow");
  app.type(":link https://veltrano.app/open?x=\x1b[2J");  // not a URL: refused with the line named
  app.type(":link https://veltrano.app/open?x=\xc2\x9b\x9d\xff");
  app.type("print message=\"a\x1b]0;title\x07\xc2\x85" "b\"");
  app.type(":quit");
  ASSERT_TRUE(app.readUntil("> :quit")) << ::testing::PrintToString(app.transcript);
  EXPECT_EQ(app.transcript, (std::vector<std::string>{
                                "> :link https://veltrano.app/open?x=\\x1b[2J",
                                // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line, split for width
                                "not a URL: https://veltrano.app/open?x=\\x1b[2J (a universal link is absolute, like "
                                "https://veltrano.app/open?invite=7)",
                                "> :link https://veltrano.app/open?x=\\u009b\\x9d\\xff",
                                "deep link: \"https://veltrano.app/open?x=\\u009b\\x9d\\xff\"",
                                "> print message=\"a\\x1b]0;title\\x07\\u0085b\"",
                                "a\\x1b]0;title\\x07\\u0085b",
                                "[print] null",
                                "> :quit",
                            }));
  EXPECT_EQ(app.exitStatus(), 2) << "the line that is not a URL was rejected";
}

// The helper refuses the core library of an application whose folder others may change: the
// answer names the refusal and where its reason is, and the script fails.
TEST(ConsoleSession, HelperRefusalPointsToTheBusLog) {
  PrivateMachine machine;
  // A copy of the application in a folder that anyone may write to.
  std::string pattern = (std::filesystem::temp_directory_path() / "veltrano-open-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path open = pattern;
  ::chmod(open.c_str(), 0777);
  std::filesystem::copy(pathToBundle(), open / "Veltrano.app", std::filesystem::copy_options::recursive);
  {
    ApplicationProcess app(machine, "allow", (open / "Veltrano.app").string());
    for (const char* line : {"access", ":wait", "get_tunnel_version", ":wait", ":quit"}) app.type(line);
    EXPECT_TRUE(app.readUntil("veltrano: exit status 1: 1 call(s) answered with an error"))
        << ::testing::PrintToString(app.transcript);
    EXPECT_EQ(app.exitStatus(), 1);
    const std::string log = (machine.root() / "bus.log").string();
    const std::vector<std::string> expected{
        "  hint: the helper refused the call (E_CORE_PATH); its reason is in " + log,
        "> get_tunnel_version",
        "[get_tunnel_version] null",
        "  hint: the helper gave no version: it could not use the core library; see " + log,
    };
    // As the README shows it.
    const std::string refusal = "[access] error E_CORE_PATH: Failed to lookup '" +
                                (open / "Veltrano.app/Contents/Frameworks/core.dylib").string() + "'";
    auto refused = std::find(app.transcript.begin(), app.transcript.end(), refusal);
    ASSERT_NE(refused, app.transcript.end()) << ::testing::PrintToString(app.transcript);
    EXPECT_EQ(std::vector<std::string>(refused + 1, refused + 1 + std::min<std::ptrdiff_t>(4, app.transcript.end() - refused - 1)),
              expected);
    // The helper's words reach the log through the bus's relay: a moment later, at most.
    bool found = false;
    for (int i = 0; i < 100 && !found; ++i) {
      std::ifstream file(log);
      std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      found = text.find("refusing core library") != std::string::npos;
      if (!found) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(found) << "the reason is where the hint says";
  }
  std::error_code ignored;
  std::filesystem::remove_all(open, ignored);
}

}  // namespace
