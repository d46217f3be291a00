// The trusted-path opener's decisions, without root: who may reach a file by its mode bits, and
// which paths are closed enough to be opened for privileged code (in a tree under /tmp, whose
// sticky bit is one of the cases).
#include "platform/foundation/TrustedPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using platform::foundation::CallerIdentity;
using platform::foundation::callerMay;
using platform::foundation::openTrusted;
using platform::foundation::openTrustedFolder;

// kCaller and kOwner differ, so a case's owner bits apply to exactly one of them. kTeam and
// kOtherTeam differ in the same way for group bits.
constexpr uid_t kCaller = 4242;
constexpr uid_t kOwner = 5151;
constexpr gid_t kTeam = 700;
constexpr gid_t kOtherTeam = 701;

// Builds a stat by hand with only owner, group and mode set and every other field zero. callerMay
// reads no file, so no real file or user is needed.
struct stat statOf(uid_t uid, gid_t gid, mode_t mode) {
  struct stat info {};
  info.st_uid = uid;
  info.st_gid = gid;
  info.st_mode = mode;
  return info;
}

// The cases expect only the class the caller falls into to count: owner bits when the uid matches,
// even if the group or other bits would allow; group bits when the file's group is among the
// caller's groups; other bits otherwise. Every bit in `wanted` must be granted, e.g. R_OK|X_OK on
// 0644 fails for want of X. Uid 0 passes even on mode 0000.
TEST(CallerMayTest, ModeBitsOfTheCallersOwnClassDecide) {
  struct Case {
    const char* what;
    CallerIdentity caller;
    struct stat file;
    int wanted;
    bool may;
  };
  const CallerIdentity plain{kCaller, {kOtherTeam}};
  // kTeam is the second entry, so a match must look through the whole group list, not just its
  // first entry.
  const CallerIdentity member{kCaller, {kOtherTeam, kTeam}};  // a supplementary group
  const std::vector<Case> cases{
      {"owner, owner may read", plain, statOf(kCaller, kTeam, S_IFREG | 0600), R_OK, true},
      {"owner, only others may read", plain, statOf(kCaller, kTeam, S_IFREG | 0044), R_OK, false},
      {"member, group may read", member, statOf(kOwner, kTeam, S_IFREG | 0640), R_OK, true},
      {"member, only others may read", member, statOf(kOwner, kTeam, S_IFREG | 0604), R_OK, false},
      {"not a member, group may read", plain, statOf(kOwner, kTeam, S_IFREG | 0640), R_OK, false},
      {"other, others may read", plain, statOf(kOwner, kTeam, S_IFREG | 0644), R_OK, true},
      {"other, others may execute only", plain, statOf(kOwner, kTeam, S_IFREG | 0711), R_OK, false},
      {"other, folder others may search", plain, statOf(kOwner, kTeam, S_IFDIR | 0711), X_OK, true},
      {"other, folder others may only list", plain, statOf(kOwner, kTeam, S_IFDIR | 0744), X_OK, false},
      {"member, folder the group may search", member, statOf(kOwner, kTeam, S_IFDIR | 0750), X_OK, true},
      {"primary group", CallerIdentity{kCaller, {kTeam}}, statOf(kOwner, kTeam, S_IFDIR | 0750), X_OK, true},
      {"no groups known", CallerIdentity{kCaller, {}}, statOf(kOwner, kTeam, S_IFDIR | 0750), X_OK, false},
      {"both wanted, one given", plain, statOf(kOwner, kTeam, S_IFREG | 0644), R_OK | X_OK, false},
      {"both wanted, both given", plain, statOf(kOwner, kTeam, S_IFREG | 0755), R_OK | X_OK, true},
      {"another uid's owner bits", plain, statOf(kOwner, kTeam, S_IFREG | 0700), R_OK, false},
      {"root, nothing given", CallerIdentity{0, {}}, statOf(kOwner, kTeam, S_IFREG | 0000), R_OK, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(callerMay(c.caller, c.file, c.wanted), c.may);
  }
}

// ofUser takes groups from the user database. For a uid the test takes as unknown, it is expected
// to give an empty group list rather than fail.
TEST(CallerMayTest, UserDatabaseGivesTheGroupsOfAUid) {
  CallerIdentity root = CallerIdentity::ofUser(0);
  EXPECT_EQ(root.uid, 0u);
  EXPECT_NE(std::find(root.groups.begin(), root.groups.end(), 0u), root.groups.end()) << "root's primary group";
  CallerIdentity unknown = CallerIdentity::ofUser(3999999);
  EXPECT_TRUE(unknown.groups.empty());
}

// A tree under /tmp, removed at the end.
class TrustedPathTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so `pattern` becomes the made path. The chmod fixes the
  // base at 0755 whatever the umask, so only the folders made by each test vary.
  void SetUp() override {
    std::string pattern = "/tmp/veltrano-trusted-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  }
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // A folder with `mode`, its parents as they are.
  fs::path folder(const fs::path& relative, mode_t mode) {
    // create_directories makes missing parents with the default mode; only the last folder gets
    // `mode` from the chmod below.
    fs::path path = base_ / relative;
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
  }
  fs::path file(const fs::path& relative, mode_t mode) {
    fs::path path = base_ / relative;
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // the chmod.
    std::ofstream(path) << "a library\n";
    ::chmod(path.c_str(), mode);
    return path;
  }

  fs::path base_;
};

// Opened without a caller, so only who may change the file and the folders above it matters. The
// cases expect refusal for any folder its group or others may write, unless it is sticky with only
// closed entries below it. A sticky folder inside a sticky folder is refused. A file others may
// write is refused even with its sticky bit set. Links, missing files and a folder given as the
// file are also refused.
TEST_F(TrustedPathTest, OpensOnlyWhatNobodyButItsOwnerCanChange) {
  folder("lib", 0755);
  file("lib/core.dylib", 0644);
  file("lib/writable.dylib", 0666);
  folder("sticky", 01777);
  folder("sticky/closed", 0755);
  file("sticky/closed/core.dylib", 0644);
  file("sticky/core.dylib", 0644);
  file("sticky/writable.dylib", 0666);
  folder("sticky/open", 0777);
  file("sticky/open/core.dylib", 0644);
  folder("sticky/sticky", 01777);
  folder("sticky/sticky/closed", 0755);
  file("sticky/sticky/closed/core.dylib", 0644);
  folder("sticky/groupsticky", 01775);
  file("sticky/groupsticky/core.dylib", 0644);
  file("lib/sticky-writable.dylib", 01666);
  folder("open", 0777);
  file("open/core.dylib", 0644);
  folder("group", 0775);
  file("group/core.dylib", 0644);
  // Both links point at targets that open on their own. A refusal can therefore come only from the
  // link in a sticky folder, not from what it reaches.
  fs::create_symlink(base_ / "lib/core.dylib", base_ / "sticky/link.dylib");
  fs::create_directory_symlink(base_ / "lib", base_ / "sticky/linked");
  struct Case {
    const char* what;
    fs::path path;
    bool opens;
  };
  const std::vector<Case> cases{
      {"closed folders (and /tmp above them)", "lib/core.dylib", true},
      {"a file others may write", "lib/writable.dylib", false},
      {"a sticky file others may write (the sticky bit counts for folders only)", "lib/sticky-writable.dylib", false},
      {"a closed folder in a sticky folder", "sticky/closed/core.dylib", true},
      {"a closed file in a sticky folder", "sticky/core.dylib", true},
      {"a file others may write in a sticky folder", "sticky/writable.dylib", false},
      {"a folder others may write in a sticky folder", "sticky/open/core.dylib", false},
      {"a sticky folder in a sticky folder", "sticky/sticky/closed/core.dylib", false},
      {"a sticky folder its group may write in a sticky folder", "sticky/groupsticky/core.dylib", false},
      {"a folder others may write, not sticky", "open/core.dylib", false},
      {"a folder its group may write, not sticky", "group/core.dylib", false},
      {"a symbolic link in a sticky folder", "sticky/link.dylib", false},
      {"a symbolic link to a folder in a sticky folder", "sticky/linked/core.dylib", false},
      {"a missing file in a sticky folder", "sticky/missing.dylib", false},
      {"a sticky folder as the file", "sticky", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    // The second expectation checks that `why` stays empty exactly when the open succeeds, and
    // carries a reason otherwise.
    auto opened = openTrusted((base_ / c.path).string(), why);
    EXPECT_EQ(opened.valid(), c.opens) << why;
    EXPECT_EQ(why.empty(), c.opens) << why;
  }
}

// Only root can give a file to another user: what others own is refused, sticky bit or not.
TEST_F(TrustedPathTest, RefusesWhatAnotherUserOwnsInAStickyFolder) {
  // Giving a file to another uid needs root, so without root the test is skipped rather than
  // failed.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  folder("sticky", 01777);
  folder("sticky/theirs", 0755);
  file("sticky/theirs/core.dylib", 0644);
  file("sticky/their.dylib", 0644);
  folder("theirsticky", 01777);
  folder("theirsticky/closed", 0755);
  file("theirsticky/closed/core.dylib", 0644);
  // The chowns make a folder, a file and a sticky folder belong to kOwner. All three paths below
  // must then be refused with the same reason.
  ASSERT_EQ(::chown((base_ / "sticky/theirs").c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chown((base_ / "sticky/their.dylib").c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chown((base_ / "theirsticky").c_str(), kOwner, kOwner), 0);
  for (const char* path : {"sticky/theirs/core.dylib", "sticky/their.dylib", "theirsticky/closed/core.dylib"}) {
    SCOPED_TRACE(path);
    std::string why;
    EXPECT_FALSE(openTrusted((base_ / path).string(), why).valid());
    EXPECT_NE(why.find("may be changed by others than root"), std::string::npos) << why;
  }
}

// Opened for a caller: its own rights on every folder and the file, and a refusal before the
// walk looks at anything the caller could not reach.
TEST_F(TrustedPathTest, OpensForACallerOnlyWhatTheCallerCouldRead) {
  // The base's group is read back, so `member` is in the group that the folders made here carry.
  // `stranger` is not.
  struct stat info {};
  ASSERT_EQ(::stat(base_.c_str(), &info), 0);
  const gid_t ours = info.st_gid;
  folder("lib", 0755);
  file("lib/core.dylib", 0644);
  file("lib/secret.dylib", 0600);
  folder("private", 0700);
  file("private/core.dylib", 0644);
  folder("searchable", 0711);
  file("searchable/core.dylib", 0644);
  folder("team", 0750);
  file("team/core.dylib", 0644);
  const CallerIdentity stranger{kCaller, {kOtherTeam}};
  const CallerIdentity member{kCaller, {kOtherTeam, ours}};
  struct Case {
    const char* what;
    CallerIdentity caller;
    fs::path path;
    bool opens;
    const char* why;
  };
  // The last component is checked as a file, so "private" fails for its type rather than for
  // search rights. A missing file under "private" fails for search, showing nothing inside an
  // unreachable folder is examined.
  const std::vector<Case> cases{
      {"open to all", stranger, "lib/core.dylib", true, ""},
      {"a file only its owner may read", stranger, "lib/secret.dylib", false, "may not be read by the caller"},
      {"a folder only its owner may enter", stranger, "private/core.dylib", false, "may not be searched by the caller"},
      {"a missing file in a folder the caller may not enter", stranger, "private/missing.dylib", false,
       "may not be searched by the caller"},
      {"not a file, in a folder the caller may not enter", stranger, "private", false, "is not a regular file"},
      {"a folder the caller may search but not list", stranger, "searchable/core.dylib", true, ""},
      {"a folder of the caller's group", member, "team/core.dylib", true, ""},
      {"a folder of a group the caller is not in", stranger, "team/core.dylib", false,
       "may not be searched by the caller"},
      {"root", CallerIdentity{0, {}}, "private/core.dylib", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    auto opened = openTrusted((base_ / c.path).string(), why, &c.caller);
    EXPECT_EQ(opened.valid(), c.opens) << why;
    // An empty expected reason matches any text, since find of an empty string returns 0.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  // Without a caller, only the owner rule applies.
  std::string why;
  // Both paths belong to the test's own user. With no caller to check, the 0700 folder and the
  // 0600 file open.
  EXPECT_TRUE(openTrusted((base_ / "private/core.dylib").string(), why).valid()) << why;
  EXPECT_TRUE(openTrusted((base_ / "lib/secret.dylib").string(), why).valid()) << why;
}

// The folders root writes into: every folder from "/" down closed to all but root (or this
// process's user), a sticky folder included, and never reached through a link. Needs a place
// whose folders from "/" down are all closed (not /tmp): one made in /run, or else in the
// folder the test runs in.
class TrustedFolderTest : public ::testing::Test {
 protected:
  // Tries /run first, then the working folder. A place is used only if openTrustedFolder accepts
  // it as closed and mkdtemp succeeds there; otherwise the test is skipped.
  void SetUp() override {
    for (const fs::path& place : {fs::path("/run"), fs::current_path()}) {
      std::string pattern = (place / "veltrano-folders-XXXXXX").string();
      std::string why;
      if (!openTrustedFolder(place.string(), false, why).valid() || ::mkdtemp(pattern.data()) == nullptr) continue;
      base_ = pattern;
      ::chmod(base_.c_str(), 0755);
      return;
    }
    GTEST_SKIP() << "no place here whose folders from / down are closed to others";
  }
  // base_ stays empty when SetUp skipped, and then nothing is removed.
  void TearDown() override {
    std::error_code ignored;
    if (!base_.empty()) fs::remove_all(base_, ignored);
  }
  fs::path folder(const fs::path& relative, mode_t mode) {
    fs::path path = base_ / relative;
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
  }

  fs::path base_;
};

// The cases expect refusal if any folder from the target up may be written by its group or others,
// or is sticky. A link as the last component is refused as not a folder. With creation off, a
// missing folder reports the system's error text.
TEST_F(TrustedFolderTest, OpensOnlyFoldersNobodyButItsOwnerCanChangeAndNeverThroughALink) {
  folder("closed/below", 0755);
  folder("open/closed", 0755);
  ::chmod((base_ / "open").c_str(), 0777);
  folder("sticky/closed", 0755);
  ::chmod((base_ / "sticky").c_str(), 01777);
  folder("group", 0775);
  fs::create_directory_symlink(base_ / "closed/below", base_ / "link");
  fs::create_directory_symlink(base_ / "open/closed", base_ / "link-into-open");
  struct Case {
    const char* what;
    fs::path path;
    bool opens;
    const char* why;
  };
  const std::vector<Case> cases{
      {"closed folders", "closed/below", true, ""},
      {"a folder others may write", "open", false, "may be changed by others than root"},
      {"a closed folder in one others may write", "open/closed", false, "may be changed by others than root"},
      {"a sticky folder (others may put files in it)", "sticky", false, "may be changed by others than root"},
      {"a closed folder in a sticky one", "sticky/closed", false, "may be changed by others than root"},
      {"a folder its group may write", "group", false, "may be changed by others than root"},
      {"a link to closed folders", "link", false, "is not a folder"},
      {"a link to a closed folder in one others may write", "link-into-open", false, "is not a folder"},
      {"a missing folder, not created", "missing", false, "No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_EQ(openTrustedFolder((base_ / c.path).string(), false, why).valid(), c.opens) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST_F(TrustedFolderTest, CreatesMissingFoldersClosedTellingEachBeforeItIsMade) {
  std::vector<std::string> told;
  std::string why;
  const fs::path wanted = base_ / "made/deeper";
  // The callback is given each folder before it is made, and here records it. Returning whether
  // the folder is still absent shows the telling comes before the making. Its second argument, a
  // reason string, is left alone.
  auto opened = openTrustedFolder(wanted.string(), true, why, [&told](const std::string& folder, std::string&) {
    told.push_back(folder);
    return !fs::exists(folder);
  });
  ASSERT_TRUE(opened.valid()) << why;
  // Only the two missing folders are told, parent first; the existing base is not.
  EXPECT_EQ(told, (std::vector<std::string>{(base_ / "made").string(), wanted.string()}));
  // The made folder is 0755 whatever the umask.
  EXPECT_EQ(fs::status(wanted).permissions(), fs::perms(0755));
  // Nothing is created through a link.
  fs::create_directory_symlink(base_ / "made", base_ / "link");
  // "link" is a path component here. The walk is expected to refuse it and to create nothing at
  // its target.
  EXPECT_FALSE(openTrustedFolder((base_ / "link/new").string(), true, why).valid());
  EXPECT_FALSE(fs::exists(base_ / "made/new"));
}

}  // namespace
