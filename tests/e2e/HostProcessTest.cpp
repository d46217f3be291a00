// The application executable as a process: what it returns when it cannot start, and that a
// standard output nobody reads any more does not end it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/e2e/PrivateMachine.h"

namespace {

std::string executable() { return pathToBundle() + "/Contents/MacOS/Veltrano"; }

// Waits up to `limit` for the child; kills it when it does not end by then.
int waitFor(pid_t child, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the application did not end in time";
      return status;
    }
    std::this_thread::sleep_for(20ms);
  }
  return status;
}

TEST(HostProcess, ApplicationThatCannotStartExitsWithFailure) {
  const std::string path = executable();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child of fork() has one thread: the environment is its own to change.
    ::clearenv();  // NOLINT(concurrency-mt-unsafe): no machine to run on
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // The console without a display: no window, whatever the tests run under.
    for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(display);  // NOLINT(concurrency-mt-unsafe)
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = waitFor(child, 20s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(HostProcess, ClosedStandardOutputDropsLinesAndTheApplicationGoesOn) {
  PrivateMachine machine;
  const std::string path = executable();
  const std::string root = machine.root().string();
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    // The child of fork() has one thread: the environment is its own to change.
    ::setenv("VELTRANO_MACHINE_ROOT", root.c_str(), 1);                     // NOLINT(concurrency-mt-unsafe)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", machine.busAddress().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    ::setenv("VELTRANO_AUTHORIZATION", "deny", 1);                          // NOLINT(concurrency-mt-unsafe)
    // The console without a display: no window, whatever the tests run under.
    for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(display);  // NOLINT(concurrency-mt-unsafe)
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(out[0]);  // the reader goes away before the application writes anything
  const std::string script = "print message=\"nobody reads this\"\n:wait\nprint message=again\n:wait\n:quit\n";
  ASSERT_EQ(::write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::close(in[1]);
  int status = waitFor(child, 30s);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
