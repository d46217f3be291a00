// The one-shot answer of one helper call, shared by its reply path and its time-out path.
// Whichever path claims it first answers; the other does nothing. Any thread.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "platform/uiengine/MethodCall.h"

class HelperRequest {
 public:
  static std::shared_ptr<HelperRequest> create(platform::uiengine::MethodResult result) {
    return std::shared_ptr<HelperRequest>(new HelperRequest(std::move(result)));
  }

  // Runs `answer` with the call's result if this path is the first to claim the call.
  template <typename Answer>
  void answerOnce(Answer&& answer) {
    if (answered.exchange(true)) return;
    std::forward<Answer>(answer)(result_);
  }
  void answerNull() {
    answerOnce([](platform::uiengine::MethodResult& result) { result.success(); });
  }

  std::atomic<bool> answered{false};

 private:
  explicit HelperRequest(platform::uiengine::MethodResult result) : result_(std::move(result)) {}
  platform::uiengine::MethodResult result_;  // touched only by the path that claimed `answered`
};
