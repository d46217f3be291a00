// Helper blessing on this Linux system: the root blessing service of ours on the system bus
// (com.veltrano.app.Blessing, activated on demand, see helper/BlessingService.cpp) places the
// helper. The carried helper travels as one descriptor, opened here without following
// symlinks; the service checks again with polkit that this caller holds the right to install.
#pragma once

#include <optional>
#include <string>

#include "platform/security/HelperBlessing.h"

namespace platform::security {

inline constexpr const char* kBlessingServiceName = "com.veltrano.app.Blessing";
inline constexpr const char* kBlessingServicePath = "/com/veltrano/app/Blessing";

// The service's answers that install nothing, besides the bus's own errors and InvalidArgs for a
// request it cannot take (not our helper, not the application's file): each with its words.
//   AccessDenied        "the caller cannot be identified": its process could not be told apart
//                       from others, or it exited before the installation;
inline constexpr const char* kBlessingUnidentified = "the caller cannot be identified";
//   NotAuthorized       polkit's answer: this process may not install (the only "not authorized");
inline constexpr const char* kBlessingNotAuthorizedError = "com.veltrano.app.Blessing.Error.NotAuthorized";
inline constexpr const char* kBlessingNotAuthorized = "the caller is not authorized to install the helper";
//   PolkitUnavailable   polkit could not be asked, or did not answer: no refusal;
inline constexpr const char* kBlessingPolkitUnavailableError = "com.veltrano.app.Blessing.Error.PolkitUnavailable";
inline constexpr const char* kBlessingPolkitUnavailable =
    "polkit could not be asked whether the caller may install the helper; nothing was refused";
//   Busy                the service holds as many requests of this user as it takes at once.
inline constexpr const char* kBlessingBusyError = "com.veltrano.app.Blessing.Error.Busy";
inline constexpr const char* kBlessingBusy =
    "the blessing service is busy with other requests of this user; nothing was refused";

// What the host makes of the service's (or the bus's) error answer to Bless: the failure's
// words, and for an answer that calls for it, the reason in a person's words for the console's
// why: line (recordRefusalReason).
struct BlessingFailure {
  std::string why;
  std::optional<std::string> reason;
};
BlessingFailure blessingFailureOf(const char* errorName, const char* message);

class SystemHelperBlessing final : public HelperBlessing {
 public:
  explicit SystemHelperBlessing(std::string busAddress);
  bool bless(const std::filesystem::path& carried, const std::string& label, std::string& why) override;

 private:
  const std::string busAddress_;
};

}  // namespace platform::security
