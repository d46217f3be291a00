// The channel fuzz target's helper: an in-process service that answers nothing by itself. Each
// operation it receives waits on a board until the fuzz input answers it (with any reply, once
// or twice) or drops it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/xpc/InProcess.h"

struct PendingOperation {
  std::string member;
  platform::xpc::ReplySink sink;
};

// Operations waiting for an answer, from every launch of the helper. Any thread.
class HelperBoard {
 public:
  void post(PendingOperation operation) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(operation));
  }
  // Removes and returns the waiting operation at `index` (modulo how many wait), if any.
  std::optional<PendingOperation> take(uint8_t index) {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return std::nullopt;
    auto at = waiting_.begin() + static_cast<std::ptrdiff_t>(index % waiting_.size());
    PendingOperation operation = std::move(*at);
    waiting_.erase(at);
    return operation;
  }
  void clear() {
    std::deque<PendingOperation> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(waiting_);
  }

 private:
  std::mutex mutex_;  // guards waiting_
  std::deque<PendingOperation> waiting_;
};

class ScriptedHelper final : public platform::xpc::ServiceObject {
 public:
  ScriptedHelper(std::shared_ptr<HelperBoard> board, platform::xpc::ExitProcess exit)
      : board_(std::move(board)), exit_(std::move(exit)) {}

  void receive(const platform::xpc::Message& message, platform::xpc::ReplySink reply) override {
    if (message.member == "exitHelper") {
      exit_();
      return;
    }
    if (reply) board_->post({message.member, std::move(reply)});
  }

 private:
  std::shared_ptr<HelperBoard> board_;
  platform::xpc::ExitProcess exit_;
};
