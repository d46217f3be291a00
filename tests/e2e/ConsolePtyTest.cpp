// The console on a terminal: the real application executable on a private machine, run on a
// pseudo-terminal as a person's shell would run it. Checks what the person sees byte by byte
// and the terminal's settings after the application is gone.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/PrivateMachine.h"

namespace {
using namespace std::chrono_literals;

constexpr const char* kPrompt = "veltrano> ";

bool lineEditing(const termios& t) { return (t.c_lflag & ICANON) == 0 && (t.c_lflag & ECHO) == 0; }
bool cooked(const termios& t) { return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0; }

class TerminalSession {
 public:
  // `authorization` is VELTRANO_AUTHORIZATION, or null to leave it unset. The locale variables
  // are unset, as on a machine without a configured locale.
  TerminalSession(const PrivateMachine& machine, const char* authorization, const std::vector<std::string>& links = {}) {
    std::string executable = pathToBundle() + "/Contents/MacOS/Veltrano";
    std::vector<std::string> given = links;
    std::vector<char*> argv{executable.data()};
    for (auto& link : given) argv.push_back(link.data());
    argv.push_back(nullptr);
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 200;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      // NOLINTBEGIN(concurrency-mt-unsafe): the forked child runs no other thread
      ::setenv("VELTRANO_MACHINE_ROOT", machine.root().c_str(), 1);
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", machine.busAddress().c_str(), 1);
      ::setenv("TERM", "xterm", 1);
      for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE", "VELTRANO_AUTHORIZATION"}) ::unsetenv(name);
      if (authorization != nullptr) ::setenv("VELTRANO_AUTHORIZATION", authorization, 1);
      // NOLINTEND(concurrency-mt-unsafe)
      // The console without a display: no window, whatever the tests run under.
      for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(display);  // NOLINT(concurrency-mt-unsafe)
      ::execv(executable.c_str(), argv.data());
      std::_Exit(127);
    }
  }
  ~TerminalSession() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads until the output after `from` holds `text`; returns where it ends, or npos.
  size_t readUntil(const std::string& text, size_t from = 0, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto found = output.find(text, from);
      if (found != std::string::npos) return found + text.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) return std::string::npos;
    }
  }
  // Waits for the next prompt after `from` and for the editor to hold the terminal. Until it
  // does (at start, and while a line is being handled) the terminal is in its own mode: keys are
  // echoed by the terminal itself, and a Ctrl-C there makes the terminal drop what was typed.
  size_t nextPrompt(size_t from) {
    auto at = readUntil(kPrompt, from);
    return at != std::string::npos && settingsBecome(lineEditing) ? at : std::string::npos;
  }
  size_t firstPrompt() { return nextPrompt(0); }
  termios settings() const {
    termios now{};
    ::tcgetattr(master_, &now);
    return now;
  }
  // Waits (bounded) until the terminal's settings satisfy `wanted`.
  bool settingsBecome(bool (*wanted)(const termios&)) {
    for (int i = 0; i < 100; ++i) {
      if (wanted(settings())) return true;
      readSome(20ms);
    }
    return false;
  }
  void signal(int number) { ::kill(pid_, number); }
  // The window is resized, as a person drags it: the terminal tells the application (SIGWINCH).
  void resize(unsigned short columns) {
    winsize size{};
    size.ws_row = 50;
    size.ws_col = columns;
    ::ioctl(master_, TIOCSWINSZ, &size);
  }
  // Waits until the application is stopped (job control).
  bool stopped(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_ && WIFSTOPPED(status)) return true;
      readSome(20ms);
    }
    return false;
  }
  // Waits for the application's end, reading what it still writes; its status in exitStatus.
  bool ended(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        while (readSome(50ms)) {
        }
        return true;
      }
      readSome(50ms);
    }
    return false;
  }

  std::string output;
  int exitStatus = -1;

 private:
  bool readSome(std::chrono::milliseconds limit) {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(master_, chunk, sizeof chunk);
    if (n <= 0) return false;
    output.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
};

TEST(ConsoleTerminal, SettingsComeBackOnEveryWayOut) {
  PrivateMachine machine;
  struct Way {
    const char* name;
    const char* keys;
    int signal;
  };
  const Way ways[] = {
      {":quit", ":quit\r", 0},   {"end of input", "\x04", 0}, {"Ctrl-C", "\x03", 0},
      {"SIGTERM", nullptr, SIGTERM}, {"a crash", nullptr, SIGSEGV}, {"SIGHUP", nullptr, SIGHUP},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    TerminalSession session(machine, "deny");
    ASSERT_NE(session.firstPrompt(), std::string::npos) << "the editor owns the terminal at the prompt:\n"
                                                        << session.output;
    if (way.keys != nullptr) session.type(way.keys);
    if (way.signal != 0) session.signal(way.signal);
    ASSERT_TRUE(session.ended()) << session.output;
    EXPECT_TRUE(cooked(session.settings())) << "canonical mode and echo are back";
    if (std::string(way.name) != "SIGHUP") {
      ASSERT_GE(session.output.size(), 2U);
      EXPECT_EQ(session.output.substr(session.output.size() - 2), "\r\n")
          << "the shell's prompt, or its word about the end (Terminated), gets a line of its own";
    }
  }
}

// A link from outside that is not handed on reaches the terminal in plain text: it clears no
// screen, sets no title, rings no bell and forges no line (a lone 0x9b would be a terminal's
// CSI, as U+009B is); the start ends with status 2 before any session.
TEST(ConsoleTerminal, RefusedLinkWritesNoControlToTheTerminal) {
  const std::string refusal = "not a link of this application (a universal link of its domains, path /open): ";
  struct Case {
    const char* name;
    std::string link;
    std::string shown;
  };
  const Case cases[] = {
      {"screen, title and bell", "veltrano://veltrano.app/open?x=\x1b[2J\x1b]0;title\a",
       "veltrano://veltrano.app/open?x=\\x1b[2J\\x1b]0;title\\x07"},
      {"a forged prompt", "veltrano://veltrano.app/open?x=1\r\nveltrano> fake line",
       "veltrano://veltrano.app/open?x=1\\x0d\\x0aveltrano> fake line"},
      {"C1 controls", "https://veltrano.app/open?x=\xc2\x9b" "2J\xc2\x9d" "0;t\xc2\x9c",
       "https://veltrano.app/open?x=\\u009b2J\\u009d0;t\\u009c"},
      {"lone C1 bytes", "https://veltrano.app/open?x=\x9b" "2J\x9d" "0;t\x9c", "https://veltrano.app/open?x=\\x9b2J\\x9d0;t\\x9c"},
      {"not UTF-8", "https://veltrano.app/open?x=\xff\xfe\xc3", "https://veltrano.app/open?x=\\xff\\xfe\\xc3"},
  };
  PrivateMachine machine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalSession session(machine, "deny", {c.link});
    ASSERT_TRUE(session.ended()) << session.output;
    EXPECT_EQ(session.output, refusal + c.shown + "\r\n");
    EXPECT_EQ(session.exitStatus, 2);
    EXPECT_TRUE(cooked(session.settings())) << "the terminal was left as it was";
  }
}

TEST(ConsoleTerminal, SuspendAndResumeGiveTheTerminalBackAndThenThePrompt) {
  PrivateMachine machine;
  TerminalSession session(machine, "deny");
  auto at = session.firstPrompt();
  ASSERT_NE(at, std::string::npos) << session.output;
  session.type("get_sta");
  ASSERT_NE(session.readUntil("get_sta", at), std::string::npos);
  session.signal(SIGTSTP);  // what Ctrl-Z sends
  ASSERT_TRUE(session.stopped()) << session.output;
  EXPECT_TRUE(cooked(session.settings())) << "the shell gets its terminal back while the console is stopped";
  at = session.output.size();
  session.signal(SIGCONT);  // fg
  ASSERT_NE(session.readUntil(std::string(kPrompt) + "get_sta", at), std::string::npos)
      << "the prompt and the line are drawn again:\n"
      << session.output;
  ASSERT_TRUE(session.settingsBecome(lineEditing)) << "no second echo of what is typed next";
  session.type("tus\r");
  EXPECT_NE(session.readUntil("[get_status] not implemented", at), std::string::npos) << session.output;
}

TEST(ConsoleTerminal, TextBeyondASCIIReachesTheHelper) {
  PrivateMachine machine;
  TerminalSession session(machine, "allow");
  ASSERT_NE(session.firstPrompt(), std::string::npos) << session.output;
  session.type("print message=\"Grüße, 世界 🌍 — ok\"\r");
  // The printed line, whole: it starts its row (after a line break, or after the redrawn prompt
  // was cleared away) and ends without the echoed call's closing quote.
  EXPECT_NE(session.readUntil("Grüße, 世界 🌍 — ok\r\n"), std::string::npos) << session.output;
  session.type("set_hive ip=10.0.0.1 port=443 hive=héllo-🌍\r");
  ASSERT_NE(session.readUntil("[set_hive] null ("), std::string::npos) << session.output;
  ASSERT_TRUE(machine.waitForRecords([](const auto& records) { return !records.empty(); }, 5s));
  EXPECT_EQ(machine.coreRecords().back().fields.at("hive"), "héllo-🌍");
}

TEST(ConsoleTerminal, AnswerArrivingMidLinePrintsAboveThePromptAndTheLineIsRedrawn) {
  PrivateMachine machine;
  machine.setSilent("getTunnelVersion");
  struct Case {
    std::string keys;   // half a line, as typed
    std::string shown;  // the line as it is then
    std::string clear;  // back to the prompt's first row, and cleared below
  };
  const std::string longer = "print message=" + std::string(220, 'w');  // two rows of 200 columns
  const Case cases[] = {
      {"get_statux\x7fs", "get_status", "\r\x1b[J"},  // with a correction
      {longer, longer, "\x1b[1A\r\x1b[J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown.substr(0, 12));
    TerminalSession session(machine, "allow");
    auto at = session.firstPrompt();
    ASSERT_NE(at, std::string::npos) << session.output;
    session.type("get_tunnel_version\r");
    at = session.nextPrompt(at);
    ASSERT_NE(at, std::string::npos) << session.output;
    session.type(c.keys);
    ASSERT_NE(session.readUntil(c.shown.substr(c.shown.size() - 10), at), std::string::npos) << session.output;
    const std::string answer = c.clear + "[get_tunnel_version] null, no reply within 5 s (";
    auto answered = session.readUntil(answer, at, 10s);
    ASSERT_NE(answered, std::string::npos) << "the answer clears the prompt's rows first:\n" << session.output;
    ASSERT_NE(session.readUntil(std::string(kPrompt) + c.shown.substr(0, 20), answered), std::string::npos)
        << "the prompt and the half-typed line come back below:\n"
        << session.output;
    session.type("\r");
    const std::string done = c.shown == longer ? "[print] null" : "[get_status] not implemented";
    EXPECT_NE(session.readUntil(done, answered), std::string::npos) << session.output;
  }
}

TEST(ConsoleTerminal, ResizedWindowRedrawsTheLineFromItsFirstRow) {
  PrivateMachine machine;
  TerminalSession session(machine, "deny");
  auto at = session.firstPrompt();
  ASSERT_NE(at, std::string::npos) << session.output;
  const std::string typed = "print message=" + std::string(60, 'x');  // one row of 200 columns
  session.type(typed);
  at = session.readUntil(typed, at);
  ASSERT_NE(at, std::string::npos) << session.output;
  // At 40 columns the prompt and the line take three rows, the cursor on the third: up two,
  // cleared, and the prompt and the line drawn again at the new width.
  session.resize(40);
  at = session.readUntil("\x1b[2A\r\x1b[J" + std::string(kPrompt), at);
  ASSERT_NE(at, std::string::npos) << session.output;
  session.type("y\r");
  // The printed line, whole: it starts its row, after a line break or after the redrawn prompt
  // was cleared away (the echoed call is broken where its rows wrap).
  const std::string line = std::string(60, 'x') + "y\r\n";
  auto end = session.readUntil(line, at);
  ASSERT_NE(end, std::string::npos) << session.output;
  const char before = session.output[end - line.size() - 1];
  EXPECT_TRUE(before == '\n' || before == 'J') << session.output;
}

TEST(ConsoleTerminal, AuthorizationQuestionHasItsOwnPromptAndIgnoresTypeAhead) {
  PrivateMachine machine;
  TerminalSession session(machine, nullptr);
  ASSERT_NE(session.firstPrompt(), std::string::npos) << session.output;
  // The second line is typed before the question shows: it is not the answer, it runs after.
  session.type("set_hive ip=10.0.0.1 port=443 hive=eu-1\rget_tunnel_version\r");
  auto asked = session.readUntil(
      "to open the VPN tunnel. Allow?\r\n(what you typed before this question is not its answer; it follows after "
      "it)\r\n");
  ASSERT_NE(asked, std::string::npos) << session.output;
  asked = session.readUntil("[y/N]> ", asked);
  ASSERT_NE(asked, std::string::npos) << session.output;
  session.type("perhaps\r");
  asked = session.readUntil("\"perhaps\" is not an answer: type y to allow or n to refuse.", asked);
  ASSERT_NE(asked, std::string::npos) << session.output;
  ASSERT_NE(session.readUntil("[y/N]> ", asked), std::string::npos) << session.output;
  session.type("y\r");
  auto set = session.readUntil("[set_hive] null (", asked);
  EXPECT_NE(set, std::string::npos) << session.output;
  EXPECT_NE(session.readUntil("[get_tunnel_version] \"veltrano-core 2.7.1\"", asked), std::string::npos)
      << session.output;
}

// Each way of answering the administrator question at the terminal: only a yes installs; Enter
// alone refuses; Ctrl-C cancels the question (not the session) and the prompt comes back.
TEST(ConsoleTerminal, AdministratorQuestionAnswers) {
  struct Case {
    const char* name;
    const char* keys;
    const char* answer;  // what the waiting call is answered
    const char* why;     // the line below it; empty for none
    bool installed;
  };
  const std::string refused =
      "[set_hive] error xpc_connection_error: Helper installation error. Unable to get a valid loading "
      "authorization reference to load Helper daemon (";
  const Case cases[] = {
      {"Enter alone", "\r", refused.c_str(), "  why: you answered no to the administrator question", false},
      {"No", "No\r", refused.c_str(), "  why: you answered no to the administrator question", false},
      {"Ctrl-C", "\x03", refused.c_str(), "  why: you cancelled the administrator question (Ctrl-C)", false},
      {"Ctrl-C after typing y", "y\x03", refused.c_str(), "  why: you cancelled the administrator question (Ctrl-C)",
       false},
      {"Yes", "Yes\r", "[set_hive] null (", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateMachine machine;
    TerminalSession session(machine, nullptr);
    auto at = session.firstPrompt();
    ASSERT_NE(at, std::string::npos) << session.output;
    session.type("set_hive ip=10.0.0.1 port=443 hive=eu-1\r");
    at = session.readUntil("[y/N]> ", at);
    ASSERT_NE(at, std::string::npos) << session.output;
    session.type(c.keys);
    at = session.readUntil(c.answer, at);
    ASSERT_NE(at, std::string::npos) << session.output;
    if (*c.why != '\0') {
      EXPECT_NE(session.readUntil(std::string("ms)\r\n") + c.why + "\r\n", at), std::string::npos) << session.output;
    }
    EXPECT_EQ(std::filesystem::exists(machine.installPath()), c.installed);
    // The session goes on.
    session.type("get_status\r");
    EXPECT_NE(session.readUntil("[get_status] not implemented", at), std::string::npos) << session.output;
    session.type(":quit\r");
    EXPECT_TRUE(session.ended()) << session.output;
  }
}

// A call whose 5 s run out while an administrator question that is not its own is or was open
// is a time-out, and says so: a question's time counts only for the call whose handler asks it.
TEST(ConsoleTerminal, TimeOutOfACallThatDidNotAskIsLabelled) {
  struct Case {
    const char* name;
    bool answerFirst;  // the question is answered 3 s after it opened, before the time-out
  };
  for (const Case& c : {Case{"answered before the time-out", true}, Case{"open at the time-out", false}}) {
    SCOPED_TRACE(c.name);
    PrivateMachine machine;
    machine.installOlderHelper();
    machine.setSilent("getTunnelVersion");
    TerminalSession session(machine, nullptr);
    auto at = session.firstPrompt();
    ASSERT_NE(at, std::string::npos) << session.output;
    session.type("get_tunnel_version\r");
    at = session.nextPrompt(at);
    // The version check of the first access finds the older helper and asks to replace it.
    session.type("access\r");
    at = session.readUntil("[y/N]> ", at);
    ASSERT_NE(at, std::string::npos) << session.output;
    if (c.answerFirst) {
      session.readUntil("never printed", at, 3s);
      session.type("n\r");
    }
    EXPECT_NE(session.readUntil("[get_tunnel_version] null, no reply within 5 s (", at, 10s), std::string::npos)
        << session.output;
    if (!c.answerFirst) session.type("n\r");
    session.type("get_status\r");
    EXPECT_NE(session.readUntil("[get_status] not implemented", at), std::string::npos) << session.output;
  }
}

// Ctrl-C at the prompt gives up the line being typed; at an empty prompt it quits as :quit does,
// naming the calls still waiting.
TEST(ConsoleTerminal, CtrlCGivesUpTheLineThenQuits) {
  PrivateMachine machine;
  machine.setSilent("getTunnelVersion");
  TerminalSession session(machine, "allow");
  auto at = session.firstPrompt();
  ASSERT_NE(at, std::string::npos) << session.output;
  session.type("get_tunnel_version\r");
  at = session.nextPrompt(at);
  ASSERT_NE(at, std::string::npos) << session.output;
  session.type("set_token token=SECRET-5 get_sta");
  ASSERT_NE(session.readUntil("get_sta", at), std::string::npos) << session.output;
  session.type("\x03");
  at = session.readUntil("veltrano> set_token token=********^C\r\n", at);
  ASSERT_NE(at, std::string::npos) << "the line stays, masked, marked ^C:\n" << session.output;
  at = session.nextPrompt(at);
  ASSERT_NE(at, std::string::npos) << session.output;
  session.type("\x03");
  EXPECT_NE(session.readUntil("quitting with 1 call(s) still unanswered: get_tunnel_version", at), std::string::npos)
      << session.output;
  EXPECT_TRUE(session.ended()) << session.output;
  // Shown while typed (libedit may draw the line again as keys come); never after the ^C.
  EXPECT_EQ(session.output.find("SECRET-5", session.output.find("^C")), std::string::npos) << session.output;
}

TEST(ConsoleTerminal, EnteredTokenIsShownMaskedAndNotKeptInHistory) {
  PrivateMachine machine;
  // Lines long enough to take two rows of the 200-column terminal: by their characters, or only
  // by their width (each of these characters takes two columns).
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "世";
  for (const std::string& padding : {std::string(150, 'p'), wide}) {
    SCOPED_TRACE(padding.substr(0, 3));
    TerminalSession session(machine, "deny");
    auto at = session.firstPrompt();
    ASSERT_NE(at, std::string::npos) << session.output;
    session.type("set_token app=" + padding + " uid=u token=SECRET-7 device=d version=1\r");
    // The entered line is drawn again, masked, in place: both its rows.
    at = session.readUntil("\x1b[2A\r\x1b[Jveltrano> set_token app=" + padding +
                               " uid=u token=******** device=d version=1\r\n",
                           at);
    ASSERT_NE(at, std::string::npos) << session.output;
    at = session.readUntil("  why: refused by VELTRANO_AUTHORIZATION=deny", at);
    ASSERT_NE(at, std::string::npos) << session.output;
    at = session.nextPrompt(at);
    session.type("print message=after\r");
    at = session.readUntil("[print] null", at);
    // Up twice: the previous line, then nothing older (the token line was not kept).
    session.type("\x1b[A\x1b[A");
    session.readUntil("print message=after", at);
    session.type("\x15:quit\r");
    ASSERT_TRUE(session.ended());
    EXPECT_EQ(session.output.find("SECRET-7", at), std::string::npos) << session.output;
  }
}

}  // namespace
