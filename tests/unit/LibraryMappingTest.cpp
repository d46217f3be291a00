// Which file a mapping of /proc/<pid>/maps is of: the helper's check that the library mapped is
// the file it checked.
#include "helper/LibraryMapping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Builds a stat record with only the device and the inode set and every other field zero, so the
// cases below differ from one another in nothing but these two.
struct stat fileAt(unsigned major, unsigned minor, ino_t inode) {
  struct stat info {};
  // makedev packs a major and a minor number into one dev_t; the maps line writes them in hex, so
  // "08:11" is major 8 and minor 0x11.
  info.st_dev = makedev(major, minor);
  info.st_ino = inode;
  return info;
}

TEST(LibraryMapping, AMappingIsOfAFileByItsDeviceAndInodeTogether) {
  // The range is half-open: it holds 0x7f0000001000 up to but not including 0x7f0000003000, mapped
  // at file offset 0x1000 from device 08:11, inode 1234.
  const std::string line = "7f0000001000-7f0000003000 r--p 00001000 08:11 1234   /usr/lib/veltrano/core.dylib";
  struct Case {
    const char* what;
    uintptr_t address;
    struct stat file;
    std::optional<bool> mapped;
  };
  // true needs the address inside the range and both device and inode equal; false means inside
  // the range but either one differs; nullopt means the address is outside, so 0x7f0000003000, the
  // range's end, gives nullopt.
  const std::vector<Case> cases{
      {"the file checked", 0x7f0000002000, fileAt(8, 0x11, 1234), true},
      {"the same inode on another device", 0x7f0000002000, fileAt(8, 0x12, 1234), false},
      {"the same inode on a device of another major", 0x7f0000002000, fileAt(9, 0x11, 1234), false},
      {"another inode on the device", 0x7f0000002000, fileAt(8, 0x11, 1235), false},
      {"an address before the range", 0x7f0000000fff, fileAt(8, 0x11, 1234), std::nullopt},
      {"the address just past the range", 0x7f0000003000, fileAt(8, 0x11, 1234), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(helper::mappingAt(line, c.address, c.file), c.mapped);
  }
  // A line that does not parse as a mapping gives nullopt, just as an address outside the range
  // does.
  EXPECT_EQ(helper::mappingAt("not a mapping", 0x7f0000002000, fileAt(8, 0x11, 1234)), std::nullopt);
}

// This test's own code, as the kernel lists it.
TEST(LibraryMapping, ThisProgramsCodeIsMappedFromItsFile) {
  struct stat self {};
  // stat follows the /proc/self/exe link, so self holds the running binary's own device and inode.
  ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
  struct stat elsewhere = self;
  // The same inode with the major number one higher cannot be this binary, so the code's line must
  // answer false for it.
  elsewhere.st_dev = makedev(major(self.st_dev) + 1, minor(self.st_dev));
  // fileAt's address lies in this binary's code, so exactly one line of the maps holds it.
  const auto address = reinterpret_cast<uintptr_t>(&fileAt);
  std::optional<bool> mapped;
  std::optional<bool> mappedElsewhere;
  std::ifstream maps("/proc/self/maps");
  // The loop stops at the first line whose range holds the address; both calls see that same line
  // on each pass, so mappedElsewhere ends up judged on the line that answered true.
  for (std::string line; std::getline(maps, line) && !mapped;) {
    mapped = helper::mappingAt(line, address, self);
    mappedElsewhere = helper::mappingAt(line, address, elsewhere);
  }
  EXPECT_EQ(mapped, true);
  EXPECT_EQ(mappedElsewhere, false);
}

}  // namespace
