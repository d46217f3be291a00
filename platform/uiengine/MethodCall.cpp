#include "platform/uiengine/MethodCall.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform::uiengine {
namespace {
std::mutex misuseMutex;
MethodResult::MisuseHandler& misuseHandler() {  // guarded by misuseMutex
  static MethodResult::MisuseHandler handler;
  return handler;
}

// Without a handler: a second answer is a bug worth stopping for in a debug build; a result
// dropped unanswered is what happens to pending calls when the application quits.
void reportMisuse(const std::string& problem, bool doubleAnswer = false) {
  MethodResult::MisuseHandler handler;
  {
    std::lock_guard lock(misuseMutex);
    handler = misuseHandler();
  }
  if (handler) {
    handler(problem);
    return;
  }
  if (!doubleAnswer) return;
  std::fprintf(stderr, "method result misuse: %s\n", problem.c_str());
#ifndef NDEBUG
  std::abort();
#endif
}
}  // namespace

std::string describe(const MethodAnswer& answer) {
  if (auto* success = std::get_if<SuccessAnswer>(&answer)) return "success(" + describe(success->value) + ")";
  if (auto* error = std::get_if<ErrorAnswer>(&answer)) {
    return "error(" + error->code + ", " + (error->message ? '"' + *error->message + '"' : "null") + ", " +
           (error->details ? describe(*error->details) : "null") + ")";
  }
  return "notImplemented";
}

MethodResult::MethodResult(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

MethodResult& MethodResult::operator=(MethodResult&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->completed.load()) reportMisuse("a method result was replaced before it was answered");
    state_ = std::move(other.state_);
  }
  return *this;
}

MethodResult::~MethodResult() {
  if (state_ && !state_->completed.load()) reportMisuse("a method result was dropped without an answer");
}

void MethodResult::success(Value value) { complete(SuccessAnswer{std::move(value)}); }

void MethodResult::error(std::string code, std::optional<std::string> message, std::optional<Value> details) {
  complete(ErrorAnswer{std::move(code), std::move(message), std::move(details)});
}

void MethodResult::notImplemented() { complete(NotImplementedAnswer{}); }

void MethodResult::complete(MethodAnswer answer) {
  if (!state_) {
    reportMisuse("a moved-from method result was answered", true);
    return;
  }
  if (state_->completed.exchange(true)) {
    reportMisuse("a method result was answered twice: " + describe(answer), true);
    return;
  }
  if (state_->sink) state_->sink(std::move(answer));
}

MethodResult::MisuseHandler MethodResult::setMisuseHandler(MisuseHandler handler) {
  std::lock_guard lock(misuseMutex);
  std::swap(misuseHandler(), handler);
  return handler;
}

}  // namespace platform::uiengine
