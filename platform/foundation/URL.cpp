/*
 * Accepts a string as a URL by its shape alone, without parsing host or path.
 */
#include "platform/foundation/URL.h"

#include <cctype>

namespace platform::foundation {

std::optional<URL> URL::URLWithString(const std::string& text) {
  auto separator = text.find("://");
  if (separator == std::string::npos || separator == 0 || separator + 3 >= text.size()) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (size_t i = 0; i < separator; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  // The whole text is scanned, so tabs and line breaks anywhere refuse it.
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return URL(text);
}

}  // namespace platform::foundation
