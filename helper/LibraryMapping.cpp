/*
 * Reads one line of a process's memory map and, if its range covers an address, compares its
 * device and inode with a stat result.
 */
#include "helper/LibraryMapping.h"

#include <sys/sysmacros.h>

#include <sstream>

namespace helper {

std::optional<bool> mappingAt(const std::string& line, uintptr_t address, const struct stat& checked) {
  std::istringstream fields(line);
  uintptr_t start = 0;
  uintptr_t end = 0;
  std::string perms;
  unsigned long long offset = 0;
  unsigned int major = 0;
  unsigned int minor = 0;
  unsigned long long inode = 0;
  char dash = 0;
  char colon = 0;
  // The chars take the '-' and ':' separators, and std::dec switches back before the inode, which
  // is the one decimal field.
  fields >> std::hex >> start >> dash >> end >> perms >> offset >> major >> colon >> minor >> std::dec >> inode;
  // The range is half-open: "1000-2000" holds 0x1fff but not 0x2000.
  if (!fields || dash != '-' || colon != ':' || address < start || address >= end) return std::nullopt;
  return major == major(checked.st_dev) && minor == minor(checked.st_dev) && inode == checked.st_ino;
}

}  // namespace helper
