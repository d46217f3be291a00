// The party that places a blessed helper when the blessing process may not write system folders
// itself: on a real system, a privileged service that checks the caller's authorization again.
#pragma once

#include <filesystem>
#include <string>

namespace platform::security {

class HelperBlessing {
 public:
  virtual ~HelperBlessing() = default;
  // Installs the helper carried at `carried` as the privileged service `label`, to serve the
  // calling user. Blocks the calling thread. On failure returns false and says why in `why`.
  virtual bool bless(const std::filesystem::path& carried, const std::string& label, std::string& why) = 0;
};

}  // namespace platform::security
