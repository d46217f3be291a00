// Two UI layers run by one engine, side by side: the console on the terminal and the panel in
// the window. Both start (first, then second) and stop (second, then first) with the engine, and
// both receive every message of the host; a message's reply is given once, when both have
// answered, with the first answer that is not empty.
//
// Whatever the layers install process-wide is the second's when both do: the panel, second,
// puts the administrator question in its dialog.
#pragma once

#include <memory>
#include <string>

#include "platform/uiengine/Engine.h"

namespace uilayer {

class UILayerPair final : public platform::uiengine::UILayer {
 public:
  UILayerPair(std::unique_ptr<platform::uiengine::UILayer> first, std::unique_ptr<platform::uiengine::UILayer> second);

  void start(platform::uiengine::UILayerHost& host) override;
  void receive(const std::string& channel, const platform::uiengine::Bytes& message,
               platform::uiengine::BinaryReply reply) override;
  void stop() override;

 private:
  std::unique_ptr<platform::uiengine::UILayer> first_;
  std::unique_ptr<platform::uiengine::UILayer> second_;
};

}  // namespace uilayer
