/*
 * Compares and prints values. Equality compares the variants, so values of different kinds are
 * unequal even when the numbers match (int32 5 and int64 5). describe visits the storage and
 * recurses into lists and maps.
 */
#include "platform/uiengine/Value.h"

#include <sstream>

namespace platform::uiengine {

bool Value::operator==(const Value& other) const { return storage_ == other.storage_; }

std::string describe(const Value& value) {
  std::ostringstream out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out << "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out << (v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::string>) {
          out << '"' << v << '"';
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // Only the length shows, e.g. "<3 bytes>".
          out << "<" << v.size() << " bytes>";
        } else if constexpr (std::is_same_v<T, List>) {
          out << '[';
          for (size_t i = 0; i < v.size(); ++i) out << (i ? ", " : "") << describe(v[i]);
          out << ']';
        } else if constexpr (std::is_same_v<T, Map>) {
          out << '{';
          for (size_t i = 0; i < v.size(); ++i) out << (i ? ", " : "") << describe(v[i].key) << ": " << describe(v[i].value);
          out << '}';
        } else {
          // int32, int64 and double end up here, in the stream's default number format.
          out << v;
        }
      },
      value.storage());
  return out.str();
}

}  // namespace platform::uiengine
