/*
 * Reads an application bundle's Info.plist and derives folders inside the bundle from its path;
 * mainBundle() takes that path from the current machine. An empty path makes every optional lookup
 * return nothing.
 */
#include "platform/foundation/Bundle.h"

#include "platform/machine/Machine.h"

namespace platform::foundation {

Bundle Bundle::mainBundle() { return Bundle(machine::Machine::current().mainBundlePath()); }

std::optional<PropertyDictionary> Bundle::infoDictionary() const {
  // An empty path is no bundle, not the working folder.
  if (path_.empty()) return std::nullopt;
  return readPropertyList(path_ / "Contents" / "Info.plist");
}

// Each call reads and parses the whole Info.plist again, so a caller that needs several keys does
// better to call infoDictionary() once.
std::optional<PropertyValue> Bundle::objectForInfoDictionaryKey(const std::string& key) const {
  auto dictionary = infoDictionary();
  if (!dictionary) return std::nullopt;
  auto found = dictionary->find(key);
  if (found == dictionary->end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> Bundle::privateFrameworksPath() const {
  if (path_.empty()) return std::nullopt;
  return (path_ / "Contents" / "Frameworks").string();
}

}  // namespace platform::foundation
