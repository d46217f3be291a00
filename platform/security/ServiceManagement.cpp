#include "platform/security/ServiceManagement.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/foundation/Bundle.h"
#include "platform/machine/Launchd.h"
#include "platform/machine/Machine.h"
#include "platform/security/HelperBlessing.h"

namespace platform::security {
namespace fs = std::filesystem;

namespace {
// Two installations may run at once (a connection and a version check); each gets its own name.
std::atomic<unsigned> nextTemporary{0};

bool fail(std::optional<foundation::Error>* error, long code, std::string description) {
  if (error != nullptr) *error = foundation::Error{kSMErrorDomain, code, std::move(description)};
  return false;
}

// Copies `from` to `to` through a temporary file in the destination folder and a rename.
bool copyIntoPlace(const fs::path& from, const fs::path& to, std::string& why) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) {
    why = "cannot create " + to.parent_path().string() + ": " + ec.message();
    return false;
  }
  fs::path temporary = to;
  temporary += ".blessing-" + std::to_string(::getpid()) + "-" + std::to_string(nextTemporary++);
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    fs::permissions(temporary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec,
                    ec);
  }
  if (!ec) fs::rename(temporary, to, ec);
  if (ec) {
    why = "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message();
    fs::remove(temporary, ec);
    return false;
  }
  return true;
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
  std::string why;
  if (HelperBlessing* blessing = machine.helperBlessing()) {
    if (!blessing->bless(carried, label, why)) return fail(error, 5, "The helper could not be installed: " + why + ".");
    return true;
  }
  fs::path installed = machine.resolve(privilegedHelperPath(label));
  if (!copyIntoPlace(carried, installed, why)) return fail(error, 5, "The helper could not be copied: " + why + ".");
  // The helper serves the user who authorised it (and the privileged user), nobody else.
  machine::LaunchJob job{label, installed, machine.privilegedUid(), {"--authorized-uid=" + std::to_string(::getuid())}};
  if (!machine.launchd().submitJob(job, why)) {
    return fail(error, 8, "The helper could not be registered: " + why + ".");
  }
  return true;
}

}  // namespace platform::security
