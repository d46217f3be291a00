// Which links the system delivers to the application as universal links: what its signing
// entitlements (com.apple.developer.associated-domains, "applinks:" entries: a domain, or
// "*." and a domain for every subdomain of it) and the association file served by those
// domains (apple-app-site-association: the paths of its "components") allow, and links of the
// application's own URL schemes (Info.plist CFBundleURLTypes/CFBundleURLSchemes) written as
// the same link with the scheme in place of "https" (veltrano://veltrano.app/open?invite=7).
//
// On this system the bundle carries both files: Contents/Resources/<name>.entitlements (the
// only entitlements file there) and Contents/Resources/apple-app-site-association.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::appkit {

class UniversalLinks {
 public:
  UniversalLinks(const std::vector<std::string>& associatedDomains, std::vector<std::string> paths,
                 const std::vector<std::string>& schemes);
  // The links the bundle at `bundlePath` may receive; none when its files cannot be read.
  static UniversalLinks ofBundle(const std::string& bundlePath);

  // The universal link (https) that `link` stands for, or nothing when the system would not
  // hand it to the application: another scheme or domain, another path, a user or port in the
  // address, anything but letters, digits, dots and hyphens in the host, a space, a control
  // character (C0, DEL, C1) or a byte that is not UTF-8 anywhere.
  [[nodiscard]] std::optional<std::string> universalLink(const std::string& link) const;

 private:
  std::vector<std::string> domains_;  // "applinks:" taken off, lower case
  std::vector<std::string> paths_;
  std::vector<std::string> schemes_;  // lower case
};

}  // namespace platform::appkit
