// The helper link's one error kind, thrown inside the link and reported by its description.
#pragma once

#include <exception>
#include <string>

class XPCError final : public std::exception {
 public:
  enum class Kind { helperInstallation, helperConnection, unknown };

  static XPCError helperInstallation(std::string message) { return {Kind::helperInstallation, std::move(message)}; }
  static XPCError helperConnection(std::string message) { return {Kind::helperConnection, std::move(message)}; }
  static XPCError unknown() { return {Kind::unknown, {}}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  // "Helper installation error. <message>", "Helper connection error. <message>" or "Unknown error".
  [[nodiscard]] const std::string& errorDescription() const { return description_; }
  [[nodiscard]] const char* what() const noexcept override { return description_.c_str(); }

 private:
  XPCError(Kind kind, std::string message);
  Kind kind_;
  std::string message_;
  std::string description_;
};
