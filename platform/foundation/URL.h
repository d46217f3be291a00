// A URL, as far as the host needs one: built from a string, and given back in absolute form.
#pragma once

#include <optional>
#include <string>

namespace platform::foundation {

class URL {
 public:
  // Nothing unless the text is an absolute URL: a scheme, "://", and something after it, with
  // no white space or control characters.
  static std::optional<URL> URLWithString(const std::string& text);
  [[nodiscard]] const std::string& absoluteString() const { return text_; }

 private:
  explicit URL(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace platform::foundation
