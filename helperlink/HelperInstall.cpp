/*
 * Installs the privileged helper through the blessing service. It first obtains an authorization
 * carrying the right to bless a helper, letting the system prompt an administrator. It then asks
 * launchd's system domain to install the job named kHelperLabel. Each authorization reference
 * lives in a scope-bound holder, so a throw at any step still frees it. A single serial thread for
 * installations is made on first call and kept.
 */
#include "helperlink/HelperInstall.h"

#include "helperlink/HelperConstants.h"
#include "helperlink/XPCError.h"
#include "platform/dispatch/SerialThread.h"
#include "platform/security/Authorization.h"
#include "platform/security/ServiceManagement.h"

using namespace platform::security;

namespace {
// Frees an authorization reference, if one was obtained, when the scope ends.
class AuthorizationHolder {
 public:
  AuthorizationHolder() = default;
  AuthorizationHolder(const AuthorizationHolder&) = delete;
  AuthorizationHolder& operator=(const AuthorizationHolder&) = delete;
  // Frees only what AuthorizationCreate wrote through out(); while ref_ stays null, nothing is
  // freed.
  ~AuthorizationHolder() {
    if (ref_ != nullptr) AuthorizationFree(ref_, kAuthorizationFlagDefaults);
  }
  AuthorizationRef* out() { return &ref_; }
  [[nodiscard]] AuthorizationRef get() const { return ref_; }

 private:
  AuthorizationRef ref_ = nullptr;
};
}  // namespace

void installHelper() {
  AuthorizationHolder empty;
  if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagPreAuthorize, empty.out()) != errAuthorizationSuccess) {
    throw XPCError::helperInstallation("Unable to get a valid empty authorization reference to load Helper daemon");
  }

  // A single right, the one to bless a privileged helper, with no value; the count of 1 in rights
  // matches this one item.
  AuthorizationItem item{kSMRightBlessPrivilegedHelper, 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  AuthorizationHolder blessing;
  // Interaction lets the system show the administrator prompt. Extending rights with
  // pre-authorization makes that prompt happen here, before SMJobBless runs.
  const AuthorizationFlags flags =
      kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
  if (AuthorizationCreate(&rights, nullptr, flags, blessing.out()) != errAuthorizationSuccess) {
    throw XPCError::helperInstallation("Unable to get a valid loading authorization reference to load Helper daemon");
  }

  std::optional<platform::foundation::Error> error;
  // When the service fails without filling error, the message says so instead of reading an empty
  // optional.
  if (!SMJobBless(kSMDomainSystemLaunchd, kHelperLabel, blessing.get(), &error)) {
    throw XPCError::helperInstallation("Error while installing the Helper: " +
                                       (error ? error->localizedDescription
                                              : std::string("the blessing service gave no reason")));
  }
}

platform::dispatch::SerialThread& helperInstallThread() {
  // Allocated and never deleted, so no destructor joins the thread at exit; as a function-local
  // static, it is created once even under concurrent first calls.
  static auto* thread = new platform::dispatch::SerialThread();
  return *thread;
}
