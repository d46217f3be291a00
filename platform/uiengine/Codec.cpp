/*
 * Turns Value trees, method calls and method answers into bytes and back. Each value is a type
 * byte followed by its payload: sizes use a variable-length form and fixed-width numbers are
 * copied in host byte order. Writer appends to a growing Bytes buffer, and Reader walks a borrowed
 * Bytes by position. Reader fails on any read past the end and keeps the first failure's words for
 * a DecodeError, together with the offset reached. A call is a string name followed by one
 * arguments value; an answer is an envelope byte followed by one or three values. Every decoder
 * requires the whole message to be used.
 */
#include "platform/uiengine/Codec.h"

#include <cstring>

namespace platform::uiengine {
namespace {

enum Type : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kDouble = 6,
  kString = 7,
  kBytes = 8,
  kList = 12,
  kMap = 13,
};
// The outermost value is read at depth 0 and each list element or map key or value one deeper, so
// a value reached at depth 65 fails; this bounds the recursion of Reader::value.
constexpr int kMaxDepth = 64;

class Writer {
 public:
  // Most messages fit in one block of this size; a byte-by-byte growth would take several.
  Writer() { out_.reserve(64); }
  void byte(uint8_t b) { out_.push_back(b); }
  template <typename T>
  void little(T value) {
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));  // this build runs on little-endian hosts only
    out_.insert(out_.end(), raw, raw + sizeof(T));
  }
  // Below 254 the size is its own byte; up to 65535 it is the marker 254 then two bytes; beyond
  // that it is 255 then four bytes. For example, 300 is written as 254, 0x2C, 0x01.
  void size(size_t n) {
    if (n < 254) {
      byte(static_cast<uint8_t>(n));
    } else if (n <= 0xffff) {
      byte(254);
      little(static_cast<uint16_t>(n));
    } else {
      byte(255);
      little(static_cast<uint32_t>(n));
    }
  }
  // Alignment counts from the start of this buffer. A double as a whole message is its type byte,
  // 7 zero bytes, then 8 value bytes, for 16 in all. Reader skips by its own offset the same way,
  // so both sides agree only because each message starts at offset 0.
  void align(size_t to) {
    while (out_.size() % to != 0) byte(0);
  }
  void value(const Value& v) {
    std::visit(
        [this](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            byte(kNull);
          } else if constexpr (std::is_same_v<T, bool>) {
            byte(x ? kTrue : kFalse);
          } else if constexpr (std::is_same_v<T, int32_t>) {
            byte(kInt32);
            little(x);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            byte(kInt64);
            little(x);
          } else if constexpr (std::is_same_v<T, double>) {
            byte(kDouble);
            align(8);
            little(x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            byte(kString);
            size(x.size());
            out_.insert(out_.end(), x.begin(), x.end());
          } else if constexpr (std::is_same_v<T, Bytes>) {
            byte(kBytes);
            size(x.size());
            out_.insert(out_.end(), x.begin(), x.end());
          } else if constexpr (std::is_same_v<T, List>) {
            byte(kList);
            size(x.size());
            // Elements are written in order, each with its own type byte, which is why Reader can
            // rely on every element taking at least one byte.
            for (const auto& item : x) value(item);
          } else if constexpr (std::is_same_v<T, Map>) {
            byte(kMap);
            size(x.size());
            // Each entry is its key then its value, in stored order, with no sorting or duplicate
            // check: decoding gives back the same sequence.
            for (const auto& entry : x) {
              value(entry.key);
              value(entry.value);
            }
          }
        },
        v.storage());
  }
  // Moves the buffer out, so one Writer yields one message.
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(const Bytes& in) : in_(in) {}

  [[nodiscard]] bool atEnd() const { return pos_ == in_.size(); }
  [[nodiscard]] size_t offset() const { return pos_; }
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

  bool byte(uint8_t& b) {
    if (!need(1)) return false;
    b = in_[pos_++];
    return true;
  }
  template <typename T>
  bool little(T& value) {
    if (!need(sizeof(T))) return false;
    std::memcpy(&value, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  // Mirrors Writer::size: 254 and 255 are markers, so a one-byte size is never larger than 253.
  bool size(size_t& n) {
    uint8_t first = 0;
    if (!byte(first)) return false;
    if (first < 254) {
      n = first;
    } else if (first == 254) {
      uint16_t v = 0;
      if (!little(v)) return false;
      n = v;
    } else {
      uint32_t v = 0;
      if (!little(v)) return false;
      n = v;
    }
    return true;
  }
  // A string value (type and payload) into `out`.
  bool string(std::string& out) {
    uint8_t type = 0;
    if (!byte(type)) return false;
    // The type byte is stepped back over so the reported offset points at the byte that is not a
    // string.
    if (type != kString) {
      --pos_;
      return fail("not a string");
    }
    size_t n = 0;
    // need(n) checks the payload against what is left before the pointer is formed, so a size
    // claiming more than the message holds fails as truncated.
    if (!size(n) || !need(n)) return false;
    const auto* begin = reinterpret_cast<const char*>(in_.data() + pos_);
    out.assign(begin, n);
    pos_ += n;
    return true;
  }
  bool value(Value& out, int depth = 0) {
    if (depth > kMaxDepth) return fail("nesting deeper than 64 levels");
    uint8_t type = 0;
    if (!byte(type)) return false;
    switch (type) {
      case kNull:
        out = Value();
        return true;
      case kTrue:
        out = Value(true);
        return true;
      case kFalse:
        out = Value(false);
        return true;
      case kInt32: {
        int32_t v = 0;
        if (!little(v)) return false;
        out = Value(v);
        return true;
      }
      case kInt64: {
        int64_t v = 0;
        if (!little(v)) return false;
        out = Value(v);
        return true;
      }
      case kDouble: {
        // Skips padding until the offset is a multiple of 8, matching Writer::align(8); any
        // padding byte value is accepted.
        while (pos_ % 8 != 0) {
          uint8_t pad = 0;
          if (!byte(pad)) return false;
        }
        double v = 0;
        if (!little(v)) return false;
        out = Value(v);
        return true;
      }
      case kString:
      case kBytes: {
        size_t n = 0;
        if (!size(n) || !need(n)) return false;
        auto begin = in_.begin() + static_cast<std::ptrdiff_t>(pos_);
        if (type == kString) {
          out = Value(std::string(begin, begin + static_cast<std::ptrdiff_t>(n)));
        } else {
          out = Value(Bytes(begin, begin + static_cast<std::ptrdiff_t>(n)));
        }
        pos_ += n;
        return true;
      }
      case kList: {
        size_t n = 0;
        // Each element takes at least one byte: a count beyond what is left is a lie. A count
        // within it may still be one (nested lists each claiming the rest of the message), so
        // nothing is reserved from it: the list grows with what actually decodes.
        if (!size(n) || !need(n)) return false;
        List list;
        for (size_t i = 0; i < n; ++i) {
          Value item;
          if (!value(item, depth + 1)) return false;
          list.push_back(std::move(item));
        }
        out = Value(std::move(list));
        return true;
      }
      case kMap: {
        size_t n = 0;
        if (!size(n)) return false;
        // Each entry needs at least two bytes, one type byte for the key and one for the value, so
        // a count above half of what is left cannot decode. For example, with 5 bytes left at most
        // 2 pairs are allowed.
        if (n > (in_.size() - pos_) / 2) return fail("truncated message");  // two values a pair
        Map map;  // grows with what decodes, as a list does
        for (size_t i = 0; i < n; ++i) {
          MapEntry entry;
          if (!value(entry.key, depth + 1) || !value(entry.value, depth + 1)) return false;
          map.push_back(std::move(entry));
        }
        out = Value(std::move(map));
        return true;
      }
      default:
        // Stepped back so the offset in the error is that of the unknown type byte.
        --pos_;
        return fail("unknown type " + std::to_string(type));
    }
  }
  // Only the first reason is kept: the false returns that unwind through the callers after it do
  // not overwrite the real cause.
  bool fail(std::string reason) {
    if (!failure_) failure_ = std::move(reason);
    return false;
  }

 private:
  bool need(size_t n) {
    // Compared against what is left rather than by adding n to pos_. pos_ never passes the size,
    // so the subtraction cannot wrap, while the sum could overflow for a huge n.
    if (n > in_.size() - pos_) return fail("truncated message");
    return true;
  }
  const Bytes& in_;
  size_t pos_ = 0;
  std::optional<std::string> failure_;
};

template <typename T>
Decoded<T> failed(const Reader& reader, const char* fallback) {
  // The fallback is used only when a read returned false without a recorded reason.
  return DecodeError{reader.failure().value_or(fallback), reader.offset()};
}

}  // namespace

Bytes StandardMethodCodec::encodeValue(const Value& value) {
  Writer writer;
  writer.value(value);
  return writer.take();
}

Decoded<Value> StandardMethodCodec::decodeValue(const Bytes& message) {
  Reader reader(message);
  Value value;
  if (!reader.value(value)) return failed<Value>(reader, "malformed value");
  // A valid value followed by extra bytes is rejected, with the offset where the extra bytes
  // begin.
  if (!reader.atEnd()) return DecodeError{"trailing bytes after the value", reader.offset()};
  return value;
}

Bytes StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  Writer writer;
  writer.value(Value(call.method));
  writer.value(call.arguments);
  return writer.take();
}

Decoded<MethodCall> StandardMethodCodec::decodeMethodCall(const Bytes& message) {
  Reader reader(message);
  MethodCall call;
  // The name is read straight into the call when it is a string; anything else, well formed or
  // not, fails as it would as a value.
  if (message.empty() || message[0] != kString) {
    // A non-string name is still decoded as a value, so a malformed one reports its real cause and
    // offset; a well-formed one fails at offset 0.
    Value name;
    if (!reader.value(name)) return failed<MethodCall>(reader, "malformed method name");
    return DecodeError{"the method name is not a string", 0};
  }
  if (!reader.string(call.method)) return failed<MethodCall>(reader, "malformed method name");
  if (!reader.value(call.arguments)) return failed<MethodCall>(reader, "malformed arguments");
  if (!reader.atEnd()) return DecodeError{"trailing bytes after the method call", reader.offset()};
  return call;
}

Bytes StandardMethodCodec::encodeAnswer(const MethodAnswer& answer) {
  Writer writer;
  if (auto* success = std::get_if<SuccessAnswer>(&answer)) {
    // Envelope 0 is followed by the result value. Envelope 1 is followed by the code, then the
    // message or null, then the details or null.
    writer.byte(0);
    writer.value(success->value);
  } else if (auto* error = std::get_if<ErrorAnswer>(&answer)) {
    writer.byte(1);
    writer.value(Value(error->code));
    writer.value(error->message ? Value(*error->message) : Value());
    writer.value(error->details ? *error->details : Value());
  }
  return writer.take();  // not implemented: empty
}

Decoded<MethodAnswer> StandardMethodCodec::decodeAnswer(const Bytes& message) {
  // An empty message stands for a not-implemented answer, as encodeAnswer writes nothing for it.
  if (message.empty()) return MethodAnswer{NotImplementedAnswer{}};
  Reader reader(message);
  uint8_t kind = 0;
  // The message is not empty here, so this one-byte read always succeeds.
  reader.byte(kind);
  if (kind == 0) {
    Value value;
    if (!reader.value(value)) return failed<MethodAnswer>(reader, "malformed answer");
    if (!reader.atEnd()) return DecodeError{"trailing bytes after the answer", reader.offset()};
    return MethodAnswer{SuccessAnswer{std::move(value)}};
  }
  if (kind == 1) {
    Value code;
    Value text;
    Value details;
    if (!reader.value(code) || !reader.value(text) || !reader.value(details)) {
      return failed<MethodAnswer>(reader, "malformed error answer");
    }
    // Offset 1 points just past the envelope byte, where the error values begin.
    if (!code.is<std::string>()) return DecodeError{"the error code is not a string", 1};
    if (!text.isNull() && !text.is<std::string>()) return DecodeError{"the error message is not a string", 1};
    if (!reader.atEnd()) return DecodeError{"trailing bytes after the answer", reader.offset()};
    return MethodAnswer{ErrorAnswer{code.as<std::string>(),
                                    text.isNull() ? std::nullopt : std::optional<std::string>(text.as<std::string>()),
                                    details.isNull() ? std::nullopt : std::optional<Value>(std::move(details))}};
  }
  // Any envelope other than 0 or 1 is rejected at offset 0, the envelope byte itself.
  return DecodeError{"unknown answer envelope " + std::to_string(kind), 0};
}

}  // namespace platform::uiengine
