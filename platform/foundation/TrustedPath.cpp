/*
 * Walks an absolute path from "/" one component at a time, with openat on the folder opened
 * before, checking each component's type, owner and mode before going on. refusalOf() joins
 * trustOf(), which classes one stat result, with the class of the folder above, so a sticky folder
 * inside another sticky one is refused. openTrusted() ends on a regular file and may also check a
 * caller's rights through CallerIdentity and callerMay(); openTrustedFolder() ends on a folder and
 * may create missing ones. Both return the last descriptor, or an invalid one with the reason in
 * why.
 */
#include "platform/foundation/TrustedPath.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/foundation/SystemError.h"

namespace platform::foundation {

// The self check keeps a self-move from closing the descriptor it is meant to keep.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

void FileDescriptor::reset() {
  // fd is left at -1, so a second reset() or the destructor closes nothing more.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

CallerIdentity CallerIdentity::ofUser(uid_t uid) {
  CallerIdentity caller{uid, {}};
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r reports ERANGE while the buffer is too small; the buffer doubles from 16384 until
  // the call fits or it reaches 1u << 20, after which the ERANGE leads to the empty group list
  // below.
  std::vector<char> buffer(16384);
  int r = 0;
  while ((r = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // With no entry or an error, groups stay empty, so callerMay grants only the others' bits unless
  // the caller owns the file.
  if (r != 0 || found == nullptr) return caller;
  std::vector<gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    // entry.pw_name points into buffer, which must outlive this call; getgrouplist returns -1 when
    // the array is too small.
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      break;
    }
    // Too small: `count` now says how many there are.
    groups.resize(std::max(static_cast<size_t>(count), groups.size() * 2));
  }
  caller.groups = std::move(groups);
  return caller;
}

bool callerMay(const CallerIdentity& caller, const struct stat& info, int wanted) {
  // uid 0 is granted every request without looking at the mode.
  if (caller.uid == 0) return true;
  // Only one class applies: the owner's or the group's bits replace the others' ones, shifted into
  // the same positions, so an owner of a mode 0074 file is refused read although others may read.
  mode_t bits = info.st_mode & S_IRWXO;
  if (info.st_uid == caller.uid) {
    bits = (info.st_mode & S_IRWXU) >> 6;
  } else if (std::find(caller.groups.begin(), caller.groups.end(), info.st_gid) != caller.groups.end()) {
    bits = (info.st_mode & S_IRWXG) >> 3;
  }
  // wanted is put into the others' bit positions to match bits: X_OK for a stranger on mode 0755
  // needs 01 against bits 05 and passes.
  mode_t needed = ((wanted & R_OK) != 0 ? S_IROTH : 0) | ((wanted & W_OK) != 0 ? S_IWOTH : 0) |
                  ((wanted & X_OK) != 0 ? S_IXOTH : 0);
  return (bits & needed) == needed;
}

namespace {
enum class Trust {
  Closed,    // owned by root or this process's user, and writable by nobody else
  Sticky,    // as Closed, but a folder with the sticky bit that others may write
  Refused,
};

// Only the owner and the group and other write bits decide; owner and group read bits do not
// matter.
Trust trustOf(const struct stat& info) {
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) return Trust::Refused;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return Trust::Closed;
  // Only a folder can be Sticky; a regular file that group or others may write is refused even
  // with S_ISVTX set.
  if (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0) return Trust::Sticky;
  return Trust::Refused;
}

// Why a component is refused, or nothing when it may be used. `below` is the trust of the
// folder it is in (Closed for "/").
std::string refusalOf(const std::string& name, const struct stat& info, Trust below, bool last,
                      const CallerIdentity* caller) {
  // Type comes first: every component but the last must be a folder and the last a regular file,
  // so a path ending on a folder is refused.
  if (last ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode)) {
    return name + (last ? " is not a regular file" : " is not a folder");
  }
  Trust trust = trustOf(info);
  if (trust == Trust::Refused) return name + " may be changed by others than root";
  // Others may create entries in a sticky folder, but not take away or rename ours: what is in
  // it must be closed to them, or they could replace what lies below it.
  if (trust == Trust::Sticky && below == Trust::Sticky) {
    return name + " may be changed by others than root (it is in a folder that others may write)";
  }
  // Runs after the trust checks, so a component others may change is reported as such, whatever
  // the caller's rights.
  if (caller != nullptr && !callerMay(*caller, info, last ? R_OK : X_OK)) {
    return name + (last ? " may not be read by the caller" : " may not be searched by the caller");
  }
  return {};
}
}  // namespace

FileDescriptor openTrusted(const std::string& path, std::string& why, const CallerIdentity* caller) {
  // The NUL check is needed because c_str() would end a component at its first NUL and open
  // something other than what the string names.
  if (path.empty() || path.front() != '/') {
    why = "not an absolute path";
    return {};
  }
  if (path.find('\0') != std::string::npos) {
    why = "a NUL byte in the path";
    return {};
  }
  std::vector<std::string> components;
  // start may equal the size, so a trailing slash gives an empty last part; empty parts and "."
  // are dropped, so "/a//./b/" gives a and b, and any ".." refuses the path before anything is
  // opened.
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      why = "a \"..\" component";
      return {};
    }
    if (!part.empty() && part != ".") components.push_back(std::move(part));
    start = end + 1;
  }
  // "/" or "/./" names nothing below the root.
  if (components.empty()) {
    why = "not a file";
    return {};
  }
  FileDescriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (current.fd < 0 || ::fstat(current.fd, &info) != 0) {
    why = "cannot open the root folder";
    return {};
  }
  Trust trust = Trust::Closed;
  // The root is judged as a folder with Closed above it; the class it earns itself is what the
  // first component is judged against.
  if (why = refusalOf("the root folder", info, trust, false, caller); !why.empty()) return {};
  trust = trustOf(info);
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    const std::string name = "\"" + components[i] + "\"";
    // With O_NOFOLLOW an O_PATH open of a symbolic link gives the link itself, and refusalOf then
    // finds no regular file; on middle parts O_DIRECTORY makes the open fail on anything but a
    // folder.
    int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    FileDescriptor next(::openat(current.fd, components[i].c_str(), flags));
    if (next.fd < 0) {
      why = "cannot open " + name + ": " + systemErrorText(errno);
      return {};
    }
    if (::fstat(next.fd, &info) != 0) {
      why = "cannot inspect " + name;
      return {};
    }
    // trust still holds the folder above's class while next is judged, and takes next's own only
    // afterwards.
    if (why = refusalOf(name, info, trust, last, caller); !why.empty()) return {};
    trust = trustOf(info);
    // The move closes the folder left behind; after the last round current holds the file.
    current = std::move(next);
  }
  return current;
}

FileDescriptor openTrustedFolder(const std::string& path, bool create, std::string& why,
                                 const BeforeCreatingFolder& beforeCreating) {
  // A ".." is refused only when reached, so folders before it may already have been created.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    why = "\"" + path + "\" is not an absolute path";
    return {};
  }
  FileDescriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  // Here the root and every folder must be Closed: a sticky folder such as /tmp on the way refuses
  // the path.
  if (!current.valid() || ::fstat(current.fd, &info) != 0 || trustOf(info) != Trust::Closed) {
    why = "\"/\" may be changed by others than root";
    return {};
  }
  std::string walked;
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // walked is the path so far, for the reasons and for beforeCreating: "/a//b" walks "/a", then
    // "/a/b".
    walked += "/" + part;
    if (part == "..") {
      why = "\"" + walked + "\" goes up a folder";
      return {};
    }
    FileDescriptor next(::openat(current.fd, part.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    // Only a missing folder is created; any other failure, or ENOENT without create, goes on to
    // the error below.
    if (!next.valid() && errno == ENOENT && create) {
      if (beforeCreating && !beforeCreating(walked, why)) return {};
      // EEXIST is let through: a folder made by someone else in between is reopened and checked
      // below like any other.
      if (::mkdirat(current.fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
        why = "cannot create \"" + walked + "\": " + systemErrorText(errno);
        return {};
      }
      next = FileDescriptor(::openat(current.fd, part.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    }
    // errno is the last openat's; a symbolic link or a file where a folder should be gives ENOTDIR
    // or ELOOP and reads as no folder.
    if (!next.valid()) {
      why = errno == ENOTDIR || errno == ELOOP ? "\"" + walked + "\" is not a folder"
                                               : "cannot open \"" + walked + "\": " + systemErrorText(errno);
      return {};
    }
    // Created folders are checked as well; mkdirat's 0755, reduced by the umask, never lets group
    // or others write.
    if (::fstat(next.fd, &info) != 0 || trustOf(info) != Trust::Closed) {
      why = "\"" + walked + "\" may be changed by others than root";
      return {};
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace platform::foundation
