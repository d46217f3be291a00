// The UI engine's value type: what a method call's arguments and a method answer are made of.
// Maps keep their entries in order and may have keys of any kind (a map sent by the UI layer
// is not guaranteed to have string keys).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::uiengine {

struct MapEntry;
class Value;
using List = std::vector<Value>;
using Map = std::vector<MapEntry>;
using Bytes = std::vector<uint8_t>;

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, Bytes, List, Map>;

  // Defined below, once MapEntry is complete (the storage needs every alternative complete).
  Value();
  Value(std::nullptr_t);
  Value(bool v);
  Value(int32_t v);
  Value(int64_t v);
  Value(double v);
  Value(std::string v);
  Value(const char* v);
  Value(Bytes v);
  Value(List v);
  Value(Map v);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  [[nodiscard]] bool isNull() const { return std::holds_alternative<std::monostate>(storage_); }
  template <typename T>
  [[nodiscard]] bool is() const { return std::holds_alternative<T>(storage_); }
  template <typename T>
  [[nodiscard]] const T& as() const { return std::get<T>(storage_); }
  [[nodiscard]] const Storage& storage() const { return storage_; }

  bool operator==(const Value& other) const;

 private:
  Storage storage_;
};

struct MapEntry {
  Value key;
  Value value;
  bool operator==(const MapEntry& other) const = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool v) : storage_(v) {}
inline Value::Value(int32_t v) : storage_(v) {}
inline Value::Value(int64_t v) : storage_(v) {}
inline Value::Value(double v) : storage_(v) {}
inline Value::Value(std::string v) : storage_(std::move(v)) {}
inline Value::Value(const char* v) : storage_(std::string(v)) {}
inline Value::Value(Bytes v) : storage_(std::move(v)) {}
inline Value::Value(List v) : storage_(std::move(v)) {}
inline Value::Value(Map v) : storage_(std::move(v)) {}
inline Value::Value(const Value& other) = default;
inline Value::Value(Value&& other) noexcept = default;
inline Value& Value::operator=(const Value& other) = default;
inline Value& Value::operator=(Value&& other) noexcept = default;
inline Value::~Value() = default;

// A short readable form, for logs and test failures: null, true, 42, "text", [..], {k: v}.
std::string describe(const Value& value);

}  // namespace platform::uiengine
