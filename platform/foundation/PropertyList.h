// Property-list dictionaries, read and written with libplist (XML or binary on input).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::foundation {

// A value of a dictionary entry. Kinds the system never reads (arrays, dates, data, nested
// dictionaries) are kept as OtherValue so that "present but not a string" stays visible.
struct OtherValue {
  bool operator==(const OtherValue&) const = default;
};
using PropertyValue = std::variant<std::string, int64_t, double, bool, OtherValue>;
using PropertyDictionary = std::map<std::string, PropertyValue>;

// Reads the dictionary at the top of a property-list file. Returns nothing when the file is
// missing, unreadable, not a property list, or its top object is not a dictionary.
std::optional<PropertyDictionary> readPropertyList(const std::filesystem::path& file);

// The strings found at `keys` from the top dictionary down: each key enters a dictionary, and an
// array on the way is entered in every element (so {"CFBundleURLTypes", "CFBundleURLSchemes"}
// gives every scheme of every URL type). Empty when the file cannot be read or nothing is there.
std::vector<std::string> readStrings(const std::filesystem::path& file, const std::vector<std::string>& keys);

// Writes an XML property list (strings, integers, reals and booleans; OtherValue is written
// as an empty array). Returns false on an I/O failure.
[[nodiscard]] bool writePropertyList(const std::filesystem::path& file,
                                     const PropertyDictionary& dictionary);

}  // namespace platform::foundation
