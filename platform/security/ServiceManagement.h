// The helper-blessing service of the simulated machine, shaped like SMJobBless.
//
// Installs the privileged helper that the main bundle carries at
// Contents/Library/LaunchServices/<label> as /Library/PrivilegedHelperTools/<label> under the
// machine's root, then registers it with the machine's service manager to run as the
// privileged user. The helper is copied to a staged file beside its place, registered while the
// copy goes to the disk, and only then renamed into place: a helper file that is present was
// installed whole, and a failure or a crash at any step leaves an earlier helper as it was (a
// killed installation's staged files are removed by the next one). A running helper can be
// replaced. Synchronous, any thread (it may start a thread of its own for the duration).
// On a machine with a helper blessing (HelperBlessing.h; this Linux system) that party installs
// and registers the helper instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/security/Authorization.h"

namespace platform::security {

inline constexpr std::string_view kSMDomainSystemLaunchd = "kSMDomainSystemLaunchd";
inline constexpr const char* kSMRightBlessPrivilegedHelper = "com.apple.ServiceManagement.blesshelper";
inline constexpr const char* kSMErrorDomain = "CFErrorDomainLaunchd";

// Returns true on success. On failure returns false and, when `error` is given, stores an
// error object whose description says what failed and why, in words a person understands
// ("The helper could not be copied into /Library/PrivilegedHelperTools: no space left on the
// device.").
[[nodiscard]] bool SMJobBless(std::string_view domain, const std::string& label, AuthorizationRef authorization,
                              std::optional<foundation::Error>* error);

// Where a blessed helper lives, as a system path.
[[nodiscard]] std::string privilegedHelperPath(const std::string& label);

}  // namespace platform::security
