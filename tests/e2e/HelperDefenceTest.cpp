// The reference helper against hostile callers and neighbours: which core library it agrees to
// load, who may own its name on the bus, strings that are not text, and what it leaves readable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "helperlink/HelperConstants.h"
#include "platform/xpc/DBusWire.h"
#include "tests/e2e/PrivateMachine.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kAnswerLimit = 15s;
constexpr uid_t kNobody = 65534;

// The first line that a tool prints.
std::string firstLineOf(const std::string& command) {
  FILE* tool = ::popen(command.c_str(), "r");  // NOLINT(cert-env33-c): the test's own tools, fixed commands
  if (tool == nullptr) return "";
  char line[256] = {};
  std::string text = std::fgets(line, sizeof line, tool) != nullptr ? line : "";
  ::pclose(tool);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string peer(uid_t uid, const std::string& mode, const std::string& target) {
  return firstLineOf(pathToTool("veltrano-e2e-peer") + " " + std::to_string(uid) + " " + mode + " '" + target + "'");
}

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder in the build tree (by default), so that every folder above it is root's and closed to
// others.
class TrustedFolder {
 public:
  explicit TrustedFolder(const std::string& in = pathToBuild()) {
    std::string pattern = in + "/e2e-libraries-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
  }
  ~TrustedFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets the plugin's core library path and asks the helper to open it.
std::optional<ui::MethodAnswer> accessWith(PrivateMachine& m, const std::string& dylib) {
  m.onMain([&] { m.plugin()->dylib = dylib; });
  return m.call("access")->wait(kAnswerLimit);
}

std::string refusal(const std::string& dylib) { return "error(E_CORE_PATH, \"Failed to lookup '" + dylib + "'\", null)"; }

TEST(CoreLibraryPath, OnlyAFileThatOnlyRootCanChangeIsLoadedAndEveryRefusalLooksTheSame) {
  PrivateMachine m;
  TrustedFolder trusted;
  const fs::path& t = trusted.path();
  fs::create_directories(t / "lib");
  fs::copy_file(m.dylib(), t / "lib" / "core.dylib");
  ASSERT_TRUE(isNull(accessWith(m, (t / "lib" / "core.dylib").string()))) << "the trusted copy loads";

  // Every way a path may lead to code that someone other than root could change, and paths that
  // lead nowhere: one and the same answer.
  fs::create_symlink(t / "lib" / "core.dylib", t / "link.dylib");
  fs::create_directory_symlink(t / "lib", t / "linked");
  fs::create_directories(t / "open" / "inner");
  ::chmod((t / "open").c_str(), 0777);
  fs::copy_file(m.dylib(), t / "open" / "inner" / "core.dylib");
  fs::create_directories(t / "group");
  ::chmod((t / "group").c_str(), 0775);
  fs::copy_file(m.dylib(), t / "group" / "core.dylib");
  fs::copy_file(m.dylib(), t / "lib" / "writable.dylib");
  ::chmod((t / "lib" / "writable.dylib").c_str(), 0666);
  fs::copy_file(m.dylib(), t / "lib" / "others.dylib");
  [[maybe_unused]] int owned = ::chown((t / "lib" / "others.dylib").c_str(), kNobody, kNobody);
  std::ofstream(t / "lib" / "secret") << "root's own, and no library\n";
  ::chmod((t / "lib" / "secret").c_str(), 0600);
  ::mkfifo((t / "lib" / "fifo").c_str(), 0600);
  // A folder everyone may write, with the sticky bit, as /tmp: others can neither rename nor
  // remove what they do not own in it, so what is closed to them below it is safe.
  fs::create_directories(t / "sticky" / "closed");
  ::chmod((t / "sticky").c_str(), 01777);
  fs::copy_file(m.dylib(), t / "sticky" / "closed" / "core.dylib");
  fs::copy_file(m.dylib(), t / "sticky" / "core.dylib");
  fs::create_directories(t / "sticky" / "open");
  ::chmod((t / "sticky" / "open").c_str(), 0777);
  fs::copy_file(m.dylib(), t / "sticky" / "open" / "core.dylib");
  fs::create_directories(t / "sticky" / "sticky" / "closed");
  ::chmod((t / "sticky" / "sticky").c_str(), 01777);
  fs::copy_file(m.dylib(), t / "sticky" / "sticky" / "closed" / "core.dylib");
  fs::create_symlink(t / "lib" / "core.dylib", t / "sticky" / "link.dylib");
  // Another user was first to create the name.
  fs::create_directories(t / "sticky" / "theirs");
  fs::copy_file(m.dylib(), t / "sticky" / "theirs" / "core.dylib");
  [[maybe_unused]] int taken = ::chown((t / "sticky" / "theirs").c_str(), kNobody, kNobody);
  // /tmp itself, as a checkout there has it.
  TrustedFolder inTmp("/tmp");
  fs::create_directories(inTmp.path() / "build");
  fs::copy_file(m.dylib(), inTmp.path() / "build" / "core.dylib");

  for (const auto& loads : {t / "sticky" / "closed" / "core.dylib", t / "sticky" / "core.dylib",
                            inTmp.path() / "build" / "core.dylib"}) {
    SCOPED_TRACE(loads);
    EXPECT_TRUE(isNull(accessWith(m, loads.string())));
  }

  struct Case {
    const char* what;
    std::string dylib;
  };
  std::vector<Case> cases{
      {"a symbolic link as the file", (t / "link.dylib").string()},
      {"a symbolic link as a folder on the way", (t / "linked" / "core.dylib").string()},
      {"a folder writable by others higher up", (t / "open" / "inner" / "core.dylib").string()},
      {"a folder writable by its group", (t / "group" / "core.dylib").string()},
      {"a file writable by others", (t / "lib" / "writable.dylib").string()},
      {"a missing file", (t / "lib" / "missing.dylib").string()},
      {"root's own file that is no library", (t / "lib" / "secret").string()},
      {"a way back up", (t / "lib" / ".." / "lib" / "core.dylib").string()},
      {"a relative path", "lib/core.dylib"},
      {"a named pipe", (t / "lib" / "fifo").string()},
      {"a folder", (t / "lib").string()},
      {"a folder others may write in a sticky folder", (t / "sticky" / "open" / "core.dylib").string()},
      {"a sticky folder in a sticky folder", (t / "sticky" / "sticky" / "closed" / "core.dylib").string()},
      {"a symbolic link in a sticky folder", (t / "sticky" / "link.dylib").string()},
  };
  if (::geteuid() == 0) {  // only root can give a file away
    cases.push_back({"a file of another user", (t / "lib" / "others.dylib").string()});
    cases.push_back({"a folder another user made first in a sticky folder", (t / "sticky" / "theirs" / "core.dylib").string()});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = accessWith(m, c.dylib);
    EXPECT_EQ(describeAnswer(answer), refusal(c.dylib));
  }
  EXPECT_TRUE(m.output().empty());
}

// A copy of the sample core library that answers `version` (as long as its own) instead.
void copyCoreAnswering(const fs::path& from, const fs::path& to, const std::string& version) {
  std::string library = readWhole(from);
  const std::string own = "veltrano-core 2.7.1";
  ASSERT_EQ(version.size(), own.size());
  auto at = library.find(own);
  ASSERT_NE(at, std::string::npos);
  library.replace(at, own.size(), version);
  std::ofstream(to, std::ios::binary) << library;
  ::chmod(to.c_str(), 0755);
}

// The loader knows a library by the name it was loaded by; a library can stay mapped after it
// is closed. Switching between checked files, in any order and with a refused library between
// them, each time the library that runs is the one that was just checked.
TEST(CoreLibraryPath, EachLoadRunsTheFileThatWasChecked) {
  PrivateMachine m;
  TrustedFolder trusted;
  const fs::path& t = trusted.path();
  for (char which : {'A', 'B', 'C'}) {
    copyCoreAnswering(m.dylib(), t / (std::string("core-") + which + ".dylib"), std::string("veltrano-core 2.7.") + which);
  }
  // A library, root's own, without the core's symbols.
  const fs::path other = t / "other.dylib";
  fs::copy_file(pathToBuild() + "/tests/e2e/libveltrano_e2e_not_a_core.so", other);
  for (char which : {'A', 'B', '-', 'C', 'A', 'C', 'B', 'A', '-', 'A'}) {
    SCOPED_TRACE(std::string("core ") + which);
    if (which == '-') {
      EXPECT_EQ(describeAnswer(accessWith(m, other.string())), "error(E_CORE_SYMBOL, \"Failed to lookup 'veltrano_core_version'\", null)");
      continue;
    }
    EXPECT_TRUE(isNull(accessWith(m, (t / (std::string("core-") + which + ".dylib")).string())));
    EXPECT_EQ(describeAnswer(m.call("get_tunnel_version")->wait(kAnswerLimit)),
              std::string("success(\"veltrano-core 2.7.") + which + "\")");
  }
}

TEST(CoreLibraryPath, ControlCharactersOfAPathAreEscapedInTheLog) {
  PrivateMachine m;
  std::string dylib = "/nowhere/evil\nhelper: forged line\r\x1b[2J\x7f\xc2\x9b\x9b";
  EXPECT_EQ(describeAnswer(accessWith(m, dylib)), refusal(dylib));
  const std::string escaped = "/nowhere/evil\\x0ahelper: forged line\\x0d\\x1b[2J\\x7f\\u009b\\x9b";
  std::string log;
  for (int i = 0; i < 100 && log.find(escaped) == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);  // the bus's log goes through its launcher
    log = readWhole(m.root() / "bus.log");
  }
  EXPECT_NE(log.find(escaped), std::string::npos) << log;
  EXPECT_EQ(log.find("\nhelper: forged line"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x7f'), std::string::npos);
  EXPECT_EQ(log.find('\x9b'), std::string::npos);
}

// NUL bytes and invalid UTF-8 in settings and in a reply: every byte arrives, and at once.
TEST(HelperWire, StringsArriveExactlyAsSentBothWays) {
  PrivateMachine m;
  const std::string rules("lan\0wan\xff\xfe", 9);
  const std::string hive("eu\xc3\x28-1", 6);
  auto setRules = m.call("set_rules", args({{"rules", ui::Value(rules)}}));
  auto setHive = m.call("set_hive", args({{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", ui::Value(hive)}}));
  for (auto* answer : {&setRules, &setHive}) {
    EXPECT_TRUE(isNull((*answer)->wait(kAnswerLimit)));
    EXPECT_LT((*answer)->latency(), 3000ms) << "answered by the helper, not by the time-out";
  }
  auto pid = m.helperPid();
  ASSERT_TRUE(pid);
  std::map<std::string, std::map<std::string, std::string>> last;
  for (const auto& r : m.coreRecords()) {
    if (r.pid == *pid) last[r.operation] = r.fields;
  }
  EXPECT_EQ(last["set_rules"]["rules"], std::string("lan\\x00wan\xff\xfe"));
  EXPECT_EQ(last["set_hive"]["hive"], hive);

  // The refusal quotes the path it was given, byte for byte.
  const std::string dylib("/no\0such\xff/core.dylib", 20);
  auto access = m.call("access");
  ASSERT_TRUE(isNull(access->wait(kAnswerLimit)));
  m.onMain([&] { m.plugin()->dylib = dylib; });
  auto refused = m.call("access");
  auto answer = refused->wait(kAnswerLimit);
  ASSERT_TRUE(answer && std::holds_alternative<ui::ErrorAnswer>(*answer)) << describeAnswer(answer);
  const auto& error = std::get<ui::ErrorAnswer>(*answer);
  EXPECT_EQ(error.code, "E_CORE_PATH");
  EXPECT_EQ(error.message, "Failed to lookup '" + dylib + "'");
  EXPECT_LT(refused->latency(), 3000ms);
}

// A caller that the helper serves, sending what no proxy sends: each is refused, nothing runs.
TEST(HelperWire, MalformedMessagesAreRefused) {
  PrivateMachine m;
  ASSERT_TRUE(isNull(m.call("access")->wait(kAnswerLimit)));
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_new(&bus), 0);
  sd_bus_set_address(bus, m.busAddress().c_str());
  sd_bus_set_bus_client(bus, 1);
  ASSERT_GE(sd_bus_start(bus), 0);
  const std::string path = platform::xpc::dbus::objectPathFor(kHelperMachServiceName);
  struct Case {
    const char* what;
    const char* member;
    std::function<int(sd_bus_message*)> append;
    const char* error;
  };
  const std::vector<Case> cases{
      {"a text argument", "access", [&](sd_bus_message* c) { return sd_bus_message_append(c, "s", m.dylib().c_str()); },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"too few arguments", "setHive", [&](sd_bus_message* c) { return platform::xpc::dbus::appendArguments(c, {m.dylib()}); },
       "org.freedesktop.DBus.Error.UnknownMethod"},
      {"too many arguments", "iosOff",
       [&](sd_bus_message* c) { return platform::xpc::dbus::appendArguments(c, {m.dylib(), "x"}); },
       "org.freedesktop.DBus.Error.UnknownMethod"},
      {"no such operation", "runAsRoot", [](sd_bus_message*) { return 0; }, "org.freedesktop.DBus.Error.UnknownMethod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
    ASSERT_GE(sd_bus_message_new_method_call(bus, &call, kHelperMachServiceName, path.c_str(), kHelperMachServiceName,
                                             c.member),
              0);
    ASSERT_GE(c.append(call), 0);
    EXPECT_LT(sd_bus_call(bus, call, 0, &error, &reply), 0);
    EXPECT_STREQ(error.name, c.error);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
  }
  sd_bus_flush_close_unref(bus);
  EXPECT_TRUE(m.waitForRecords([](const std::vector<CoreRecord>& records) { return records.empty(); }, 0ms))
      << "nothing reached the core";
}

TEST(HelperSecrets, SettingsRecordIsForItsOwnerAlone) {
  PrivateMachine m;
  ASSERT_TRUE(isNull(m.call("set_token", args({{"app", "a"}, {"uid", "u"}, {"token", "tok-secret"}, {"device", "d"},
                                               {"version", "v"}}))
                         ->wait(kAnswerLimit)));
  struct stat info {};
  ASSERT_EQ(::stat((m.root() / "core-record.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(HelperSecrets, HelperMemoryIsClosedToProcessesOfItsOwnUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping one capability of root needs root";
  PrivateMachine m;
  ASSERT_TRUE(isNull(m.call("access")->wait(kAnswerLimit)));
  auto pid = m.helperPid();
  ASSERT_TRUE(pid);
  pid_t ordinary = ::fork();
  if (ordinary == 0) {
    ::pause();
    std::_Exit(0);
  }
  EXPECT_EQ(peer(0, "peek", std::to_string(ordinary)), "attachable") << "the probe reaches an ordinary process";
  ::kill(ordinary, SIGKILL);
  ::waitpid(ordinary, nullptr, 0);
  EXPECT_EQ(peer(0, "peek", std::to_string(*pid)), "refused") << "the helper is not dumpable";
}

TEST(HelperName, OnlyTheMachineUserMayOwnOrQueueForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  PrivateMachine m;
  m.installHelperFileOnly();
  m.registerHelperJob();
  EXPECT_EQ(peer(kNobody, "own", m.busAddress()), "org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_EQ(peer(kNobody, "queue", m.busAddress()), "org.freedesktop.DBus.Error.AccessDenied");

  ASSERT_TRUE(isNull(m.call("access")->wait(kAnswerLimit)));
  auto helper = m.helperPid();
  ASSERT_TRUE(helper);
  EXPECT_EQ(peer(kNobody, "queue", m.busAddress()), "org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_EQ(peer(kNobody, "own", m.busAddress()), "org.freedesktop.DBus.Error.AccessDenied");

  // With nobody waiting for the name, the helper's end leaves the host nothing but a new helper
  // (launched by the host's resend after the interruption).
  ::kill(*helper, SIGKILL);
  std::optional<pid_t> relaunched;
  for (int i = 0; i < 500 && (!relaunched || *relaunched == *helper); ++i) {
    std::this_thread::sleep_for(20ms);
    relaunched = m.helperPid();
  }
  ASSERT_TRUE(relaunched && *relaunched != *helper);
  EXPECT_EQ(::kill(*relaunched, 0), 0);
  auto version = m.call("get_tunnel_version");
  EXPECT_EQ(describeAnswer(version->wait(kAnswerLimit)), "success(\"veltrano-core 2.7.1\")");
  EXPECT_LT(version->latency(), 3000ms);
  EXPECT_TRUE(m.output().empty());
}

}  // namespace
