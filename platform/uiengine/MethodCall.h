// A method call on a channel, and its one-shot answer.
//
// MethodResult is move-only and must be completed exactly once, from any thread: success with a
// value, an error (code, optional message, optional details) or not-implemented. Completing a
// result twice, or dropping one that was never completed, is a programming error: it is
// reported to the misuse handler that a test installs. Without one, a second answer is ignored
// (and aborts a debug build); a result dropped unanswered, as pending calls are when the
// application quits, is ignored.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/dispatch/UniqueFunction.h"
#include "platform/uiengine/Value.h"

namespace platform::uiengine {

struct MethodCall {
  std::string method;
  Value arguments;
};

struct SuccessAnswer {
  Value value;
  bool operator==(const SuccessAnswer&) const = default;
};
struct ErrorAnswer {
  std::string code;
  std::optional<std::string> message;
  std::optional<Value> details;
  bool operator==(const ErrorAnswer&) const = default;
};
struct NotImplementedAnswer {
  bool operator==(const NotImplementedAnswer&) const = default;
};
using MethodAnswer = std::variant<SuccessAnswer, ErrorAnswer, NotImplementedAnswer>;

std::string describe(const MethodAnswer& answer);

class MethodResult {
 public:
  // Runs once at most. Room for a sink that encodes the answer for a channel's binary reply
  // (two pointers and a little more); a larger one lives on the heap.
  using Sink = UniqueFunction<void(MethodAnswer), 32>;
  explicit MethodResult(Sink sink);
  MethodResult(MethodResult&& other) noexcept;
  MethodResult& operator=(MethodResult&&) noexcept;
  ~MethodResult();

  void success(Value value = {});
  void error(std::string code, std::optional<std::string> message = std::nullopt,
             std::optional<Value> details = std::nullopt);
  void notImplemented();

  // Replaces the handler of misuse (double completion, or a result dropped unanswered).
  // Returns the previous one.
  using MisuseHandler = std::function<void(const std::string& problem)>;
  static MisuseHandler setMisuseHandler(MisuseHandler handler);

 private:
  void complete(MethodAnswer answer);
  // Held by value: a result is one owner's at a time, so it needs no shared state.
  enum class Status : unsigned char { open, answered, movedFrom };
  Sink sink_;
  Status status_ = Status::open;
};

}  // namespace platform::uiengine
