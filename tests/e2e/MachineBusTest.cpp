// The machine bus launcher as a process: how it stops, and what it leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/e2e/MachineBusLauncher.h"
#include "tests/e2e/PrivateMachine.h"

namespace fs = std::filesystem;

namespace {

// Each Launcher runs one bus launcher in a fresh temporary root, so each test gets a bus of its
// own. The root is removed along with the launcher.
class Launcher {
 public:
  Launcher() {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable string.
    // If it fails, the whole test process aborts.
    std::string pattern = (fs::temp_directory_path() / "veltrano-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    // address_ stays empty when the bus printed no address, which each test asserts before
    // anything else.
    pid_ = startMachineBus(pathToTool("veltrano-machine-bus"), root_, address_);
  }
  ~Launcher() {
    // This kills and reaps the launcher only when stop() has not already done so, since stop()
    // sets pid_ to -1.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // Removal errors are ignored so that cleanup cannot throw from a destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Sends SIGTERM and waits for the launcher's end; its wait status.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  const fs::path& root() const { return root_; }
  const std::string& address() const { return address_; }

 private:
  fs::path root_;
  std::string address_;
  pid_t pid_ = -1;
};

// Asks the bus to start the named service, without waiting for it to come up.
void activate(const std::string& address, const std::string& name) {
  // Each setup step runs only if the previous one succeeded. The bus is released at the end
  // whether or not the connection started.
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0) {
    // The configuration is reloaded first so the daemon picks up a service file written just
    // before. Its result is not checked.
    sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig",
                       nullptr, nullptr, "");
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "StartServiceByName") >= 0 &&
        sd_bus_message_append(call, "su", name.c_str(), 0u) >= 0) {
      // Sending without a reply slot means the test never waits on a service that never takes its
      // name.
      sd_bus_send(bus, call, nullptr);
    }
    sd_bus_message_unref(call);
  }
  sd_bus_flush_close_unref(bus);
}

// The service ignores TERM and writes its own pid. The test polls for that pid up to 250 times, 20
// ms apart, which is about 5 s.
TEST(MachineBus, StopsAServiceThatIgnoresTerminationButNotItself) {
  Launcher launcher;
  ASSERT_FALSE(launcher.address().empty());
  // A service that ignores SIGTERM and never takes its name.
  fs::path pidFile = launcher.root() / "stubborn.pid";
  std::ofstream(launcher.root() / "dbus" / "services" / "com.veltrano.test.stubborn.service")
      << "[D-BUS Service]\nName=com.veltrano.test.stubborn\nExec=/bin/sh -c \"trap '' TERM; echo $$ > "
      << pidFile.string() << "; while :; do sleep 0.1; done\"\n";
  activate(launcher.address(), "com.veltrano.test.stubborn");
  pid_t stubborn = 0;
  for (int i = 0; i < 250 && stubborn == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    // Until the file exists and holds a number, the read fails, stubborn stays 0 and the loop goes
    // on.
    std::ifstream(pidFile) >> stubborn;
  }
  ASSERT_NE(stubborn, 0) << "the bus launched the service";

  int status = launcher.stop();
  // After SIGTERM, the launcher must exit with status 0, its pid and address files must be gone,
  // and so must the service. kill with signal 0 only tests whether the process exists.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the launcher ends by itself, status " << status;
  EXPECT_FALSE(fs::exists(launcher.root() / "dbus" / "launcher.pid"));
  EXPECT_FALSE(fs::exists(launcher.root() / "dbus" / "address"));
  EXPECT_NE(::kill(stubborn, 0), 0) << "the stubborn service is gone";
}

TEST(MachineBus, LogHasNoAlarmAboutTheFileLimit) {
  Launcher launcher;
  ASSERT_FALSE(launcher.address().empty());
  launcher.stop();
  // The log is read only after stop(), so it holds everything the launcher wrote.
  std::ifstream log(launcher.root() / "bus.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(text.find("Failed to set fd limit"), std::string::npos) << text;
}

}  // namespace
