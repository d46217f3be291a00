#include "platform/uiengine/MethodCall.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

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

MethodResult::MethodResult(Sink sink) : sink_(std::move(sink)) {}

MethodResult::MethodResult(MethodResult&& other) noexcept
    : sink_(std::move(other.sink_)), status_(std::exchange(other.status_, Status::movedFrom)) {}

MethodResult& MethodResult::operator=(MethodResult&& other) noexcept {
  if (this != &other) {
    if (status_ == Status::open) reportMisuse("a method result was replaced before it was answered");
    sink_ = std::move(other.sink_);
    status_ = std::exchange(other.status_, Status::movedFrom);
  }
  return *this;
}

MethodResult::~MethodResult() {
  if (status_ == Status::open) reportMisuse("a method result was dropped without an answer");
}

void MethodResult::success(Value value) { complete(SuccessAnswer{std::move(value)}); }

void MethodResult::error(std::string code, std::optional<std::string> message, std::optional<Value> details) {
  complete(ErrorAnswer{std::move(code), std::move(message), std::move(details)});
}

void MethodResult::notImplemented() { complete(NotImplementedAnswer{}); }

void MethodResult::complete(MethodAnswer answer) {
  if (status_ == Status::movedFrom) {
    reportMisuse("a moved-from method result was answered", true);
    return;
  }
  if (status_ == Status::answered) {
    reportMisuse("a method result was answered twice: " + describe(answer), true);
    return;
  }
  status_ = Status::answered;
  // The sink is let go of once it has run: nothing of the caller's is kept by an answered result.
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  if (sink) sink(std::move(answer));
}

MethodResult::MisuseHandler MethodResult::setMisuseHandler(MisuseHandler handler) {
  std::lock_guard lock(misuseMutex);
  std::swap(misuseHandler(), handler);
  return handler;
}

}  // namespace platform::uiengine
