/*
 * Decides whether a command-line argument is a link this application accepts and gives its https
 * form. ofBundle gathers applinks domains from the .entitlements files in Resources, paths from
 * the association file and URL schemes from Info.plist; the constructor lower-cases them, keeping
 * only applinks entries and schemes other than http and https. universalLink checks text, scheme,
 * host, domain and path in that order, refusing at the first miss.
 */
#include "platform/appkit/UniversalLinks.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/ShownText.h"

namespace platform::appkit {
namespace {
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool hostCharacter(unsigned char c) { return std::isalnum(c) != 0 || c == '.' || c == '-'; }
}  // namespace

UniversalLinks::UniversalLinks(const std::vector<std::string>& associatedDomains, std::vector<std::string> paths,
                               const std::vector<std::string>& schemes)
    : paths_(std::move(paths)) {
  for (const auto& entry : associatedDomains) {
    static const std::string kPrefix = "applinks:";
    // Entries with any other prefix are dropped; "applinks:Example.COM" is kept as "example.com".
    if (entry.rfind(kPrefix, 0) == 0) domains_.push_back(lower(entry.substr(kPrefix.size())));
  }
  for (const auto& scheme : schemes) {
    std::string name = lower(scheme);
    // http and https are never kept as own schemes, so an http link is refused and https is
    // checked apart.
    if (name != "https" && name != "http" && !name.empty()) schemes_.push_back(std::move(name));
  }
}

UniversalLinks UniversalLinks::ofBundle(const std::string& bundlePath) {
  namespace fs = std::filesystem;
  const fs::path resources = fs::path(bundlePath) / "Contents" / "Resources";
  std::vector<std::string> domains;
  std::error_code ec;
  // With the error code, a missing Resources folder ends the loop at once instead of throwing.
  for (const auto& entry : fs::directory_iterator(resources, ec)) {
    if (entry.path().extension() != ".entitlements") continue;
    auto found = foundation::readStrings(entry.path(), {"com.apple.developer.associated-domains"});
    domains.insert(domains.end(), found.begin(), found.end());
  }
  // The association file is JSON; its components' paths are its "/" entries.
  std::vector<std::string> paths;
  // Without the file the text stays empty, no path is found and every link is refused.
  std::ifstream in(resources / "apple-app-site-association");
  std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Captures the string value of each "/" key that holds no quote or backslash.
  static const std::regex kPath(R"re("/"\s*:\s*"([^"\\]*)")re");
  for (std::sregex_iterator it(json.begin(), json.end(), kPath), end; it != end; ++it) paths.push_back((*it)[1]);
  auto schemes = foundation::readStrings(fs::path(bundlePath) / "Contents" / "Info.plist",
                                         {"CFBundleURLTypes", "CFBundleURLSchemes"});
  return UniversalLinks(domains, std::move(paths), schemes);
}

std::optional<std::string> UniversalLinks::universalLink(const std::string& link) const {
  // A space anywhere refuses the link before any parsing.
  if (std::any_of(link.begin(), link.end(), [](unsigned char c) { return c == ' '; })) return std::nullopt;
  // Text, and no control character in it: what shows unchanged.
  if (foundation::shownText(link) != link) return std::nullopt;
  const auto colon = link.find("://");
  if (colon == std::string::npos) return std::nullopt;
  const std::string scheme = lower(link.substr(0, colon));
  if (scheme != "https" && std::find(schemes_.begin(), schemes_.end(), scheme) == schemes_.end()) return std::nullopt;
  const std::string rest = link.substr(colon + 3);
  const auto hostEnd = rest.find_first_of("/?#");
  const std::string host = lower(rest.substr(0, hostEnd));
  // No user, no port, no address literal: a host name, nothing else.
  if (host.empty() || !std::all_of(host.begin(), host.end(), hostCharacter) || host.front() == '.' ||
      host.back() == '.' || host.find("..") != std::string::npos) {
    return std::nullopt;
  }
  const bool associated = std::any_of(domains_.begin(), domains_.end(), [&](const std::string& domain) {
    // A wildcard matches subdomains only: for "*.example.com", "a.example.com" matches but
    // "example.com" does not.
    if (domain.rfind("*.", 0) == 0) {
      const std::string parent = domain.substr(1);  // ".veltrano.app"
      return host.size() > parent.size() && host.compare(host.size() - parent.size(), parent.size(), parent) == 0;
    }
    return host == domain;
  });
  if (!associated) return std::nullopt;
  const std::string tail = hostEnd == std::string::npos ? std::string() : rest.substr(hostEnd);
  const std::string path = tail.substr(0, tail.find_first_of("?#"));
  // Paths are matched exactly and case-sensitively, with no patterns.
  if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) return std::nullopt;
  // An https link goes on as it came; one of the own scheme as its https form.
  return scheme == "https" ? link : "https://" + rest;
}

}  // namespace platform::appkit
