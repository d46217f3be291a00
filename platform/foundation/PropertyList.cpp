/*
 * Converts property-list files to and from PropertyDictionary through libplist. Reading loads the
 * whole file into memory, parses it and requires a dictionary at the top. convert() maps string,
 * unsigned integer, real and boolean nodes into the variant and every other kind to OtherValue.
 * readStrings instead follows a key path through nested dictionaries and arrays. Writing builds a
 * libplist dictionary from the map and writes it out as XML.
 */
#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace platform::foundation {
namespace {
// Lets unique_ptr free a parsed tree on every return path; unique_ptr never calls the deleter for
// a null pointer.
struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

PropertyValue convert(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      // The text pointer may stay null, which gives an empty string; std::free releases libplist's
      // copy.
      std::string value = text != nullptr ? text : "";
      std::free(text);
      return value;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return static_cast<int64_t>(value);
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return value;
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value != 0;
    }
    default:
      return OtherValue{};
  }
}

PlistPtr readRoot(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty file gives nothing. plist_from_memory takes a 32-bit length, so a larger file is
  // refused rather than read in part.
  if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return PlistPtr(root);
}

// `next` is the index of the key still to follow. An array is entered without using a key, a
// dictionary uses keys[next], and a string is kept only once every key is used. Example: keys {A,
// B} over {A: [{B: "x"}, {B: "y"}]} give "x" and "y"; a string found at A alone is skipped, and a
// missing key gives null and ends that branch.
void collectStrings(plist_t node, const std::vector<std::string>& keys, size_t next, std::vector<std::string>& out) {
  if (node == nullptr) return;
  switch (plist_get_node_type(node)) {
    case PLIST_ARRAY:
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) collectStrings(plist_array_get_item(node, i), keys, next, out);
      return;
    case PLIST_DICT:
      if (next < keys.size()) collectStrings(plist_dict_get_item(node, keys[next].c_str()), keys, next + 1, out);
      return;
    case PLIST_STRING:
      if (next == keys.size()) out.push_back(std::get<std::string>(convert(node)));
      return;
    default:
      return;
  }
}
}  // namespace

std::vector<std::string> readStrings(const std::filesystem::path& file, const std::vector<std::string>& keys) {
  std::vector<std::string> strings;
  PlistPtr root = readRoot(file);
  // With no keys, nothing is collected, because the root dictionary has no key to follow.
  if (root && plist_get_node_type(root.get()) == PLIST_DICT) collectStrings(root.get(), keys, 0, strings);
  return strings;
}

std::optional<PropertyDictionary> readPropertyList(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  PlistPtr owner(root);
  // owner frees the tree on this return and on every later one.
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;

  PropertyDictionary dictionary;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(root, &iter);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, iter, &key, &value);
    // A null key marks the end of the dictionary; each key is freed after it is copied into the
    // map.
    if (key == nullptr) break;
    if (value != nullptr) dictionary.emplace(key, convert(value));
    std::free(key);
  }
  std::free(iter);
  return dictionary;
}

bool writePropertyList(const std::filesystem::path& file, const PropertyDictionary& dictionary) {
  PlistPtr root(plist_new_dict());
  for (const auto& [key, value] : dictionary) {
    plist_t node = std::visit(
        [](const auto& v) -> plist_t {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) return plist_new_string(v.c_str());
          if constexpr (std::is_same_v<T, int64_t>) return plist_new_uint(static_cast<uint64_t>(v));
          if constexpr (std::is_same_v<T, double>) return plist_new_real(v);
          if constexpr (std::is_same_v<T, bool>) return plist_new_bool(v ? 1 : 0);
          if constexpr (std::is_same_v<T, OtherValue>) return plist_new_array();
        },
        value);
    // The dictionary takes ownership of node, so root's deleter frees it with the rest of the
    // tree.
    plist_dict_set_item(root.get(), key.c_str(), node);
  }
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (xml == nullptr) return false;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(xml, length);
  plist_to_xml_free(xml);
  // A failure to open or write leaves failbit set, so the stream state after flush reports any I/O
  // failure.
  return static_cast<bool>(out.flush());
}

}  // namespace platform::foundation
