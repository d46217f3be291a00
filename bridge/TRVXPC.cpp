/*
 * Reads the carried helper's two version strings from the main bundle's information keys, turning
 * a missing or non-string value into the empty string.
 */
#include "bridge/TRVXPC.h"

#include "platform/foundation/Bundle.h"

namespace {
std::string stringForKey(const std::string& key) {
  auto value = platform::foundation::Bundle::mainBundle().objectForInfoDictionaryKey(key);
  if (value) {
    if (auto* text = std::get_if<std::string>(&*value)) return *text;
  }
  return {};
}
}  // namespace

TRVXPC TRVXPC::fromMainBundle() {
  return TRVXPC{stringForKey("HelperCFBundleShortVersionString"), stringForKey("HelperCFBundleVersion")};
}
