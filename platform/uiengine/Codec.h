// The engine's default method codec: a compact binary encoding of values, method calls and
// answers. All integers are little-endian.
//
//   value    := type:u8 payload
//     0 null    1 true    2 false
//     3 int32   4 bytes
//     4 int64   8 bytes
//     6 double  zero padding up to a multiple of 8 from the start of the message, then 8 bytes
//     7 string  size, UTF-8 bytes
//     8 bytes   size, bytes
//     12 list   size, that many values
//     13 map    size, that many key-value pairs (keys are values of any type)
//   size     := u8 below 254 | 254 then u16 | 255 then u32
//
//   method call      := value(string: method name) value(arguments)
//   success answer   := 0x00 value
//   error answer     := 0x01 value(string: code) value(string or null: message) value(details)
//   not implemented  := an empty message (zero bytes)
//
// Decoding never reads past the input and never trusts a size beyond what is left: malformed,
// truncated or over-nested input (deeper than 64 levels) and trailing bytes are reported as a
// DecodeError, never a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/uiengine/MethodCall.h"
#include "platform/uiengine/Value.h"

namespace platform::uiengine {

struct DecodeError {
  std::string reason;
  size_t offset = 0;  // where decoding stopped
};

template <typename T>
using Decoded = std::variant<T, DecodeError>;

class StandardMethodCodec {
 public:
  static Bytes encodeValue(const Value& value);
  static Decoded<Value> decodeValue(const Bytes& message);

  static Bytes encodeMethodCall(const MethodCall& call);
  static Decoded<MethodCall> decodeMethodCall(const Bytes& message);

  static Bytes encodeAnswer(const MethodAnswer& answer);
  static Decoded<MethodAnswer> decodeAnswer(const Bytes& message);
};

}  // namespace platform::uiengine
