/*
 * Turns the kind and message into the fixed description once, at construction; the unknown kind
 * ignores its message.
 */
#include "helperlink/XPCError.h"

XPCError::XPCError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {
  switch (kind_) {
    case Kind::helperInstallation:
      description_ = "Helper installation error. " + message_;
      break;
    case Kind::helperConnection:
      description_ = "Helper connection error. " + message_;
      break;
    case Kind::unknown:
      description_ = "Unknown error";
      break;
  }
}
