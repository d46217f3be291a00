#include "platform/foundation/TrustedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/foundation/SystemError.h"

namespace platform::foundation {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

void FileDescriptor::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

namespace {
// Nobody but root or this process's user may write it.
bool safelyOwned(const struct stat& info) {
  return (info.st_uid == 0 || info.st_uid == ::geteuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
}  // namespace

FileDescriptor openTrusted(const std::string& path, std::string& why) {
  if (path.empty() || path.front() != '/') {
    why = "not an absolute path";
    return {};
  }
  if (path.find('\0') != std::string::npos) {
    why = "a NUL byte in the path";
    return {};
  }
  FileDescriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (current.fd < 0 || ::fstat(current.fd, &info) != 0 || !safelyOwned(info)) {
    why = "the root folder is writable by others";
    return {};
  }
  std::vector<std::string> components;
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
  if (components.empty()) {
    why = "not a file";
    return {};
  }
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    FileDescriptor next(::openat(current.fd, components[i].c_str(), flags));
    if (next.fd < 0) {
      why = std::string("cannot open \"") + components[i] + "\": " + systemErrorText(errno);
      return {};
    }
    if (::fstat(next.fd, &info) != 0) {
      why = "cannot inspect \"" + components[i] + "\"";
      return {};
    }
    if (last ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode)) {
      why = "\"" + components[i] + (last ? "\" is not a regular file" : "\" is not a folder");
      return {};
    }
    if (!safelyOwned(info)) {
      why = "\"" + components[i] + "\" may be changed by others than root";
      return {};
    }
    current = std::move(next);
  }
  return current;
}

FileDescriptor openTrustedFolder(const std::string& path, bool create, std::string& why) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    why = "\"" + path + "\" is not an absolute path";
    return {};
  }
  FileDescriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!current.valid() || ::fstat(current.fd, &info) != 0 || !safelyOwned(info)) {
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
    walked += "/" + part;
    if (part == "..") {
      why = "\"" + walked + "\" goes up a folder";
      return {};
    }
    FileDescriptor next(::openat(current.fd, part.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid() && errno == ENOENT && create) {
      if (::mkdirat(current.fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
        why = "cannot create \"" + walked + "\": " + systemErrorText(errno);
        return {};
      }
      next = FileDescriptor(::openat(current.fd, part.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    }
    if (!next.valid()) {
      why = errno == ENOTDIR || errno == ELOOP ? "\"" + walked + "\" is not a folder"
                                               : "cannot open \"" + walked + "\": " + systemErrorText(errno);
      return {};
    }
    if (::fstat(next.fd, &info) != 0 || !safelyOwned(info)) {
      why = "\"" + walked + "\" may be changed by others than root";
      return {};
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace platform::foundation
