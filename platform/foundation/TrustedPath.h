// Opening a path that only trusted users can change, for code that runs with privileges: the
// helper's core library loader and the root blessing service.
//
// A path is walked from "/" one component at a time with openat(O_PATH | O_NOFOLLOW), so that a
// symbolic link is never followed and what is checked is what is used. Each component must be
// owned by root or this process's user, and writable by nobody else, with one exception: a
// folder with the sticky bit (such as /tmp) may be writable by others, because they can neither
// rename nor remove an entry in it that they do not own; the entry below such a folder must then
// be owned as above and writable by nobody else, sticky or not. The caller keeps the descriptor
// and acts on it, never on the name again. Any thread.
//
// Opened for a caller (optional), the walk also checks that caller's own rights, so that a
// privileged process opens nothing for it that it could not open itself: search on every folder
// from "/" down, read on the file. A component the caller may not reach is refused before the
// next one is looked at, so the outcome tells the caller nothing about what lies beyond it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform::foundation {

// An owned file descriptor, closed when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int value) : fd(value) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  void reset();
  [[nodiscard]] bool valid() const { return fd >= 0; }

  int fd = -1;
};

// The user a privileged process opens a path for: a uid, as a reliable source reports it (the
// bus, the socket), and its groups.
struct CallerIdentity {
  uid_t uid = 0;
  std::vector<gid_t> groups;  // the primary group among them

  // The uid with its groups from the user database (primary and supplementary); a uid without
  // an entry has no groups, so only what others may do is granted to it.
  static CallerIdentity ofUser(uid_t uid);
};

// Whether `caller` may do all of `wanted` (R_OK, W_OK, X_OK; X_OK on a folder is search) with a
// file of this owner, group and mode, as the kernel decides from the mode bits: the owner's bits
// for its owner, else the group's for a member of its group, else the others'. Root may do
// anything. Access control lists are not read: a file that has one is judged by its mode.
[[nodiscard]] bool callerMay(const CallerIdentity& caller, const struct stat& info, int wanted);

// Opens the regular file at the absolute `path` as described above. Returns an O_PATH descriptor
// of the file, or an invalid one with the reason in `why` (for a log: it names the component
// that was refused). With a `caller`, its own rights are checked as well.
FileDescriptor openTrusted(const std::string& path, std::string& why, const CallerIdentity* caller = nullptr);

// The folder at the absolute `path`, by the same rule, for writing into: each folder from "/"
// down, created where it is missing (mode 0755, owned by this process's user) when `create` is
// set. Returns an O_PATH descriptor of the folder, or an invalid one with the reason in `why`,
// naming the folder that was refused. Once it returns, nobody but root (or this process's user)
// can change what the path names, so the path may be used by name. `beforeCreating`, when given,
// is told each folder's path before that folder is created (so that a record of what was created
// never misses one, even if the process is killed right after); when it returns false, nothing
// more is created and its `why` is the reason.
using BeforeCreatingFolder = std::function<bool(const std::string& folder, std::string& why)>;
FileDescriptor openTrustedFolder(const std::string& path, bool create, std::string& why,
                                 const BeforeCreatingFolder& beforeCreating = {});

}  // namespace platform::foundation
