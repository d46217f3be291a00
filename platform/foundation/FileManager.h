// The file manager, in the simulated machine: absolute paths name files under the machine's
// root directory (so "/Library/PrivilegedHelperTools/x" is <root>/Library/PrivilegedHelperTools/x).
// Any thread.
//
// Also the one way the stand-ins put a file in place: StagedFile, a file written beside its
// target and renamed over it whole, or not at all. StagedFile works on host paths.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

class FileManager {
 public:
  static FileManager& defaultManager();
  // True when something exists at the path (a file, a folder, or a link that resolves).
  [[nodiscard]] bool fileExistsAtPath(const std::string& path) const;
};

// The steps of putting a file in place, in their order.
enum class FileStep {
  Create,      // the temporary file beside the target
  Read,        // the source of a copy
  Write,       // the temporary file's contents
  Flush,       // the contents made durable (fsync)
  Rename,      // the temporary file over the target
  SyncFolder,  // the rename made durable (fsync of the folder)
};

// Why a file could not be put in place.
struct FileFailure {
  FileStep step = FileStep::Create;
  int code = 0;                 // the system's error number
  std::filesystem::path path;   // what the step worked on: the source for Read, else the target
  // The cause in words a person understands ("no space left on the device").
  [[nodiscard]] std::string reason() const;
};

// The cause of a file system error number in words a person understands: "no space left on the
// device", "read-only folder", "no permission to write in the folder", ...
[[nodiscard]] std::string fileErrorReason(int code);

// A file being written beside its target, that lands whole on commit() or not at all.
//
// Its contents go to a temporary file of a unique name in the target's folder (so concurrent
// writers of one target, in this process or another, never share one); commit() makes them
// durable, renames the file over the target and makes the rename durable. Until then the target
// keeps its previous contents; a staged file that is not committed is removed when it is
// destroyed. Temporary files that writers of the same target left when they were killed are
// removed when the next one starts; one still being written (by a live writer, which holds a
// lock on it) is left alone.
//
// The first failure sticks: later steps do nothing and return it. One thread at a time.
class StagedFile {
 public:
  StagedFile(std::filesystem::path target, std::filesystem::perms mode);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  std::optional<FileFailure> write(std::string_view bytes);
  std::optional<FileFailure> copyFrom(const std::filesystem::path& source);
  // Makes what was written durable; commit() does it too when it has not been done.
  [[nodiscard]] std::optional<FileFailure> flush();
  // Puts the file in place. Nothing is left to do with this object afterwards. `named`, if
  // given, runs once the file has its name and before the rename is made durable (what it starts
  // may go on during that wait).
  [[nodiscard]] std::optional<FileFailure> commit(const std::function<void()>& named = {});
  // Puts the file in place where nothing is yet: renamed first, then its contents and the rename
  // made durable in one wait for the disk instead of two. Until it returns, a crash may leave no
  // file at the target or one that is not whole: only for a file that nothing relies on before
  // this returns, and that its writer checks and writes again after a crash. Where something is
  // at the target after all (or the file system cannot tell), does as commit() does.
  [[nodiscard]] std::optional<FileFailure> commitNew();

  [[nodiscard]] const std::filesystem::path& target() const { return target_; }

 private:
  std::optional<FileFailure> syncFolder();
  bool injected(FileStep step, const std::filesystem::path& path = {});
  void fail(FileStep step, int code, std::filesystem::path path);
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool flushed_ = false;
  bool committed_ = false;
  std::optional<FileFailure> failure_;
};

// Writes a whole file in one call, through a StagedFile; with `targetIsNew`, committed with
// commitNew().
[[nodiscard]] std::optional<FileFailure> writeFileWhole(const std::filesystem::path& target, std::string_view contents,
                                                        std::filesystem::perms mode, bool targetIsNew = false);

// For tests: runs before each step of every staged file, with the step and the target. A nonzero
// result fails the step with that error number, as if the system had returned it. The probe may
// also end the process, as a crash at that point would. An empty probe removes it.
using FileFaultProbe = std::function<int(FileStep step, const std::filesystem::path& target)>;
void setFileFaultProbe(FileFaultProbe probe);

}  // namespace platform::foundation
