// Installing the helper whole or not at all: the staged-file writer under faults, and the
// installation failing at each of its steps, then retried by the next command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "helperlink/HelperInstall.h"
#include "helperlink/XPCError.h"
#include "platform/foundation/FileManager.h"
#include "platform/security/ServiceManagement.h"
#include "platform/xpc/DBus.h"
#include "tests/unit/HostFixture.h"

namespace {

namespace fs = std::filesystem;
using platform::foundation::FileFailure;
using platform::foundation::FileStep;
using platform::foundation::StagedFile;

// Installs a fault probe for the scope: `code` at `step` for files whose target is `target`.
class InjectedFault {
 public:
  InjectedFault(FileStep step, int code, const fs::path& target) {
    platform::foundation::setFileFaultProbe([=](FileStep at, const fs::path& written) {
      return at == step && written == target ? code : 0;
    });
  }
  ~InjectedFault() { platform::foundation::setFileFaultProbe(nullptr); }
  InjectedFault(const InjectedFault&) = delete;
  InjectedFault& operator=(const InjectedFault&) = delete;
};

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

class StagedFileTest : public ::testing::Test {
 protected:
  StagedFileTest() {
    std::string pattern = (fs::temp_directory_path() / "veltrano-staged-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
  }
  ~StagedFileTest() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path folder_;
  const fs::perms mode_ = fs::perms::owner_read | fs::perms::owner_write;
};

TEST_F(StagedFileTest, AFailureAtAnyStepLeavesTheTargetAsItWasAndNoStagedFile) {
  struct Case {
    FileStep step;
    int code;
    const char* reason;
  };
  const std::vector<Case> cases{
      {FileStep::Create, EROFS, "read-only folder"},
      {FileStep::Read, EACCES, "no permission to read the file"},
      {FileStep::Write, ENOSPC, "no space left on the device"},
      {FileStep::Write, EDQUOT, "the disk quota is used up"},
      {FileStep::Flush, EIO, "the disk failed to read or write"},
      {FileStep::Rename, EACCES, "no permission to write in the folder"},
  };
  const fs::path target = folder_ / "settings";
  const fs::path source = folder_ / "source";
  std::ofstream(source) << "new contents";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::ofstream(target) << "old contents";
    std::optional<FileFailure> failure;
    {
      InjectedFault fault(c.step, c.code, target);
      StagedFile file(target, mode_);
      file.copyFrom(source);
      failure = file.commit();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, c.step);
    EXPECT_EQ(failure->code, c.code);
    EXPECT_EQ(failure->path, c.step == FileStep::Read ? source : target);
    EXPECT_EQ(failure->reason(), c.reason);
    EXPECT_EQ(readWhole(target), "old contents");
    EXPECT_EQ(namesIn(folder_), (std::set<std::string>{"settings", "source"}));
  }
  // A failed folder sync comes after the rename: the new contents are there, whole, and the
  // failure is still reported because the rename may not survive a power cut.
  InjectedFault fault(FileStep::SyncFolder, EIO, target);
  auto failure = platform::foundation::writeFileWhole(target, "new contents", mode_);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, FileStep::SyncFolder);
  EXPECT_EQ(readWhole(target), "new contents");
  EXPECT_EQ(namesIn(folder_), (std::set<std::string>{"settings", "source"}));
}

// A file put where nothing was: renamed first, then made durable. A failure before the rename
// leaves nothing; one after it leaves the whole new contents, and is reported all the same.
TEST_F(StagedFileTest, NewFileIsWholeOrAbsentAtEveryFailure) {
  struct Case {
    FileStep step;
    int code;
    bool inPlace;  // the target holds the new contents after the failure
  };
  const std::vector<Case> cases{
      {FileStep::Create, EROFS, false}, {FileStep::Write, ENOSPC, false},   {FileStep::Rename, EACCES, false},
      {FileStep::Flush, EIO, true},     {FileStep::SyncFolder, EIO, true},
  };
  const fs::path target = folder_ / "job.service";
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    fs::remove(target);
    std::optional<FileFailure> failure;
    {
      InjectedFault fault(c.step, c.code, target);
      failure = platform::foundation::writeFileWhole(target, "new contents", mode_, true);
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, c.step);
    EXPECT_EQ(failure->code, c.code);
    EXPECT_EQ(namesIn(folder_), c.inPlace ? std::set<std::string>{"job.service"} : std::set<std::string>{});
    if (c.inPlace) {
      EXPECT_EQ(readWhole(target), "new contents");
    }
  }
}

// The steps of each way to put a file in place, in the order they begin. A file that was already
// there is only ever replaced by contents that reached the disk first, new or not.
TEST_F(StagedFileTest, ContentsReachTheDiskBeforeTheyReplaceAFile) {
  struct Case {
    const char* name;
    bool targetExists;
    bool asNew;
    std::vector<FileStep> steps;
  };
  const std::vector<Case> cases{
      {"replacing", true, false,
       {FileStep::Create, FileStep::Write, FileStep::Flush, FileStep::Rename, FileStep::SyncFolder}},
      {"new", false, true, {FileStep::Create, FileStep::Write, FileStep::Rename, FileStep::Flush, FileStep::SyncFolder}},
      {"new, but a file is there", true, true,
       {FileStep::Create, FileStep::Write, FileStep::Rename, FileStep::Flush, FileStep::Rename, FileStep::SyncFolder}},
  };
  const fs::path target = folder_ / "job.service";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target);
    if (c.targetExists) std::ofstream(target) << "old contents";
    std::vector<FileStep> steps;
    platform::foundation::setFileFaultProbe([&](FileStep step, const fs::path&) {
      steps.push_back(step);
      return 0;
    });
    auto failure = platform::foundation::writeFileWhole(target, "new contents", mode_, c.asNew);
    platform::foundation::setFileFaultProbe(nullptr);
    EXPECT_FALSE(failure);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(readWhole(target), "new contents");
    EXPECT_EQ(namesIn(folder_), std::set<std::string>{"job.service"});
  }
}

TEST_F(StagedFileTest, CommittedFileHasItsModeAndContents) {
  const fs::path target = folder_ / "helper";
  std::string big(300000, 'x');  // several copy chunks
  std::ofstream(folder_ / "source") << big;
  StagedFile file(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(file.copyFrom(folder_ / "source"));
  EXPECT_FALSE(file.commit());
  EXPECT_EQ(readWhole(target), big);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(StagedFileTest, LeftoversOfKilledWritersGoAndALiveWritersFileStays) {
  const fs::path target = folder_ / "job.service";
  // A writer killed midway, for real: its staged file stays, its lock goes with it.
  pid_t child = ::fork();
  if (child == 0) {
    StagedFile file(target, mode_);
    file.write("half of");
    ::raise(SIGKILL);
    std::_Exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(namesIn(folder_).size(), 1u) << "the killed writer left its staged file";
  // What earlier builds' writers left, and names that only look alike.
  for (const char* name :
       {"job.service.new-77", "job.service.blessing-12-3", "other.service.new-1-1", "job.service.newer", "job.service"}) {
    std::ofstream(folder_ / name) << "left";
  }

  StagedFile live(target, mode_);  // a concurrent writer, still writing
  ASSERT_FALSE(live.write("from the live writer"));
  auto staged = namesIn(folder_);
  auto isStaged = [](const std::string& name) { return name.rfind("job.service.new-", 0) == 0; };
  EXPECT_EQ(std::count_if(staged.begin(), staged.end(), isStaged), 1) << "only the live writer's staged file is left";
  EXPECT_EQ(staged.size(), 4u);
  for (const char* kept : {"job.service", "job.service.newer", "other.service.new-1-1"}) EXPECT_EQ(staged.count(kept), 1u);

  auto failure = platform::foundation::writeFileWhole(target, "from the second writer", mode_);
  EXPECT_FALSE(failure);
  EXPECT_EQ(readWhole(target), "from the second writer");
  EXPECT_EQ(namesIn(folder_).size(), 4u) << "the live writer's file survived the second writer's start";
  EXPECT_FALSE(live.commit());
  EXPECT_EQ(readWhole(target), "from the live writer");
  EXPECT_EQ(namesIn(folder_), (std::set<std::string>{"job.service", "job.service.newer", "other.service.new-1-1"}));
}

// A line break in a job would let the rest of the line be read as more keys of its activation
// file (another Exec, say). Such a job is refused before anything is written or the bus is asked.
class ActivationFileTest : public StagedFileTest {};

TEST_F(ActivationFileTest, JobThatWouldBreakItsFileIsRefused) {
  platform::xpc::DBusServices services("unix:path=/nonexistent/bus", folder_, ::getuid());
  const std::vector<platform::machine::LaunchJob> jobs{
      {"com.veltrano.app.helper\nExec=/bin/sh", "/opt/helper", ::getuid(), {}},
      {"com.veltrano.app.helper", "/opt/helper\rExec=/bin/sh", ::getuid(), {}},
      {"com.veltrano.app.helper", "/opt/helper", ::getuid(), {"--authorized-uid=1\nExec=/bin/sh"}},
  };
  for (const auto& job : jobs) {
    std::string error;
    EXPECT_FALSE(services.submitJob(job, error));
    EXPECT_EQ(error, "the launch command holds a line break or another control character");
  }
  EXPECT_EQ(namesIn(folder_), std::set<std::string>{});
}

// --- The installation, through the host, on the in-process machine ---

struct InstallFailure {
  const char* name;
  FileStep step;  // where the fault strikes the helper's file (unused when the job is refused)
  int code;
  bool refuseJob;
  const char* message;
  // The job was registered before the failure: only a copy that was read and written whole is.
  bool leavesJob;
};

void PrintTo(const InstallFailure& failure, std::ostream* out) { *out << failure.name; }

// The machine's service manager, with a record of the jobs it was asked to start ahead of their
// first request, and whether the helper had its name and the job was registered at that point.
class StartRecorder final : public platform::machine::Launchd {
 public:
  StartRecorder(std::shared_ptr<platform::xpc::InProcessServices> services, fs::path helper)
      : services_(std::move(services)), helper_(std::move(helper)) {}
  bool submitJob(const platform::machine::LaunchJob& job, std::string& error) override {
    return services_->submitJob(job, error);
  }
  void startJob(const std::string& label) override {
    std::lock_guard lock(mutex_);
    starts_.push_back({label, fs::exists(helper_), services_->job(label).has_value()});
  }
  struct Start {
    std::string label;
    bool helperInPlace;
    bool registered;
  };
  std::vector<Start> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  const std::shared_ptr<platform::xpc::InProcessServices> services_;
  const fs::path helper_;
  mutable std::mutex mutex_;
  std::vector<Start> starts_;
};

class InstallFailureTest : public HostFixture, public ::testing::WithParamInterface<InstallFailure> {
 protected:
  fs::path helperFile() const { return machine_->resolve(kHelperInstallPath); }
  // Breaks the installation as the case says until the returned guard goes.
  std::unique_ptr<InjectedFault> arrange() {
    if (GetParam().refuseJob) {
      services_->refuseJobs("/srv/dbus/services: read-only folder");
      return nullptr;
    }
    return std::make_unique<InjectedFault>(GetParam().step, GetParam().code, helperFile());
  }
};

TEST_P(InstallFailureTest, FailedInstallationIsReportedAndTheNextCommandInstalls) {
  {
    auto fault = arrange();
    const std::string prefix = "Helper installation error. Error while installing the Helper: ";
    EXPECT_EQ(call("on")->only(), errorAnswer("xpc_connection_error", prefix + GetParam().message));
    EXPECT_FALSE(helperFileExists()) << "a failed installation leaves no helper file";
    EXPECT_EQ(namesIn(helperFile().parent_path()), std::set<std::string>{}) << "nor a staged copy";
    EXPECT_EQ(services_->job(kHelperLabel).has_value(), GetParam().leavesJob);
    EXPECT_TRUE(script_->calls().empty());
    services_->refuseJobs(std::nullopt);
  }
  EXPECT_EQ(call("on")->only(), nullAnswer());
  EXPECT_EQ(agent_->asked().size(), 2u) << "the second command installed again";
  EXPECT_EQ(installedProgram(), fakeHelperProgramName(kCarriedBuild));
  ASSERT_TRUE(services_->job(kHelperLabel));
  EXPECT_EQ(services_->job(kHelperLabel)->program, helperFile());
  EXPECT_EQ(script_->members(), std::vector<std::string>{"iosOn"});
  EXPECT_EQ(agent_->liveReferences(), 0);
}

const InstallFailure kInstallFailures[] = {
    {"FullDisk", FileStep::Write, ENOSPC, false,
     "The helper could not be copied into /Library/PrivilegedHelperTools: no space left on the device.", false},
    {"ReadOnlyHelperFolder", FileStep::Create, EROFS, false,
     "The helper could not be copied into /Library/PrivilegedHelperTools: read-only folder.", false},
    {"DiskErrorOnFlush", FileStep::Flush, EIO, false,
     "The helper could not be copied into /Library/PrivilegedHelperTools: the disk failed to read or write.", true},
    {"RegistrationRefused", FileStep::Create, 0, true,
     "The helper could not be registered: /srv/dbus/services: read-only folder.", false},
    {"RenameAfterRegistrationFails", FileStep::Rename, ENOSPC, false,
     "The helper could not be copied into /Library/PrivilegedHelperTools: no space left on the device.", true},
};
INSTANTIATE_TEST_SUITE_P(Steps, InstallFailureTest, ::testing::ValuesIn(kInstallFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A helper that is not whole and registered under its name is never started ahead of a request.
TEST_P(InstallFailureTest, FailedInstallationStartsNothing) {
  auto recorder = std::make_shared<StartRecorder>(services_, helperFile());
  machine_->setTransport(services_, recorder);
  {
    auto fault = arrange();
    EXPECT_THROW(::installHelper(), XPCError);
  }
  services_->refuseJobs(std::nullopt);
  EXPECT_TRUE(recorder->starts().empty());
}

// An update that fails at any step keeps the older helper and its registration.
TEST_P(InstallFailureTest, FailedUpdateLeavesTheOlderHelperInPlace) {
  installHelper("41");
  auto registered = services_->job(kHelperLabel);
  {
    auto fault = arrange();
    EXPECT_THROW(::installHelper(), XPCError);
  }
  services_->refuseJobs(std::nullopt);
  EXPECT_EQ(installedProgram(), fakeHelperProgramName("41"));
  ASSERT_TRUE(services_->job(kHelperLabel));
  EXPECT_EQ(services_->job(kHelperLabel)->program, registered->program);
  // Every step before the registration leaves it as it was; the rename comes after it (a helper
  // present means a whole installation), so there the older helper keeps the newer registration.
  if (GetParam().step != FileStep::Rename) {
    EXPECT_EQ(services_->job(kHelperLabel)->arguments, registered->arguments) << "the registration is the older one";
  }
  EXPECT_EQ(namesIn(helperFile().parent_path()), std::set<std::string>{kHelperLabel});

  EXPECT_NO_THROW(::installHelper());
  EXPECT_EQ(installedProgram(), fakeHelperProgramName(kCarriedBuild));
}

// The installed helper is started as soon as it is whole, registered and under its name, not on
// the first request after the installation.
class InstallStartTest : public HostFixture {};

TEST_F(InstallStartTest, InstalledHelperIsStartedOnceWholeAndRegistered) {
  auto recorder = std::make_shared<StartRecorder>(services_, machine_->resolve(kHelperInstallPath));
  machine_->setTransport(services_, recorder);
  EXPECT_NO_THROW(::installHelper());
  auto starts = recorder->starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].label, kHelperLabel);
  EXPECT_TRUE(starts[0].helperInPlace);
  EXPECT_TRUE(starts[0].registered);
}

// The order in which an installation reaches the disk, where jobs are activation files: the copy
// is whole before the job is registered, and the helper takes its name only once its contents and
// its activation file are on the disk. A crash at any point leaves either no helper file (the next
// command installs again) or a whole installation.
class InstallOrderTest : public HostFixture {};

TEST_F(InstallOrderTest, HelperTakesItsNameOnlyAfterItsContentsAndActivationFileAreOnDisk) {
  const fs::path services = root_ / "bus-services";
  auto launchd =
      std::make_shared<platform::xpc::DBusServices>("unix:path=/nonexistent/bus", services, machine_->privilegedUid());
  machine_->setTransport(services_, launchd);
  const fs::path helper = machine_->resolve(kHelperInstallPath);
  const fs::path activation = services / (std::string(kHelperLabel) + ".service");

  struct Step {
    FileStep step;
    bool ofHelper;
    bool helperInPlace;      // when the step began
    bool activationInPlace;  // when the step began
  };
  std::mutex mutex;
  std::vector<Step> steps;  // in the order they began
  platform::foundation::setFileFaultProbe([&](FileStep step, const fs::path& target) {
    std::lock_guard lock(mutex);
    steps.push_back({step, target == helper, fs::exists(helper), fs::exists(activation)});
    return 0;
  });
  EXPECT_NO_THROW(::installHelper());
  platform::foundation::setFileFaultProbe(nullptr);

  // The first (or last) step of that kind of that file; steps.size() when there is none.
  auto find = [&](bool ofHelper, FileStep step, bool last = false) {
    size_t found = steps.size();
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].ofHelper != ofHelper || steps[i].step != step) continue;
      found = i;
      if (!last) break;
    }
    return found;
  };
  const size_t helperCopied = find(true, FileStep::Write, true);
  const size_t helperFlushed = find(true, FileStep::Flush);
  const size_t helperRenamed = find(true, FileStep::Rename);
  const size_t jobStarted = find(false, FileStep::Create);
  const size_t jobFlushed = find(false, FileStep::Flush);
  const size_t jobSynced = find(false, FileStep::SyncFolder);
  ASSERT_LT(std::max({helperCopied, helperFlushed, helperRenamed, jobStarted, jobFlushed, jobSynced}), steps.size());
  EXPECT_LT(helperCopied, jobStarted) << "the copy was whole before the job was written";
  EXPECT_LT(helperFlushed, helperRenamed);
  EXPECT_LT(jobFlushed, helperRenamed);
  EXPECT_LT(jobSynced, helperRenamed);
  EXPECT_TRUE(steps[jobSynced].activationInPlace);
  EXPECT_FALSE(steps[jobSynced].helperInPlace) << "the helper had its name before its activation file was on disk";
  EXPECT_TRUE(steps[helperRenamed].activationInPlace);
  EXPECT_EQ(installedProgram(), fakeHelperProgramName(kCarriedBuild));
}

// The service manager installs only under a live authorization that holds the right to install
// a privileged helper; any other reference installs nothing and says why.
struct BlessReference {
  const char* name;
  std::vector<const char*> rights;  // asked for, and granted when extended
  platform::security::AuthorizationFlags flags;
  bool freedFirst = false;
  bool installs = false;
};
void PrintTo(const BlessReference& reference, std::ostream* out) { *out << reference.name; }

class BlessRightTest : public HostFixture, public ::testing::WithParamInterface<BlessReference> {};

TEST_P(BlessRightTest, InstallsOnlyUnderTheRightToBless) {
  namespace security = platform::security;
  const auto& c = GetParam();
  std::vector<security::AuthorizationItem> items;
  for (const char* right : c.rights) items.push_back({right, 0, nullptr, 0});
  security::AuthorizationRights rights{static_cast<uint32_t>(items.size()), items.data()};
  security::AuthorizationRef authorization = nullptr;
  ASSERT_EQ(security::AuthorizationCreate(&rights, nullptr, c.flags, &authorization), security::errAuthorizationSuccess);
  if (c.freedFirst) {
    ASSERT_EQ(security::AuthorizationFree(authorization, 0), security::errAuthorizationSuccess);
  }

  std::optional<platform::foundation::Error> error;
  const bool blessed = security::SMJobBless(security::kSMDomainSystemLaunchd, kHelperLabel, authorization, &error);
  EXPECT_EQ(blessed, c.installs);
  EXPECT_EQ(helperFileExists(), c.installs);
  EXPECT_EQ(services_->job(kHelperLabel).has_value(), c.installs);
  if (!c.installs) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription, "The authorization does not grant the right to install a privileged helper.");
    EXPECT_EQ(namesIn(machine_->resolve(kHelperInstallPath).parent_path()), std::set<std::string>{}) << "nor a staged copy";
  }
  if (!c.freedFirst) {
    EXPECT_EQ(security::AuthorizationFree(authorization, 0), security::errAuthorizationSuccess);
  }
}

constexpr platform::security::AuthorizationFlags kGranting =
    platform::security::kAuthorizationFlagInteractionAllowed | platform::security::kAuthorizationFlagExtendRights |
    platform::security::kAuthorizationFlagPreAuthorize;
const BlessReference kBlessReferences[] = {
    {"NoRights", {}, platform::security::kAuthorizationFlagDefaults},
    {"AnotherRightGranted", {"system.privilege.admin"}, kGranting},
    {"TheRightAskedForButNotExtended", {platform::security::kSMRightBlessPrivilegedHelper},
     platform::security::kAuthorizationFlagDefaults},
    {"TheRightGrantedThenFreed", {platform::security::kSMRightBlessPrivilegedHelper}, kGranting, true},
    {"TheRightGranted", {platform::security::kSMRightBlessPrivilegedHelper}, kGranting, false, true},
    {"TheRightAmongOthers", {"system.privilege.admin", platform::security::kSMRightBlessPrivilegedHelper}, kGranting,
     false, true},
};
INSTANTIATE_TEST_SUITE_P(References, BlessRightTest, ::testing::ValuesIn(kBlessReferences),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
