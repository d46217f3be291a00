/*
 * Runs two UI layers as one: start reaches the first and then the second, stop goes in reverse,
 * and every message reaches both. A message's reply runs once, after both layers have answered,
 * with the first answer that is not empty. A message without a reply reaches both layers with
 * none.
 */
#include "ui/UILayerPair.h"

#include <mutex>
#include <optional>

namespace uilayer {
namespace ui = platform::uiengine;

UILayerPair::UILayerPair(std::unique_ptr<ui::UILayer> first, std::unique_ptr<ui::UILayer> second)
    : first_(std::move(first)), second_(std::move(second)) {}

void UILayerPair::start(ui::UILayerHost& host) {
  first_->start(host);
  second_->start(host);
}

namespace {
// The one reply to a message both layers receive; each layer answers once, on any thread.
struct SharedReply {
  std::mutex mutex;  // guards everything below
  ui::BinaryReply reply;
  std::optional<ui::Bytes> answer;
  int waiting = 2;

  void give(std::optional<ui::Bytes> given) {
    ui::BinaryReply ready;
    std::optional<ui::Bytes> answered;
    {
      std::lock_guard lock(mutex);
      if (!answer) answer = std::move(given);
      if (--waiting > 0) return;
      // The reply is moved out under the lock and called after the lock is released, so a reply
      // that blocks or calls back in never holds the mutex.
      ready = std::move(reply);
      answered = std::move(answer);
    }
    ready(std::move(answered));
  }
};
}  // namespace

void UILayerPair::receive(const std::string& channel, const ui::Bytes& message, ui::BinaryReply reply) {
  if (!reply) {
    first_->receive(channel, message, nullptr);
    second_->receive(channel, message, nullptr);
    return;
  }
  auto shared = std::make_shared<SharedReply>();
  shared->reply = std::move(reply);
  first_->receive(channel, message, [shared](std::optional<ui::Bytes> answer) { shared->give(std::move(answer)); });
  second_->receive(channel, message, [shared](std::optional<ui::Bytes> answer) { shared->give(std::move(answer)); });
}

void UILayerPair::stop() {
  second_->stop();
  first_->stop();
}

}  // namespace uilayer
