// The file manager, in the simulated machine: absolute paths name files under the machine's
// root directory (so "/Library/PrivilegedHelperTools/x" is <root>/Library/PrivilegedHelperTools/x).
// Any thread.
#pragma once

#include <string>

namespace platform::foundation {

class FileManager {
 public:
  static FileManager& defaultManager();
  // True when something exists at the path (a file, a folder, or a link that resolves).
  [[nodiscard]] bool fileExistsAtPath(const std::string& path) const;
};

}  // namespace platform::foundation
