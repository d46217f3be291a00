// The reply window of a D-Bus link: at most `capacity` messages await their replies on the bus at
// once (the bus refuses a connection more than a fixed number), and later ones wait on the link
// in the order sent, going out as replies come in. A one-way message takes no room in the window,
// but it too waits while anything waits before it: order is kept. Whoever puts messages on the
// bus asks the window first, with the number of messages awaiting their replies there.
// Not thread-safe: the link's lock guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "platform/xpc/Message.h"

namespace platform::xpc {

// A message on its way out, with its handlers; without a reply handler it is one-way.
struct Outgoing {
  Message message;
  ReplyHandler onReply;
  ErrorHandler onError;
};

class ReplyWindow {
 public:
  explicit ReplyWindow(std::size_t capacity) : capacity_(capacity) {}

  // Whether `message` may go out now, with `awaiting` messages on the bus awaiting replies.
  [[nodiscard]] bool letsOut(const Outgoing& message, std::size_t awaiting) const {
    return waiting_.empty() && (!message.onReply || awaiting < capacity_);
  }
  // Keeps a message that may not go out yet, behind those already waiting.
  void hold(Outgoing message) { waiting_.push_back(std::move(message)); }
  // Takes the first waiting message if it may go out now.
  std::optional<Outgoing> release(std::size_t awaiting) {
    if (waiting_.empty() || (waiting_.front().onReply && awaiting >= capacity_)) return std::nullopt;
    Outgoing message = std::move(waiting_.front());
    waiting_.pop_front();
    return message;
  }
  // Takes every waiting message, in order.
  std::deque<Outgoing> takeAll() { return std::exchange(waiting_, {}); }

 private:
  const std::size_t capacity_;
  std::deque<Outgoing> waiting_;
};

}  // namespace platform::xpc
