// Opening a path that only trusted users can change, for code that runs with privileges: the
// helper's core library loader and the root blessing service.
//
// A path is walked from "/" one component at a time with openat(O_PATH | O_NOFOLLOW), so that a
// symbolic link is never followed and what is checked is what is used: every folder on the way
// and the file itself must be owned by root or this process's user and writable by nobody else.
// The caller keeps the descriptor and acts on it, never on the name again. Any thread.
#pragma once

#include <string>
#include <utility>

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

// Opens the regular file at the absolute `path` as described above. Returns an O_PATH descriptor
// of the file, or an invalid one with the reason in `why` (for a log: it names the component
// that was refused).
FileDescriptor openTrusted(const std::string& path, std::string& why);

// The folder at the absolute `path`, by the same rule, for writing into: each folder from "/"
// down, created where it is missing (mode 0755, owned by this process's user) when `create` is
// set. Returns an O_PATH descriptor of the folder, or an invalid one with the reason in `why`,
// naming the folder that was refused. Once it returns, nobody but root (or this process's user)
// can change what the path names, so the path may be used by name.
FileDescriptor openTrustedFolder(const std::string& path, bool create, std::string& why);

}  // namespace platform::foundation
