// The engine's channels from the UI layer's side: a message reaches the handler of its own
// channel as it stands when the main queue runs the message, and its reply comes back once.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/VirtualQueue.h"
#include "platform/uiengine/Engine.h"

namespace {
namespace dispatch = platform::dispatch;
namespace ui = platform::uiengine;

class SilentLayer final : public ui::UILayer {
 public:
  void start(ui::UILayerHost&) override {}
  void receive(const std::string&, const ui::Bytes&, ui::BinaryReply reply) override {
    if (reply) reply(std::nullopt);
  }
};

TEST(EngineChannelTest, MessageReachesTheHandlerItsChannelHasWhenItRuns) {
  enum class Before { Nothing, Set, SetThenRemoved };
  enum class After { Nothing, Set, Removed };
  struct Case {
    const char* name;
    Before before;  // the channel's handler when the message is sent
    After after;    // what changes before the main queue runs the message
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {"a handler all along", Before::Set, After::Nothing, "handled by target"},
      {"set after the message was sent", Before::Nothing, After::Set, "handled by target"},
      {"set again after it was removed", Before::SetThenRemoved, After::Set, "handled by target"},
      {"removed before the message runs", Before::Set, After::Removed, std::nullopt},
      {"never set", Before::Nothing, After::Nothing, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch::VirtualQueue queue;
    dispatch::ScopedMainQueue scope(queue);
    std::mutex mutex;
    std::vector<std::string> handled;
    std::vector<std::optional<std::string>> replies;
    auto engine = ui::Engine::start(std::make_unique<SilentLayer>());
    auto handlerNamed = [&](const std::string& name) {
      return [&, name](const ui::Bytes& message, ui::BinaryReply reply) {
        {
          std::lock_guard lock(mutex);
          handled.push_back(name + " " + std::string(message.begin(), message.end()));
        }
        std::string text = "handled by " + name;
        reply(ui::Bytes(text.begin(), text.end()));
      };
    };
    // Another channel is always there, and its name is a prefix of the target's.
    engine->setMessageHandler("com.example/channel", handlerNamed("other"));
    if (c.before != Before::Nothing) engine->setMessageHandler("com.example/channel/target", handlerNamed("target"));
    if (c.before == Before::SetThenRemoved) engine->setMessageHandler("com.example/channel/target", nullptr);

    std::string channel = "com.example/channel/target";
    engine->sendToHost(channel, ui::Bytes{'h', 'i'}, [&](std::optional<ui::Bytes> reply) {
      std::lock_guard lock(mutex);
      replies.push_back(reply ? std::optional<std::string>(std::string(reply->begin(), reply->end())) : std::nullopt);
    });
    channel = "changed by the sender afterwards";

    if (c.after == After::Set) engine->setMessageHandler("com.example/channel/target", handlerNamed("target"));
    if (c.after == After::Removed) engine->setMessageHandler("com.example/channel/target", nullptr);
    queue.runUntilIdle();
    engine->settleUIThread();

    std::lock_guard lock(mutex);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], c.reply);
    EXPECT_EQ(handled, c.reply ? std::vector<std::string>{"target hi"} : std::vector<std::string>{});
  }
}

}  // namespace
