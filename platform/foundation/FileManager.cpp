/*
 * Answers existence checks through the current machine's path resolution, and puts files in place
 * through StagedFile. StagedFile creates a uniquely named, flock-held temporary file beside the
 * target, writes or copies into it, fsyncs it, renames it over the target and fsyncs the folder.
 * Every step first consults the test fault probe through injected(). fail() keeps only the first
 * failure and discards the temporary file, so each later step returns that failure unchanged. At
 * construction, removeLeftovers deletes staged files of the same target whose writers no longer
 * hold their lock.
 */
#include "platform/foundation/FileManager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/machine/Machine.h"

namespace platform::foundation {
namespace fs = std::filesystem;

// A function-local static is initialized once, on the first call, even when several threads call
// at the same time.
FileManager& FileManager::defaultManager() {
  static FileManager manager;
  return manager;
}

bool FileManager::fileExistsAtPath(const std::string& path) const {
  std::error_code error;
  // The error_code overload makes a path that cannot be examined count as absent instead of
  // throwing.
  return std::filesystem::exists(machine::Machine::current().resolve(path), error);
}

namespace {
// A staged file is named <target>.new-<pid>-<n>. Writers of earlier builds used
// <target>.blessing-<pid>-<n> and <target>.new-<pid>; what they left is removed as well.
constexpr std::string_view kStagedMarker = ".new-";
constexpr std::array<std::string_view, 2> kLeftoverMarkers{kStagedMarker, ".blessing-"};
// How many candidate names the constructor tries before it gives up with EEXIST.
constexpr int kCreateAttempts = 64;

// Shared by every staged file of the process; together with the pid in the name, it keeps the
// names of concurrent writers apart.
std::atomic<unsigned> nextStaged{0};

std::mutex probeMutex;
FileFaultProbe& faultProbe() {  // guarded by probeMutex
  static FileFaultProbe probe;
  return probe;
}

// A write may take fewer bytes than asked, so the loop resumes where it stopped; EINTR retries. On
// failure, errno still holds the cause for the caller's fail().
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool isLeftoverOf(const std::string& entry, const std::string& targetName) {
  // Example with target "Info.plist": "Info.plist.new-42-7" matches; "Info.plist.new-" does not,
  // because nothing follows the marker; "Info.plist.bak" does not.
  if (entry.size() <= targetName.size() || entry.compare(0, targetName.size(), targetName) != 0) return false;
  for (auto marker : kLeftoverMarkers) {
    const bool marked = entry.compare(targetName.size(), marker.size(), marker) == 0;
    if (marked && entry.size() > targetName.size() + marker.size()) return true;
  }
  return false;
}

// Removes the staged files of `target` whose writers are gone. A live writer holds an exclusive
// lock on its file from creation to rename, so a file that can be locked here has no writer.
void removeLeftovers(const fs::path& target) {
  const std::string targetName = target.filename().string();
  std::error_code ec;
  fs::directory_iterator entries(target.parent_path(), ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path& path = entries->path();
    if (!isLeftoverOf(path.filename().string(), targetName)) continue;
    // O_NOFOLLOW makes a symbolic link fail to open, so it is skipped. O_NONBLOCK keeps the open
    // of a FIFO from waiting. fstat then keeps regular files only.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info {};
    // LOCK_NB fails at once on a file that a live writer still holds, so that file is kept.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
}
}  // namespace

std::string fileErrorReason(int code) {
  switch (code) {
    case ENOSPC:
      return "no space left on the device";
    case EDQUOT:
      return "the disk quota is used up";
    case EROFS:
      return "read-only folder";
    case EACCES:
    case EPERM:
      return "no permission to write in the folder";
    case EIO:
      return "the disk failed to read or write";
    case ENOENT:
      return "no such file or folder";
    case ENOTDIR:
      return "a part of the path is not a folder";
    case EISDIR:
      return "a folder is in the way";
    case EMFILE:
    case ENFILE:
      return "too many open files";
    default: {
      // Other codes take the system's message with its first letter lowercased, to match the
      // phrasing of the cases above.
      std::string text = std::error_code(code, std::generic_category()).message();
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
      return text;
    }
  }
}

std::string FileFailure::reason() const {
  // For EACCES and EPERM, fileErrorReason speaks of writing in the folder, which would mislead
  // when a copy's source could not be read.
  if (step == FileStep::Read && (code == EACCES || code == EPERM)) return "no permission to read the file";
  return fileErrorReason(code);
}

StagedFile::StagedFile(fs::path target, fs::perms mode) : target_(std::move(target)) {
  removeLeftovers(target_);
  // An injected Create failure leaves no temporary file and fd_ at -1; every later step then
  // returns that failure.
  if (injected(FileStep::Create)) return;
  // Example: target /x/a.plist in process 42 gives the candidates /x/a.plist.new-42-0,
  // /x/a.plist.new-42-1, and so on, each counter value taken once.
  const std::string prefix = target_.string() + std::string(kStagedMarker) + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    fs::path candidate = prefix + std::to_string(nextStaged++);
    // O_EXCL fails when the name already exists, so two writers never open the same file.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // left by a dead process that had our pid
      fail(FileStep::Create, errno, target_);
      return;
    }
    // The lock marks a live writer; it lasts until the file is renamed or removed.
    struct stat info {};
    // When locking or fstat fails, the new file is unlinked before it is closed, so nothing is
    // left for a later clean-up.
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &info) != 0) {
      int code = errno;
      ::unlink(candidate.c_str());
      ::close(fd);
      fail(FileStep::Create, code, target_);
      return;
    }
    if (info.st_nlink == 0) {  // another writer's clean-up took it before the lock: start over
      ::close(fd);
      continue;
    }
    fd_ = fd;
    temporary_ = std::move(candidate);
    // fchmod sets the mode bits exactly as given; the umask applies only to the 0600 that open
    // used.
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) fail(FileStep::Create, errno, target_);
    return;
  }
  // Reached only when every attempt met an existing name.
  fail(FileStep::Create, EEXIST, target_);
}

StagedFile::~StagedFile() { discard(); }

std::optional<FileFailure> StagedFile::write(std::string_view bytes) {
  // fail() has already closed fd_, so this early return is what keeps write from reporting EBADF
  // after an earlier failure.
  if (failure_ || injected(FileStep::Write)) return failure_;
  if (fd_ < 0) {
    fail(FileStep::Write, EBADF, target_);
  } else if (!writeAll(fd_, bytes)) {
    fail(FileStep::Write, errno, target_);
  }
  return failure_;
}

std::optional<FileFailure> StagedFile::copyFrom(const fs::path& source) {
  // An injected Read failure is recorded with the source path, as a real read failure is.
  if (failure_ || injected(FileStep::Read, source)) return failure_;
  if (fd_ < 0) {
    fail(FileStep::Write, EBADF, target_);
    return failure_;
  }
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    fail(FileStep::Read, errno, source);
    return failure_;
  }
  std::vector<char> buffer(size_t{1} << 16);
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      fail(FileStep::Read, errno, source);
      break;
    }
    // An injected Write failure ends the copy; fail() has already recorded it and closed fd_.
    if (got == 0 || injected(FileStep::Write)) break;
    if (!writeAll(fd_, std::string_view(buffer.data(), static_cast<size_t>(got)))) {
      fail(FileStep::Write, errno, target_);
      break;
    }
  }
  ::close(in);
  return failure_;
}

std::optional<FileFailure> StagedFile::flush() {
  // flushed_ keeps commit() from calling fsync again after an explicit flush().
  if (failure_ || flushed_ || injected(FileStep::Flush)) return failure_;
  if (fd_ < 0) {
    fail(FileStep::Flush, EBADF, target_);
  } else if (::fsync(fd_) != 0) {
    fail(FileStep::Flush, errno, target_);
  } else {
    flushed_ = true;
  }
  return failure_;
}

std::optional<FileFailure> StagedFile::commit(const std::function<void()>& named) {
  // A second commit returns the earlier outcome without renaming again.
  if (committed_) return failure_;
  // flush() returns failure_ whenever an earlier step failed, so this also stops on any failure
  // that stuck before.
  if (flush() || injected(FileStep::Rename)) return failure_;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    fail(FileStep::Rename, errno, target_);
    return failure_;
  }
  committed_ = true;
  discard();  // closes the file, which ends the writer's lock
  // named runs after the file is closed and its lock released, and before syncFolder waits for the
  // disk.
  if (named) named();
  return syncFolder();
}

std::optional<FileFailure> StagedFile::commitNew() {
  if (committed_) return failure_;
  // Unlike commit(), this checks failure_ itself, because the flush comes only after the rename.
  if (failure_ || injected(FileStep::Rename)) return failure_;
  if (fd_ < 0) {
    fail(FileStep::Rename, EBADF, target_);
    return failure_;
  }
  // With RENAME_NOREPLACE, an existing target makes the rename fail with EEXIST instead of being
  // replaced.
  if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
    // Something is there after all, or this file system cannot tell: the contents go first.
    if (errno == EEXIST || errno == EINVAL || errno == ENOSYS) return commit();
    fail(FileStep::Rename, errno, target_);
    return failure_;
  }
  // Set before the flush, so that if the flush fails, discard() does not unlink temporary_ and a
  // later commit returns the failure instead of renaming again.
  committed_ = true;
  // The contents and the new name reach the disk together: a journaling file system writes both
  // in one go, so the folder's flush below finds nothing left to do.
  if (flush()) return failure_;
  discard();
  return syncFolder();
}

std::optional<FileFailure> StagedFile::syncFolder() {
  if (injected(FileStep::SyncFolder)) return failure_;
  fs::path folder = target_.parent_path();
  // A target without a folder part lies in the working directory, so "." is synced.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // errno comes from open when dir is negative, and from fsync otherwise.
  if (dir < 0 || ::fsync(dir) != 0) fail(FileStep::SyncFolder, errno, folder);
  if (dir >= 0) ::close(dir);
  return failure_;
}

// The probe is copied under the lock and called outside it, so a slow probe, or one that calls
// setFileFaultProbe, does not block or deadlock other staged files. The probe always sees target_,
// while the failure records `path` when one is given.
bool StagedFile::injected(FileStep step, const fs::path& path) {
  FileFaultProbe probe;
  {
    std::lock_guard lock(probeMutex);
    probe = faultProbe();
  }
  if (!probe) return false;
  int code = probe(step, target_);
  if (code == 0) return false;
  fail(step, code, path.empty() ? target_ : path);
  return true;
}

void StagedFile::fail(FileStep step, int code, fs::path path) {
  // Only the first failure is kept, but every call still discards.
  if (!failure_) failure_ = FileFailure{step, code, std::move(path)};
  discard();
}

void StagedFile::discard() {
  // After a commit, temporary_ names no file, hence the committed_ check.
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  // Closing releases the flock, which lets the next writer's removeLeftovers take a file that was
  // not committed.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<FileFailure> writeFileWhole(const fs::path& target, std::string_view contents, fs::perms mode,
                                          bool targetIsNew) {
  StagedFile file(target, mode);
  // The result is not checked here: a failure sticks, and the commit below returns it.
  file.write(contents);
  return targetIsNew ? file.commitNew() : file.commit();
}

void setFileFaultProbe(FileFaultProbe probe) {
  std::lock_guard lock(probeMutex);
  // faultProbe() is only ever touched while probeMutex is held.
  faultProbe() = std::move(probe);
}

}  // namespace platform::foundation
