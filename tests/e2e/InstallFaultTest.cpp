// Installation against real faults on a private machine: a full disk and a read-only service
// folder (real mounts, where this process may mount), an installation killed midway, and an
// activation file rewritten while the bus knows the old one. Each failure is followed by a
// command that installs and reaches the helper. And the bus starts a helper that was installed
// whole without waiting for its first request.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "helperlink/HelperConstants.h"
#include "helperlink/HelperInstall.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/SystemError.h"
#include "tests/e2e/PrivateMachine.h"

namespace {

namespace fs = std::filesystem;
using platform::foundation::FileStep;

constexpr auto kAnswerLimit = 15s;

std::string installationError(const std::string& message) {
  return "error(xpc_connection_error, \"Helper installation error. Error while installing the Helper: " + message +
         "\", null)";
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// A folder of its own for the test, removed with what it holds.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "veltrano-mount-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An environment variable set for the scope.
// NOLINTBEGIN(concurrency-mt-unsafe): set before the host starts, restored after it ended
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};
// NOLINTEND(concurrency-mt-unsafe)

// Mounts made by a test, undone when it ends (lazily, so that nothing holds them up).
class Mounts {
 public:
  Mounts() = default;
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;
  ~Mounts() {
    for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  // A tmpfs of `size` at `target`.
  bool tmpfs(const fs::path& target, const std::string& size) {
    return add(::mount("tmpfs", target.c_str(), "tmpfs", 0, ("mode=0755,size=" + size).c_str()), target);
  }
  // `target` itself, read-only from now on.
  bool readOnly(const fs::path& target) {
    if (!add(::mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), target)) return false;
    return ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  bool unmount(const fs::path& target) {
    std::erase(targets_, target);
    return ::umount2(target.c_str(), 0) == 0;
  }

  std::string whyNot;

 private:
  bool add(int result, const fs::path& target) {
    if (result != 0) {
      whyNot = "cannot mount at " + target.string() + ": " + platform::foundation::systemErrorText(errno);
      return false;
    }
    targets_.push_back(target);
    return true;
  }
  std::vector<fs::path> targets_;
};

TEST(InstallFault, FullDiskIsReportedAndTheNextCommandInstalls) {
  PrivateMachine m;
  const fs::path folder = fs::path(m.installPath()).parent_path();
  fs::create_directories(folder);
  Mounts mounts;
  // Smaller than the helper, which is several megabytes.
  if (!mounts.tmpfs(folder, "256k")) GTEST_SKIP() << mounts.whyNot;

  EXPECT_EQ(describeAnswer(m.call("on")->wait(kAnswerLimit)),
            installationError("The helper could not be copied into /Library/PrivilegedHelperTools: no space left on "
                              "the device."));
  EXPECT_EQ(namesIn(folder), std::set<std::string>{}) << "the partial copy is gone, its space free again";

  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0)
      << platform::foundation::systemErrorText(errno);
  EXPECT_TRUE(isNull(m.call("on")->wait(kAnswerLimit)));
  EXPECT_EQ(m.agent().asked().size(), 2u);
  EXPECT_TRUE(m.helperPid()) << "the helper runs";
}

TEST(InstallFault, ReadOnlyServiceFolderIsReportedAndTheNextCommandInstalls) {
  PrivateMachine m;
  const fs::path services = m.root() / "dbus" / "services";
  Mounts mounts;
  if (!mounts.readOnly(services)) GTEST_SKIP() << mounts.whyNot;

  EXPECT_EQ(describeAnswer(m.call("on")->wait(kAnswerLimit)),
            installationError("The helper could not be registered: " + services.string() + ": read-only folder."));
  EXPECT_FALSE(fs::exists(m.installPath())) << "the copied helper went with the failed registration";
  EXPECT_EQ(namesIn(fs::path(m.installPath()).parent_path()), std::set<std::string>{});

  ASSERT_TRUE(mounts.unmount(services)) << platform::foundation::systemErrorText(errno);
  EXPECT_TRUE(isNull(m.call("on")->wait(kAnswerLimit)));
  EXPECT_EQ(m.agent().asked().size(), 2u);
  EXPECT_TRUE(m.helperPid()) << "the helper runs";
}

TEST(InstallFault, InstallationKilledMidwayIsRedoneWholeByTheNextCommand) {
  struct Case {
    const char* name;
    const char* step;  // as veltrano-e2e-installer spells it
    const char* file;
  };
  const std::vector<Case> cases{
      {"while copying the helper", "write", "helper"},
      {"while the helper's copy goes to the disk", "flush", "helper"},
      {"before the activation file's rename", "rename", "activation"},
      {"between the two renames", "rename", "helper"},
  };
  const std::string installer = pathToTool("veltrano-e2e-installer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateMachine m;
    const fs::path helperFolder = fs::path(m.installPath()).parent_path();
    const fs::path services = m.root() / "dbus" / "services";

    // Another program, started afresh: the installation runs threads of its own, which a forked
    // copy of this process could not start.
    const std::string root = m.root().string();
    const std::string bus = m.busAddress();
    pid_t child = ::fork();
    if (child == 0) {
      ::execl(installer.c_str(), installer.c_str(), root.c_str(), bus.c_str(), c.step, c.file, static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the installation reached the point";
    EXPECT_FALSE(fs::exists(m.installPath())) << "no helper file, so the next command installs";
    EXPECT_FALSE(namesIn(helperFolder).empty()) << "the killed installation left its staged copy";

    EXPECT_TRUE(isNull(m.call("on")->wait(kAnswerLimit)));
    EXPECT_EQ(m.agent().asked().size(), 1u);
    EXPECT_TRUE(m.helperPid()) << "the helper runs";
    EXPECT_EQ(namesIn(helperFolder), std::set<std::string>{kHelperLabel}) << "leftovers removed";
    EXPECT_EQ(namesIn(services), std::set<std::string>{std::string(kHelperLabel) + ".service"}) << "leftovers removed";
  }
}

TEST(InstallFault, InstalledHelperRunsBeforeTheFirstCommand) {
  PrivateMachine m;
  ASSERT_FALSE(m.helperPid());
  ASSERT_NO_THROW(installHelper());
  std::optional<pid_t> helper;
  for (auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
       !(helper = m.helperPid()) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(helper) << "the bus started the installed helper";
  EXPECT_TRUE(isNull(m.call("on")->wait(kAnswerLimit)));
  EXPECT_EQ(m.helperPid(), helper) << "the first command reached the helper that was started";
}

// A client of the machine's bus that asks it to start services, on one connection kept open as
// the host's link keeps its own: a new connection's handshake would give the bus time to catch up.
class BusClient {
 public:
  explicit BusClient(const std::string& address) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0) {
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
    }
  }
  ~BusClient() { sd_bus_flush_close_unref(bus_); }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  // The name of the error with which the bus answers a request to start `name`, or "started".
  std::string start(const std::string& name) {
    if (bus_ == nullptr) return "no bus";
    sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "StartServiceByName", &error, nullptr, "su", name.c_str(), 0u);
    std::string outcome = r >= 0                ? "started"
                          : error.name != nullptr ? error.name
                                                  : platform::foundation::systemErrorText(-r);
    sd_bus_error_free(&error);
    return outcome;
  }

 private:
  sd_bus* bus_ = nullptr;
};

// A new activation file is found at once; a rewritten one must not leave the bus with the old
// command, even within the second in which the old one was written. The machine lives on a tmpfs,
// where flushing costs nothing: no disk wait gives the bus time to catch up by itself.
TEST(InstallFault, ActivationFileTakesEffectAtOnce) {
  TemporaryFolder memory;
  Mounts mounts;
  if (!mounts.tmpfs(memory.path(), "64m")) GTEST_SKIP() << mounts.whyNot;
  std::optional<PrivateMachine> machine;
  {
    ScopedEnvironment tmpdir("TMPDIR", memory.path().string());
    machine.emplace();
  }
  PrivateMachine& m = *machine;
  BusClient client(m.busAddress());
  for (int i = 0; i < 8; ++i) {
    const std::string label = "com.veltrano.test.job" + std::to_string(i);
    SCOPED_TRACE(label);
    std::string error;
    ASSERT_TRUE(m.services().submitJob({label, "/bin/false", ::getuid(), {}}, error)) << error;
    EXPECT_EQ(client.start(label), "org.freedesktop.DBus.Error.Spawn.ChildExited");
    ASSERT_TRUE(m.services().submitJob({label, m.root() / "no-such-program", ::getuid(), {}}, error)) << error;
    EXPECT_EQ(client.start(label), "org.freedesktop.DBus.Error.Spawn.ExecFailed");
  }
}

}  // namespace
