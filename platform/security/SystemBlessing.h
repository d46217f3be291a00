// Helper blessing on this Linux system: the root blessing service of ours on the system bus
// (com.veltrano.app.Blessing, activated on demand, see helper/BlessingService.cpp) places the
// helper. The carried helper travels as one descriptor, opened here without following
// symlinks; the service checks again with polkit that this caller holds the right to install.
#pragma once

#include <string>

#include "platform/security/HelperBlessing.h"

namespace platform::security {

inline constexpr const char* kBlessingServiceName = "com.veltrano.app.Blessing";
inline constexpr const char* kBlessingServicePath = "/com/veltrano/app/Blessing";

class SystemHelperBlessing final : public HelperBlessing {
 public:
  explicit SystemHelperBlessing(std::string busAddress);
  bool bless(const std::filesystem::path& carried, const std::string& label, std::string& why) override;

 private:
  const std::string busAddress_;
};

}  // namespace platform::security
