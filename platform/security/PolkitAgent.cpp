#include "platform/security/PolkitAgent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/foundation/ShownText.h"
#include "platform/foundation/SystemError.h"
#include "platform/security/Polkit.h"
#include "platform/security/ServiceManagement.h"
#include "platform/security/TerminalAgent.h"

namespace platform::security {
namespace {

// How long a textual agent may take to register before the check goes ahead without it.
constexpr int kAgentRegistrationMs = 10000;
// How long an agent that polkit saw go is given to be gone (see interpretInteractiveAnswer).
constexpr auto kAgentEndGrace = std::chrono::milliseconds(200);

std::optional<std::string> textualAgentProgram() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process writes its environment
  if (const char* program = std::getenv("VELTRANO_POLKIT_AGENT"); program != nullptr && *program != '\0') {
    return std::string(program);
  }
  // In a graphical session its own agent asks; a textual one registered for this process would
  // take its place.
  auto set = [](const char* name) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process writes its environment
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (set("WAYLAND_DISPLAY") || set("DISPLAY")) return std::nullopt;
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return std::nullopt;
  ::close(tty);
  return std::string("pkttyagent");
}

// Prints the lines a textual agent (and the programs it starts, polkit's helper that checks the
// password) writes to its standard output and error until the last of them closes it: through
// the console, above its prompt, where one holds the terminal; else on this process's standard
// error, either way shown as text from outside is (ShownText.h). Some come after the agent is
// gone (the helper's "pam_authenticate failed").
void relayAgentOutput(int fd) {
  std::string pending;
  auto print = [](const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    if (auto console = terminalConsole()) return console->print(line);
    const std::string text = foundation::shownText(line) + "\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
  };
  char chunk[1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      print(pending.substr(0, newline));
      pending.erase(0, newline + 1);
    }
  }
  print(pending);
  ::close(fd);
}

// The console's terminal lent to a textual agent for the lifetime of the object.
class TerminalLoan {
 public:
  TerminalLoan() : console_(terminalConsole()) {
    if (console_) console_->lend();
  }
  ~TerminalLoan() {
    if (console_) console_->takeBack(rowLeftOpen_);
  }
  TerminalLoan(const TerminalLoan&) = delete;
  TerminalLoan& operator=(const TerminalLoan&) = delete;

  // The agent ended in the middle of its prompt's row.
  void rowLeftOpen() { rowLeftOpen_ = true; }

 private:
  std::optional<TerminalConsole> console_;
  bool rowLeftOpen_ = false;
};

// The signals that a terminal sends this process's group (and a console handles) held off the
// calling thread for the lifetime of the object.
class ConsoleSignalsHeld {
 public:
  ConsoleSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGWINCH, SIGCONT}) sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~ConsoleSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  ConsoleSignalsHeld(const ConsoleSignalsHeld&) = delete;
  ConsoleSignalsHeld& operator=(const ConsoleSignalsHeld&) = delete;

 private:
  sigset_t previous_{};
};

// A textual agent registered for this process for the lifetime of the object. It reads the
// password from the terminal itself (/dev/tty); its standard output and error are a pipe that
// relayAgentOutput prints.
class TextualAgent {
 public:
  explicit TextualAgent(const std::string& program) {
    int notify[2];
    if (::pipe2(notify, O_CLOEXEC) != 0) return;
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(notify[0]);
      ::close(notify[1]);
      return;
    }
    std::string subject = std::to_string(::getpid()) + "," + std::to_string(polkit::processStartTime(::getpid()));
    const std::string failure = "cannot run the polkit agent " + program + "\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on: the notify descriptor becomes 3 and crosses the
      // exec, and the agent ends with this thread if the host is killed while it asks.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(output[1], STDOUT_FILENO);
      ::dup2(output[1], STDERR_FILENO);
      if (notify[1] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(notify[1], 3);
      }
      ::execlp(program.c_str(), program.c_str(), "--process", subject.c_str(), "--notify-fd", "3",
               static_cast<char*>(nullptr));
      [[maybe_unused]] ssize_t written = ::write(2, failure.data(), failure.size());
      ::_exit(127);
    }
    ::close(notify[1]);
    ::close(output[1]);
    if (pid_ > 0) {
      std::thread([fd = output[0]] { relayAgentOutput(fd); }).detach();
    } else {
      ::close(output[0]);
    }
    if (pid_ > 0) {
      // Registered once the agent closes its end (or exits).
      pollfd wait{notify[0], POLLIN, 0};
      while (::poll(&wait, 1, kAgentRegistrationMs) < 0 && errno == EINTR) {
      }
    }
    ::close(notify[0]);
  }

  ~TextualAgent() { stop(); }

  // Ends the agent, after waiting up to `grace` for it to end by itself. True when it had ended
  // by a signal of its own meanwhile: Ctrl-C at its Password:, or its abort at the end of input
  // there, both of which leave that row unfinished.
  bool stop(std::chrono::milliseconds grace = std::chrono::milliseconds::zero()) {
    if (pid_ <= 0) return false;
    int status = 0;
    bool ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended && grace > std::chrono::milliseconds::zero()) {
      const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
      if (process >= 0) {
        pollfd gone{process, POLLIN, 0};
        while (::poll(&gone, 1, static_cast<int>(grace.count())) < 0 && errno == EINTR) {
        }
        ::close(process);
        ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      }
    }
    if (!ended) {
      ::kill(pid_, SIGTERM);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    return ended && WIFSIGNALED(status);
  }

  TextualAgent(const TextualAgent&) = delete;
  TextualAgent& operator=(const TextualAgent&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace

std::optional<std::string> explainHelperRefusal(const std::string& refusal) {
  // The helper's words (helper/CallerGate.cpp), after the host's "Helper connection error. ".
  const std::string action = polkit::kHelperControlAction;
  if (refusal.find("polkit could not be asked whether this user may use the VPN helper") != std::string::npos) {
    return "polkitd did not answer the helper's question about this process (the reason is in the system bus's "
           "journal: journalctl -u dbus); nothing was refused, and the next call asks again";
  }
  if (refusal.find("the VPN helper is busy with other callers of this user") != std::string::npos) {
    return "other programs of this user keep the helper's questions to polkit busy; nothing was refused, and the "
           "next call asks again";
  }
  const std::string refused = "this user may not use the VPN helper: ";
  auto at = refusal.find(refused);
  if (at == std::string::npos) return std::nullopt;
  const std::string reason = refusal.substr(at + refused.size());
  if (reason.rfind("polkit refused " + action, 0) == 0) {
    return "polkit's rules refuse " + action + " (using the helper) to this user; an administrator decides who may, "
           "with a rule in /etc/polkit-1/rules.d";
  }
  if (reason.rfind(action + " needs authentication", 0) == 0) {
    return "this process is not in an active local session (a login at this computer's own screen or console, "
           "not ssh, su or a service), the only place where " + action + " is allowed without an administrator's "
           "password, and the root helper cannot ask for one: run the host in a local session, or have an "
           "administrator allow this user with a polkit rule";
  }
  return std::nullopt;
}

std::pair<AuthorizationVerdict, std::optional<std::string>> interpretInteractiveAnswer(
    const polkit::Verdict& verdict, const std::optional<std::string>& agentProgram, bool agentGaveUp) {
  using Given = std::pair<AuthorizationVerdict, std::optional<std::string>>;
  switch (verdict.answer) {
    case polkit::Answer::Authorized:
      return Given{AuthorizationVerdict::Allow, std::nullopt};
    case polkit::Answer::Cancelled:
      return Given{AuthorizationVerdict::Cancel, "the administrator's authentication was dismissed"};
    case polkit::Answer::NotAuthorized:
      if (verdict.challenge) {
        return Given{AuthorizationVerdict::Deny,
                     "nobody could be asked for an administrator's password: no polkit agent answered for this "
                     "process" +
                         std::string(agentProgram ? " (" + *agentProgram + " was started)"
                                                  : " (no graphical session, and no terminal to start pkttyagent "
                                                    "on)") +
                         "; run the host in a terminal (pkttyagent comes with the package polkitd) or in a desktop "
                         "session, or name an agent with VELTRANO_POLKIT_AGENT"};
      }
      // polkit counts an agent that went away as a failed authentication; it went because it was
      // told to (Ctrl-C at its Password:, or Ctrl-D, at which pkttyagent aborts).
      if (agentGaveUp) {
        return Given{AuthorizationVerdict::Cancel,
                     "you cancelled the administrator's authentication: " + agentProgram.value_or("the polkit agent") +
                         " ended at its Password: (Ctrl-C or Ctrl-D); the next call that needs the helper asks "
                         "again"};
      }
      return Given{AuthorizationVerdict::Deny,
                   "the administrator's authentication failed: a wrong password, or none given (polkit allows one "
                   "try per question); the next call that needs the helper asks again"};
    case polkit::Answer::Failed: {
      struct stat info {};
      if (::stat(polkit::kActionsFile, &info) != 0) {
        return Given{AuthorizationVerdict::Deny,
                     std::string("Veltrano is not installed on this system (") + polkit::kActionsFile +
                         " is missing, so polkit does not know " + polkit::kBlessHelperAction +
                         "): install it as root with scripts/install-system"};
      }
      return Given{AuthorizationVerdict::Deny, "polkit gave no answer: " + verdict.why};
    }
  }
  return Given{AuthorizationVerdict::Deny, std::nullopt};
}

PolkitAuthorizationAgent::PolkitAuthorizationAgent(std::string busAddress) : busAddress_(std::move(busAddress)) {}

AuthorizationVerdict PolkitAuthorizationAgent::ask(const AuthorizationRequest& request) {
  recordRefusalReason(std::nullopt);
  auto refuse = [](AuthorizationVerdict verdict, std::string why) {
    recordRefusalReason(std::move(why));
    return verdict;
  };
  for (const auto& right : request.rights) {
    if (right != kSMRightBlessPrivilegedHelper) {
      return refuse(AuthorizationVerdict::Deny, "the right " + right + " has no polkit action on this system");
    }
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, busAddress_.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  // Takes no descriptors from anybody while the administrator is asked.
  if (r >= 0) r = sd_bus_negotiate_fds(bus, 0);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    std::string why = "the system bus cannot be reached at " + busAddress_ +
                      " (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket): " + foundation::systemErrorText(-r);
    return refuse(AuthorizationVerdict::Deny, why);
  }
  // Asked first without interaction: whether polkit's rules refuse outright (or allow, the
  // administrator's authentication being kept), before an agent is started.
  polkit::Verdict verdict = polkit::checkAuthorizationVerdict(bus, polkit::Subject::self(), polkit::kBlessHelperAction, false);
  std::optional<std::string> agentProgram;
  bool agentGaveUp = false;
  if (verdict.answer == polkit::Answer::NotAuthorized && verdict.challenge) {
    agentProgram = textualAgentProgram();
    // The console steps away from the terminal once the agent is registered, just before the
    // question goes to it, and has it back once the agent is gone (the loan outlives the agent).
    std::optional<TerminalLoan> loan;
    std::optional<TextualAgent> agent;
    if (agentProgram) {
      agent.emplace(*agentProgram);
      loan.emplace();
    }
    {
      // The keys of the terminal meant for the agent (Ctrl-C at its Password:, a resized window)
      // signal this process too: their handlers run on other threads, not inside this wait, which
      // a signal would end with EINTR before polkit answers.
      ConsoleSignalsHeld held;
      verdict = polkit::checkAuthorizationVerdict(bus, polkit::Subject::self(), polkit::kBlessHelperAction, true);
    }
    // polkit answers once it sees the agent's connection close, which can come a moment before
    // the agent's end shows here: a moment's grace, where the answer reads as a failed
    // authentication.
    const bool failed = verdict.answer == polkit::Answer::NotAuthorized && !verdict.challenge;
    agentGaveUp = agent && agent->stop(failed ? kAgentEndGrace : std::chrono::milliseconds::zero());
    if (agentGaveUp && loan) loan->rowLeftOpen();
  } else if (verdict.answer == polkit::Answer::NotAuthorized) {
    sd_bus_flush_close_unref(bus);
    return refuse(AuthorizationVerdict::Deny, std::string("polkit's rules refuse ") + polkit::kBlessHelperAction +
                                                  " (installing the helper) to this user, without asking");
  }
  sd_bus_flush_close_unref(bus);
  if (verdict.answer == polkit::Answer::Failed) {
    std::fprintf(stderr, "%s\n", foundation::shownText("polkit: " + verdict.why).c_str());
  }
  auto [given, why] = interpretInteractiveAnswer(verdict, agentProgram, agentGaveUp);
  recordRefusalReason(std::move(why));
  return given;
}

}  // namespace platform::security
