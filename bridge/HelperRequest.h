// The one-shot answer of one helper call, shared by its reply path and its time-out path.
// Whichever path claims it first answers; the other does nothing. Any thread.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/UniqueFunction.h"
#include "platform/uiengine/MethodCall.h"

class TRVHelperProtocol;

class HelperRequest {
  struct Key {};

 public:
  // One allocation holds the flag, the answer callback, the deadline and the sender.
  static std::shared_ptr<HelperRequest> create(platform::uiengine::MethodResult&& result) {
    return std::make_shared<HelperRequest>(Key{}, std::move(result));
  }
  HelperRequest(Key, platform::uiengine::MethodResult&& result) : result_(std::move(result)) {}

  // Runs `answer` with the call's result if this path is the first to claim the call. The
  // result is let go of at once: nothing of the UI engine's is kept for an answered call.
  template <typename Answer>
  void answerOnce(Answer&& answer) {
    if (answered.exchange(true)) return;
    std::forward<Answer>(answer)(*result_);
    result_.reset();
  }
  void answerNull() {
    answerOnce([](platform::uiengine::MethodResult& result) { result.success(); });
  }

  std::atomic<bool> answered{false};
  // When the time-out answers the call null. Main queue only.
  platform::dispatch::TimePoint deadline{};

  // What sends the call's operation (and hands it a reply block that answers through this
  // request), kept so that a call lost with an invalidated connection can be sent again
  // (VPNPlugin::sendLostCallsAgain). Kept inline: a handler's sender holds a pointer or two.
  // Main queue only, as the next three.
  using Sender = platform::UniqueFunction<void(TRVHelperProtocol&, const std::shared_ptr<HelperRequest>&), 16>;
  Sender send;
  // The proxy the operation went through last.
  std::weak_ptr<TRVHelperProtocol> sentThrough;
  // Sent again once already: a call is never sent a third time.
  bool sentAgain = false;
  // The time-out was moved to a timer of its own (the operation was sent again): the first-in-
  // first-out queue of HelperRequestTimeOuts skips the call.
  bool timeOutMoved = false;

 private:
  std::optional<platform::uiengine::MethodResult> result_;  // touched only by the path that claimed `answered`
};

// The time-outs of one plugin's helper calls. Every call waits the same time, so the order in
// which calls are armed is the order of their deadlines: one first-in-first-out queue and one
// main-queue timer at its head's deadline serve them all; calls already answered are skipped.
// Main queue only. The timer keeps the pending calls, so they are answered even if the owner
// goes away first.
class HelperRequestTimeOuts {
 public:
  // Answers `request` null at now + `wait`, unless its reply claims it first. `wait` must be
  // the same for every call.
  void arm(std::shared_ptr<HelperRequest> request, platform::dispatch::Duration wait);
  // Moves the time-out of an armed call to now + `wait`, on a timer of its own: its operation
  // was sent again.
  static void rearm(const std::shared_ptr<HelperRequest>& request, platform::dispatch::Duration wait);
  // The calls armed here and not yet answered, in the order they were armed.
  [[nodiscard]] std::vector<std::shared_ptr<HelperRequest>> unanswered() const;

 private:
  struct Pending {
    std::deque<std::shared_ptr<HelperRequest>> requests;
    bool timerSet = false;
  };
  static void setTimer(const std::shared_ptr<Pending>& pending);
  static void answerDue(const std::shared_ptr<Pending>& pending);
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};
