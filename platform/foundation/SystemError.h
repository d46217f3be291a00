// The text of a system error number, safe to call from any thread (std::strerror may share one
// buffer between threads).
#pragma once

#include <cstring>
#include <string>

namespace platform::foundation {

namespace detail {
// strerror_r comes in two shapes: GNU returns the text (maybe not in the buffer), POSIX fills the
// buffer and returns 0 on success.
inline const char* errorTextFrom(const char* text, const char*) { return text; }
inline const char* errorTextFrom(int failed, const char* buffer) { return failed == 0 ? buffer : nullptr; }
}  // namespace detail

inline std::string systemErrorText(int code) {
  char buffer[256] = {};
  const char* text = detail::errorTextFrom(::strerror_r(code, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(code);
  return text;
}

}  // namespace platform::foundation
