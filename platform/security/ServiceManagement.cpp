#include "platform/security/ServiceManagement.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/machine/Launchd.h"
#include "platform/machine/Machine.h"
#include "platform/security/HelperBlessing.h"

namespace platform::security {
namespace fs = std::filesystem;

namespace {
bool fail(std::optional<foundation::Error>* error, long code, std::string description) {
  if (error != nullptr) *error = foundation::Error{kSMErrorDomain, code, std::move(description)};
  return false;
}

std::string copyFailure(const foundation::FileFailure& failure, const std::string& folder) {
  if (failure.step == foundation::FileStep::Read) {
    return "The helper could not be read from " + failure.path.string() + ": " + failure.reason() + ".";
  }
  return "The helper could not be copied into " + folder + ": " + failure.reason() + ".";
}
}  // namespace

std::string privilegedHelperPath(const std::string& label) { return "/Library/PrivilegedHelperTools/" + label; }

bool SMJobBless(std::string_view domain, const std::string& label, AuthorizationRef authorization,
                std::optional<foundation::Error>* error) {
  if (domain != kSMDomainSystemLaunchd) {
    return fail(error, 2, "The domain " + std::string(domain) + " is not supported.");
  }
  if (!authorizationHoldsRight(authorization, kSMRightBlessPrivilegedHelper)) {
    return fail(error, 4, "The authorization does not grant the right to install a privileged helper.");
  }
  auto& machine = machine::Machine::current();
  fs::path carried = foundation::Bundle::mainBundle().carriedHelperPath(label);
  std::error_code ec;
  if (!fs::is_regular_file(carried, ec)) {
    return fail(error, 2, "The application does not carry the helper " + label + " (no file at " +
                              carried.string() + ").");
  }
  if (HelperBlessing* blessing = machine.helperBlessing()) {
    std::string why;
    if (!blessing->bless(carried, label, why)) return fail(error, 5, "The helper could not be installed: " + why + ".");
    return true;
  }
  const std::string systemPath = privilegedHelperPath(label);
  const std::string folder = fs::path(systemPath).parent_path().string();
  fs::path installed = machine.resolve(systemPath);
  fs::create_directories(installed.parent_path(), ec);
  if (ec) {
    return fail(error, 5,
                "The helper could not be copied into " + folder + ": " + foundation::fileErrorReason(ec.value()) + ".");
  }

  // The helper's file goes into place last, after its registration: while it is missing the host
  // installs again, so a helper file that is present means a whole installation. Until then an
  // installed helper stays as it was; on a failure the staged copy goes with `helper`.
  foundation::StagedFile helper(installed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
  if (auto failure = helper.copyFrom(carried)) return fail(error, 5, copyFailure(*failure, folder));
  // On a first installation the copy goes to the disk on a thread of its own while the
  // registration is written and goes to the disk too: the two waits overlap. An installed
  // helper's registration is replaced only once the new copy is on the disk, so that a copy that
  // cannot be flushed leaves the installed helper and its registration as they were. Either way
  // only a whole copy is registered.
  std::optional<foundation::FileFailure> flushFailure;
  std::jthread flusher;
  if (!fs::exists(installed, ec)) {
    try {
      flusher = std::jthread([&helper, &flushFailure, &installed] {
        try {
          flushFailure = helper.flush();
        } catch (const std::exception&) {  // out of memory while reporting
          flushFailure = foundation::FileFailure{foundation::FileStep::Flush, ENOMEM, installed};
        }
      });
    } catch (const std::system_error&) {  // no thread to spare: one wait after the other
    }
  }
  if (!flusher.joinable()) {
    if (auto failure = helper.flush()) return fail(error, 5, copyFailure(*failure, folder));
  }
  // The helper serves the user who authorised it (and the privileged user), nobody else.
  machine::LaunchJob job{label, installed, machine.privilegedUid(), {"--authorized-uid=" + std::to_string(::getuid())}};
  std::string why;
  const bool registered = machine.launchd().submitJob(job, why);
  if (flusher.joinable()) flusher.join();
  if (flushFailure) return fail(error, 5, copyFailure(*flushFailure, folder));
  if (!registered) return fail(error, 8, "The helper could not be registered: " + why + ".");
  // Whole, registered and under its name: the service manager may start the helper while the
  // name goes to the disk, rather than on the first request after this returns.
  auto start = [&launchd = machine.launchd(), &label] { launchd.startJob(label); };
  if (auto failure = helper.commit(start)) return fail(error, 5, copyFailure(*failure, folder));
  return true;
}

}  // namespace platform::security
