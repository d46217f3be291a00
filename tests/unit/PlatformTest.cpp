// The platform layer's own promises: the main queue survives a failing task, a bundle without a
// path reads nothing, error numbers read as text, and the application's entry hardens the process before anything else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "platform/appkit/AppKit.h"
#include "platform/dispatch/RunLoopQueue.h"
#include "platform/dispatch/VirtualQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/StandardOutput.h"
#include "platform/foundation/SystemError.h"

namespace {
namespace dispatch = platform::dispatch;
namespace fs = std::filesystem;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Both main queues: a task that throws is reported on one line and the next task still runs.
TEST(MainQueueTest, ThrowingTaskIsReportedAndTheQueueGoesOn) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "run loop" : "virtual time");
    std::vector<std::string> ran;
    auto enqueue = [&](dispatch::Queue& queue) {
      queue.async([&ran] {
        ran.push_back("first");
        throw std::runtime_error("no thread for you\nsecond line");
      });
      queue.async([] { throw 42; });
      queue.async([&ran] { ran.push_back("after"); });
    };
    testing::internal::CaptureStderr();
    if (which == 0) {
      dispatch::RunLoopQueue queue;
      enqueue(queue);
      queue.async([&queue] { queue.stop(); });
      queue.run();
    } else {
      dispatch::VirtualQueue queue;
      enqueue(queue);
      queue.runUntilIdle();
    }
    auto lines = linesOf(testing::internal::GetCapturedStderr());
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "after"}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "main queue: a task failed: no thread for you second line");
    EXPECT_EQ(lines[1], "main queue: a task failed: unknown exception");
  }
}

TEST(BundleTest, EmptyPathReadsNothingFromTheWorkingFolder) {
  fs::path folder = fs::temp_directory_path() / ("veltrano-bundle-" + std::to_string(::getpid()));
  fs::create_directories(folder / "Contents");
  ASSERT_TRUE(platform::foundation::writePropertyList(folder / "Contents" / "Info.plist",
                                                      {{"HelperCFBundleVersion", std::string("99")}}));
  fs::path previous = fs::current_path();
  fs::current_path(folder);
  platform::foundation::Bundle bundle{fs::path()};
  auto info = bundle.infoDictionary();
  auto key = bundle.objectForInfoDictionaryKey("HelperCFBundleVersion");
  auto frameworks = bundle.privateFrameworksPath();
  fs::current_path(previous);
  fs::remove_all(folder);
  EXPECT_FALSE(info);
  EXPECT_FALSE(key);
  EXPECT_FALSE(frameworks);
}

// In a child process: the entry runs (and fails at once: the test binary is in no bundle), then
// the child prints into a pipe nobody reads and reports whether it is still dumpable.
// Known numbers read as the system's text on every thread; an unknown one still names itself.
TEST(SystemErrorTest, NumbersReadAsText) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {ENOENT, "No such file or directory"},
      {ECONNRESET, "Connection reset by peer"},
      {0, "Success"},
      {987654, "Unknown error 987654"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(platform::foundation::systemErrorText(c.code), c.text);
  }
}

TEST(ApplicationMainTest, EntryMakesTheProcessNonDumpableAndSurvivesAClosedOutput) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe[0]);  // no reader
    ::dup2(pipe[1], STDOUT_FILENO);
    ::close(pipe[1]);
    ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
    char name[] = "Veltrano";
    char* argv[] = {name, nullptr};
    int status = platform::appkit::NSApplicationMain(1, argv);
    platform::foundation::printLine("into a closed pipe");
    int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    std::_Exit((dumpable != 0 ? 1 : 0) | (status != 1 ? 2 : 0));
  }
  ::close(pipe[0]);
  ::close(pipe[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: still dumpable, 2: start-up did not fail as expected";
}

}  // namespace
