// What the windowed application rests on, without a display: the run loops' descriptor
// watches and timers (the process's own and GLib's; real run loops, so their timers take a few
// real milliseconds), the links the system hands to the application, and the main interface
// file read into an application.
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/appkit/AppKit.h"
#include "platform/appkit/Headless.h"
#include "platform/appkit/UniversalLinks.h"
#include "platform/dispatch/GLibRunLoop.h"
#include "platform/dispatch/RunLoopQueue.h"
#include "platform/foundation/PropertyList.h"

namespace {

namespace dispatch = platform::dispatch;
namespace appkit = platform::appkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::unique_ptr<dispatch::RunLoop> makeRunLoop(bool glib) {
  if (glib) return std::make_unique<dispatch::GLibRunLoop>();
  return std::make_unique<dispatch::RunLoopQueue>();
}

class RunLoopTest : public testing::TestWithParam<bool> {};

// A watched pipe wakes the loop with what was written, a cancelled watch never fires, and a
// callback that answers false is not called again.
TEST_P(RunLoopTest, WatchedDescriptorWakesTheLoopUntilItsWatchEnds) {
  auto loop = makeRunLoop(GetParam());
  dispatch::ScopedMainQueue scope(*loop);
  int watched[2];
  int cancelled[2];
  ASSERT_EQ(::pipe(watched), 0);
  ASSERT_EQ(::pipe(cancelled), 0);
  std::vector<std::string> seen;
  int calls = 0;
  loop->watchFileDescriptor(watched[0], POLLIN, [&](short revents) {
    ++calls;
    char byte = 0;
    EXPECT_NE(revents & POLLIN, 0);
    EXPECT_EQ(::read(watched[0], &byte, 1), 1);
    seen.push_back(std::string("read ") + byte);
    if (byte == 'b') {
      // Still readable ('c' is waiting): only the ended watch keeps it from firing again.
      loop->asyncAfter(loop->now() + 5ms, [&] { loop->stop(); });
      return false;
    }
    return true;
  });
  auto id = loop->watchFileDescriptor(cancelled[0], POLLIN, [&](short) {
    seen.push_back("cancelled watch fired");
    return true;
  });
  loop->cancelWatch(id);
  loop->cancelWatch(id);  // ignored
  ASSERT_EQ(::write(cancelled[1], "x", 1), 1);
  ASSERT_EQ(::write(watched[1], "a", 1), 1);
  // From another thread while the loop waits: the write wakes it.
  std::thread writer([&] { ASSERT_EQ(::write(watched[1], "bc", 2), 2); });
  loop->run();
  writer.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"read a", "read b"}));
  EXPECT_EQ(calls, 2);
  for (int fd : {watched[0], watched[1], cancelled[0], cancelled[1]}) ::close(fd);
}

// Tasks run in deadline order, ties in the order they came, posted from any thread.
TEST_P(RunLoopTest, TasksRunInDeadlineOrderFromAnyThread) {
  auto loop = makeRunLoop(GetParam());
  dispatch::ScopedMainQueue scope(*loop);
  std::vector<std::string> ran;
  const auto start = loop->now();
  loop->asyncAfter(start + 3ms, [&] {
    ran.push_back("late");
    EXPECT_GE(loop->now(), start + 3ms) << "never early";
    EXPECT_TRUE(loop->isCurrent());
    loop->stop();
  });
  loop->asyncAfter(start + 1ms, [&] { ran.push_back("soon"); });
  loop->async([&] { ran.push_back("now 1"); });
  loop->async([&] { ran.push_back("now 2"); });
  std::thread other([&] { loop->asyncAfter(start + 2ms, [&] { ran.push_back("from another thread"); }); });
  other.join();
  loop->run();
  EXPECT_EQ(ran, (std::vector<std::string>{"now 1", "now 2", "soon", "from another thread", "late"}));
}

// Whether the thread `tid` of this process is blocked in a run loop's wait (poll, ppoll): what the
// kernel says it is doing now ("running" while it runs, or is runnable).
bool waitingInPoll(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// Waits until `condition` holds, without sleeping; false when it still does not after a bound
// far beyond what it takes (a missing wake-up waits forever, a spinning loop never waits).
template <typename Condition>
bool eventually(Condition condition) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// A task posted from another thread while the loop waits wakes it (GLib's loop must be told:
// its wait has no time-out when no task is due), and once it has run the loop waits again,
// rather than spinning on a wake-up left behind (the own loop's eventfd must be read).
TEST_P(RunLoopTest, PostFromAnotherThreadWakesTheWaitingLoopWhichThenWaitsAgain) {
  auto loop = makeRunLoop(GetParam());
  dispatch::ScopedMainQueue scope(*loop);
  const pid_t runner = ::gettid();
  std::mutex mutex;  // guards ran
  std::condition_variable changed;
  int ran = 0;
  std::string failure;  // the poster's, read after it has ended
  std::thread poster([&] {
    for (int round = 1; round <= 3; ++round) {
      if (!eventually([&] { return waitingInPoll(runner); })) {
        failure = "round " + std::to_string(round) + ": the loop does not wait (it spins)";
        break;
      }
      loop->async([&] {
        std::lock_guard lock(mutex);
        ++ran;
        changed.notify_all();
      });
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, 10s, [&] { return ran == round; })) {
        failure = "round " + std::to_string(round) + ": the post did not wake the loop";
        break;
      }
    }
    loop->stop();
  });
  loop->run();
  poster.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(ran, 3);
}

// A task or a watch that iterates GLib's main context itself (as a modal dialog does) runs no task
// inside it: the queue stays serial, and what was due runs after it.
TEST(GLibRunLoopTest, NestedIterationRunsNoTaskInsideATaskOrAWatch) {
  dispatch::GLibRunLoop loop;
  dispatch::ScopedMainQueue scope(loop);
  std::vector<std::string> ran;
  loop.async([&] {
    ran.push_back("modal begins");
    loop.async([&] {
      ran.push_back("posted meanwhile");
      loop.stop();
    });
    for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
    ran.push_back("modal ends");
  });
  loop.async([&] { ran.push_back("next"); });
  loop.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"modal begins", "modal ends", "next", "posted meanwhile"}));

  // The same from a descriptor watch's callback: a task due meanwhile waits for it.
  ran.clear();
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  loop.watchFileDescriptor(pipe[0], POLLIN, [&](short) {
    char byte = 0;
    EXPECT_EQ(::read(pipe[0], &byte, 1), 1);
    ran.push_back("watch begins");
    loop.async([&] {
      ran.push_back("task");
      loop.stop();
    });
    for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
    ran.push_back("watch ends");
    return false;
  });
  ASSERT_EQ(::write(pipe[1], "x", 1), 1);
  loop.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"watch begins", "watch ends", "task"}));
  ::close(pipe[0]);
  ::close(pipe[1]);
}

INSTANTIATE_TEST_SUITE_P(BothRunLoops, RunLoopTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "GLib" : "Own"; });

// A folder made for one test, removed after it.
struct TemporaryFolder {
  fs::path path = fs::temp_directory_path() / ("veltrano-window-unit-" + std::to_string(::getpid()) + "-" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
  TemporaryFolder() { fs::create_directories(path); }
  ~TemporaryFolder() { fs::remove_all(path); }
};

void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// The bundle's own files, as the build lays them out.
appkit::UniversalLinks bundleLinks(const fs::path& bundle) {
  writeFile(bundle / "Contents/Resources/Veltrano.entitlements", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>com.apple.developer.associated-domains</key>
  <array><string>applinks:veltrano.app</string><string>applinks:*.veltrano.app</string>
         <string>applinks:tovrelix.com</string><string>applinks:*.tovrelix.com</string></array>
</dict></plist>)");
  writeFile(bundle / "Contents/Resources/apple-app-site-association",
            R"({"applinks": {"details": [{"appIDs": ["X.com.veltrano.app"], "components": [{ "/": "/open" }]}]}})");
  writeFile(bundle / "Contents/Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleURLTypes</key>
  <array><dict><key>CFBundleURLSchemes</key><array><string>veltrano</string></array></dict></array>
</dict></plist>)");
  return appkit::UniversalLinks::ofBundle(bundle.string());
}

TEST(UniversalLinksTest, OnlyLinksOfTheAssociatedDomainsAndPathAreHandedOn) {
  TemporaryFolder folder;
  const auto links = bundleLinks(folder.path / "Veltrano.app");
  struct Case {
    const char* link;
    const char* handedOn;  // nullptr: not handed on
  };
  const Case cases[] = {
      {"https://veltrano.app/open?invite=7", "https://veltrano.app/open?invite=7"},
      {"https://eu.veltrano.app/open", "https://eu.veltrano.app/open"},
      {"https://a.b.tovrelix.com/open#x", "https://a.b.tovrelix.com/open#x"},
      {"HTTPS://VELTRANO.APP/open?invite=7", "HTTPS://VELTRANO.APP/open?invite=7"},
      {"veltrano://veltrano.app/open?invite=7", "https://veltrano.app/open?invite=7"},
      {"Veltrano://eu.tovrelix.com/open", "https://eu.tovrelix.com/open"},
      {"https://evil.com/open", nullptr},
      {"https://veltrano.app.evil.com/open", nullptr},
      {"https://evilveltrano.app/open", nullptr},
      {"https://.veltrano.app/open", nullptr},
      {"https://veltrano.app./open", nullptr},
      {"https://veltrano.app/opened", nullptr},
      {"https://veltrano.app/open/x", nullptr},
      {"https://veltrano.app", nullptr},
      {"https://user@veltrano.app/open", nullptr},
      {"https://evil.com@veltrano.app/open", nullptr},
      {"https://veltrano.app:8443/open", nullptr},
      {"https://veltrano.app/open?a=b c", nullptr},
      {"https://veltrano.app/open\n", nullptr},
      {"https://veltrano.app/open?x=\x1b[2J\a", nullptr},
      {"https://veltrano.app/open?x=\x7f", nullptr},
      {"https://veltrano.app/open?x=\xc2\x9b" "2J", nullptr},  // U+009B, a C1 control
      {"https://veltrano.app/open?x=\x9b" "2J", nullptr},      // not UTF-8
      {"https://veltrano.app/open?x=\xff\xfe", nullptr},
      {"https://veltrano.app/open?name=Gr\xc3\xbc\xc3\x9f" "e", "https://veltrano.app/open?name=Gr\xc3\xbc\xc3\x9f" "e"},
      {"http://veltrano.app/open", nullptr},
      {"file://veltrano.app/open", nullptr},
      {"veltrano:open", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto link = links.universalLink(c.link);
    if (c.handedOn == nullptr) {
      EXPECT_FALSE(link) << "handed on as " << link.value_or("");
    } else {
      EXPECT_EQ(link.value_or("(not handed on)"), c.handedOn);
    }
  }
}

TEST(UniversalLinksTest, ABundleWithoutItsFilesReceivesNoLink) {
  TemporaryFolder folder;
  EXPECT_FALSE(appkit::UniversalLinks::ofBundle((folder.path / "Empty.app").string())
                   .universalLink("https://veltrano.app/open?invite=7"));
}

class RecordingDelegate final : public appkit::ApplicationDelegate {};
class RecordingWindow final : public appkit::Window {
 public:
  using Window::Window;
  void awakeFromNib() override { ++awoken; }
  int awoken = 0;
};

// The main interface file is read without a display: it makes the delegate and the window of
// the named classes, with the file's title, frame and style, shown and key.
TEST(MainInterfaceTest, InterfaceFileMakesTheDelegateAndTheWindowOfItsClasses) {
  TemporaryFolder folder;
  const fs::path bundle = folder.path / "Veltrano.app";
  writeFile(bundle / "Contents/Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>NSMainNibFile</key><string>MainMenu</string></dict></plist>)");
  fs::create_directories(bundle / "Contents/Resources");
  fs::copy_file(fs::path(VELTRANO_SOURCE_DIR) / "app/MainMenu.ui", bundle / "Contents/Resources/MainMenu.ui");

  auto& classes = appkit::ClassRegistry::shared();
  std::shared_ptr<RecordingWindow> made;
  classes.registerDelegateClass("AppDelegate", [] { return std::make_shared<RecordingDelegate>(); });
  classes.registerWindowClass("MainWindow", [&](appkit::Rect frame, uint64_t style, int backing, bool defer) {
    made = std::make_shared<RecordingWindow>(frame, style, backing, defer);
    return made;
  });
  appkit::HeadlessWindowServer server;
  appkit::ScopedWindowServer scope(server);
  appkit::Application application;
  auto error = appkit::loadMainInterface(application, bundle.string());
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(made);
  EXPECT_TRUE(std::dynamic_pointer_cast<RecordingDelegate>(application.delegate()));
  ASSERT_EQ(application.windows().size(), 1u);
  EXPECT_EQ(application.windows()[0], made);
  EXPECT_EQ(made->title(), "Veltrano");
  EXPECT_EQ(made->frame(), (appkit::Rect{240, 180, 1024, 720}));
  EXPECT_EQ(made->styleMask(), appkit::kWindowStyleTitled | appkit::kWindowStyleClosable |
                                   appkit::kWindowStyleMiniaturizable | appkit::kWindowStyleResizable);
  EXPECT_TRUE(made->isVisible());
  EXPECT_TRUE(made->isKeyWindow());
  EXPECT_EQ(made->awoken, 1);
  ASSERT_EQ(server.windows().size(), 1u);
  EXPECT_EQ(server.windows()[0]->title, "Veltrano") << "the window server shows the title";

  // A class the registry does not know is named, and nothing is made.
  std::string text;
  {
    std::ifstream in(bundle / "Contents/Resources/MainMenu.ui");
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  text.replace(text.find(">MainWindow<"), 12, ">NoSuchWindow<");
  writeFile(bundle / "Contents/Resources/MainMenu.ui", text);
  appkit::Application other;
  EXPECT_EQ(appkit::loadMainInterface(other, bundle.string()).value_or(""), "no window class named 'NoSuchWindow'");
  EXPECT_TRUE(other.windows().empty());
}

}  // namespace
