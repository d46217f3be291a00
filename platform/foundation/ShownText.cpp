#include "platform/foundation/ShownText.h"

namespace platform::foundation {
namespace {
constexpr char kHex[] = "0123456789abcdef";

void appendEscaped(std::string& out, const char* prefix, unsigned char value) {
  out += prefix;
  out += kHex[value >> 4];
  out += kHex[value & 0xf];
}

bool continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when its first byte does
// not begin one (RFC 3629: no overlong forms, no surrogates, nothing beyond U+10FFFF).
size_t validSequence(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte, which rules out the bad forms
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!continuation(byte(i))) return 0;
  }
  return length;
}
}  // namespace

std::string shownText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text.front());
    const size_t length = validSequence(text);
    if (length == 0 || lead < 0x20 || lead == 0x7f) {
      appendEscaped(out, "\\x", lead);  // a control character, or a byte that is not UTF-8
      text.remove_prefix(1);
      continue;
    }
    const auto second = length == 2 ? static_cast<unsigned char>(text[1]) : 0;
    if (lead == 0xc2 && second <= 0x9f) {
      appendEscaped(out, "\\u00", second);  // U+0080 to U+009F
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string shownLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const size_t end = text.find('\n');
    out += shownText(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(end + 1);
  }
}

}  // namespace platform::foundation
