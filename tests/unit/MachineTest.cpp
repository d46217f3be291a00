// Where system paths land on each kind of machine, and which kind the environment chooses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/machine/Machine.h"
#include "platform/machine/SystemMachine.h"

namespace {
using platform::machine::Machine;

struct PathCase {
  const char* path;
  const char* expected;
};

TEST(MachineTest, MappedPrefixesWinOverTheRoot) {
  // "/m" is the root that unmapped absolute paths land under, as the "/etc/hosts" case shows.
  Machine machine("/m", "/m/App.app", 0);
  // The two prefixes overlap; paths under the longer "/Library/PrivilegedHelperTools" take its
  // target, and other paths under "/Library" take "/srv/library".
  machine.mapPath("/Library/PrivilegedHelperTools", "/usr/local/libexec/veltrano");
  machine.mapPath("/Library", "/srv/library");
  // Paths are normalised first, so "..", "." and doubled slashes are dropped, and ".." at the root
  // stays at the root. Prefixes match whole components only, so "PrivilegedHelperToolsX" falls to
  // "/Library". A relative path lands on "/m/.unreachable".
  for (const PathCase& c : {
           PathCase{"/Library/PrivilegedHelperTools/com.veltrano.app.helper",
                    "/usr/local/libexec/veltrano/com.veltrano.app.helper"},
           PathCase{"/Library/PrivilegedHelperTools", "/usr/local/libexec/veltrano"},
           PathCase{"/Library/PrivilegedHelperTools/../LaunchDaemons/x.plist", "/srv/library/LaunchDaemons/x.plist"},
           PathCase{"/Library/PrivilegedHelperToolsX/y", "/srv/library/PrivilegedHelperToolsX/y"},
           PathCase{"//Library//PrivilegedHelperTools/./h", "/usr/local/libexec/veltrano/h"},
           PathCase{"/etc/hosts", "/m/etc/hosts"},
           PathCase{"/../etc/hosts", "/m/etc/hosts"},
           PathCase{"relative/path", "/m/.unreachable"},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(machine.resolve(c.path).string(), c.expected);
  }
}

// NOLINTBEGIN(concurrency-mt-unsafe): no other thread reads the environment during these cases
class BootTest : public ::testing::Test {
 protected:
  // Each case starts with none of the three variables set; values that were set before are kept in
  // saved_ so TearDown can put them back.
  void SetUp() override {
    for (const char* name : {"VELTRANO_MACHINE", "VELTRANO_MACHINE_ROOT", "DBUS_SYSTEM_BUS_ADDRESS"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    ::unsetenv("VELTRANO_MACHINE");
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Name and value of each variable that was set before the case, in the order read.
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(BootTest, SystemKindIsThisSystemWithRootAsThePrivilegedUser) {
  ::setenv("VELTRANO_MACHINE", "system", 1);
  std::string why;
  // On refusal boot returns an empty result and writes the reason into why, which the assertion
  // prints.
  auto machine = Machine::boot("/opt/App.app", why);
  ASSERT_TRUE(machine) << why;
  // The system kind runs on this machine as it is: uid 0 is the privileged user, only the helper
  // tools' folder is mapped, and "/etc/hosts" stays as written.
  EXPECT_EQ(machine->privilegedUid(), 0u);
  EXPECT_EQ(machine->resolve("/Library/PrivilegedHelperTools/com.veltrano.app.helper").string(),
            "/usr/local/libexec/veltrano/com.veltrano.app.helper");
  EXPECT_EQ(machine->resolve("/etc/hosts").string(), "/etc/hosts");
  EXPECT_NE(machine->helperBlessing(), nullptr);
  // With DBUS_SYSTEM_BUS_ADDRESS unset, the default socket is used; once the variable is set, its
  // value is returned instead.
  EXPECT_EQ(platform::machine::systemBusAddress(), "unix:path=/run/dbus/system_bus_socket");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/other", 1);
  EXPECT_EQ(platform::machine::systemBusAddress(), "unix:path=/tmp/other");
}

TEST_F(BootTest, PrivateKindNeedsItsFolderAndBusAndOtherKindsAreRefused) {
  std::string why;
  // With VELTRANO_MACHINE unset (SetUp cleared it), boot refuses, and its reason names
  // VELTRANO_MACHINE_ROOT, which SetUp also cleared.
  EXPECT_FALSE(Machine::boot("/opt/App.app", why));
  EXPECT_NE(why.find("VELTRANO_MACHINE_ROOT"), std::string::npos) << why;
  ::setenv("VELTRANO_MACHINE", "mainframe", 1);
  // why is cleared so the search below cannot match the earlier reason.
  why.clear();
  EXPECT_FALSE(Machine::boot("/opt/App.app", why));
  // An unknown kind is refused, and the reason quotes its name.
  EXPECT_NE(why.find("\"mainframe\""), std::string::npos) << why;
}
// NOLINTEND(concurrency-mt-unsafe)

}  // namespace
