// An application bundle laid out as on macOS:
//   <Name>.app/Contents/Info.plist
//   <Name>.app/Contents/MacOS/<executable>
//   <Name>.app/Contents/Frameworks/            (private frameworks)
//   <Name>.app/Contents/Library/LaunchServices/ (carried privileged helpers)
//   <Name>.app/Contents/Resources/
// Paths here are real paths of this host, not paths inside the simulated machine's root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/foundation/PropertyList.h"

namespace platform::foundation {

class Bundle {
 public:
  explicit Bundle(std::filesystem::path bundlePath) : path_(std::move(bundlePath)) {}

  // The bundle of the running application: the machine's main bundle (see Machine).
  static Bundle mainBundle();

  [[nodiscard]] const std::filesystem::path& bundlePath() const { return path_; }

  // Contents/Info.plist, read afresh; nothing when the bundle has no path, or the file is
  // missing or not a dictionary.
  [[nodiscard]] std::optional<PropertyDictionary> infoDictionary() const;
  // The value of one key; nothing when the dictionary or the key is missing.
  [[nodiscard]] std::optional<PropertyValue> objectForInfoDictionaryKey(const std::string& key) const;

  // Contents/Frameworks; nothing when the bundle has no path.
  [[nodiscard]] std::optional<std::string> privateFrameworksPath() const;
  [[nodiscard]] std::filesystem::path resourcePath() const { return path_ / "Contents" / "Resources"; }
  // Contents/Library/LaunchServices/<label>: where a bundle carries a privileged helper.
  [[nodiscard]] std::filesystem::path carriedHelperPath(const std::string& label) const {
    return path_ / "Contents" / "Library" / "LaunchServices" / label;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace platform::foundation
