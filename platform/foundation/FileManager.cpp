#include "platform/foundation/FileManager.h"

#include <filesystem>

#include "platform/machine/Machine.h"

namespace platform::foundation {

FileManager& FileManager::defaultManager() {
  static FileManager manager;
  return manager;
}

bool FileManager::fileExistsAtPath(const std::string& path) const {
  std::error_code error;
  return std::filesystem::exists(machine::Machine::current().resolve(path), error);
}

}  // namespace platform::foundation
