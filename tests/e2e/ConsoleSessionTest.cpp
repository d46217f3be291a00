// A scripted console session: the real application executable on a private machine, driven
// through standard input, checked as a transcript.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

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
  ApplicationProcess(const PrivateMachine& machine, const char* authorization) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("VELTRANO_MACHINE_ROOT", machine.root().c_str(), 1);
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", machine.busAddress().c_str(), 1);
      ::setenv("VELTRANO_AUTHORIZATION", authorization, 1);
      std::string executable = pathToBundle() + "/Contents/MacOS/Veltrano";
      ::execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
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
  ASSERT_TRUE(app.readUntil("> :quit"));
  EXPECT_EQ(app.exitStatus(), 0);

  EXPECT_EQ(app.transcript, (std::vector<std::string>{
                                "> print message=\"hello there\"",
                                "hello there",
                                "[print] null",
                                "> access",
                                "[access] null",
                                "> set_hive ip=10.0.0.1 port=443 hive=eu-1",
                                "[set_hive] null",
                                "> on tlsMode=1",
                                "[on] null",
                                "> set_rules rules=int:7",  // ill-typed: skipped, answered at once
                                "[set_rules] null",
                                "> get_tunnel_version",
                                "[get_tunnel_version] \"veltrano-core 2.7.1\"",
                                "> get_status",
                                "[get_status] not implemented",
                                "> :quit",
                            }));
}

TEST(ConsoleSession, RefusedInstallationIsAnsweredAsAnError) {
  PrivateMachine machine;
  ApplicationProcess app(machine, "deny");
  app.type("off");
  app.type(":wait");
  app.type(":quit");
  ASSERT_TRUE(app.readUntil("> :quit"));
  EXPECT_EQ(app.exitStatus(), 0);
  EXPECT_EQ(app.transcript, (std::vector<std::string>{
                                "> off",
                                "[off] error xpc_connection_error: Helper installation error. Unable to get a valid "
                                "loading authorization reference to load Helper daemon",
                                "> :quit",
                            }));
}

}  // namespace
