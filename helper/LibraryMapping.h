// Which file a mapping in /proc/<pid>/maps is of: how the helper makes sure that the library
// the dynamic loader mapped is the very file it checked and opened.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace helper {

// For one line of /proc/<pid>/maps ("start-end perms offset major:minor inode [path]", numbers in
// hexadecimal but the inode): nothing when it is not understood or its range does not hold
// `address`; otherwise whether it maps the file `checked`: the same device, major and minor, and
// the same inode (an inode alone names no file: every file system numbers its own from 1).
std::optional<bool> mappingAt(const std::string& line, uintptr_t address, const struct stat& checked);

}  // namespace helper
