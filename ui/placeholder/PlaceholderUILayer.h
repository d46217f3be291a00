// The UI layer shown in the window until the VPN panel takes its place: the application's name
// and the deep links received. Each link is also written on standard output, as the console
// writes it (deep link: "https://veltrano.app/open?invite=7").
//
// It fills the native container that the engine gives it (UILayerHost::nativeView), building
// and changing its widgets only on the view's thread (UILayerHost::postToView).
#pragma once

#include <memory>
#include <string>

#include "platform/uiengine/Engine.h"

namespace placeholder {

class PlaceholderUILayer final : public platform::uiengine::UILayer {
 public:
  PlaceholderUILayer();
  ~PlaceholderUILayer() override;
  void start(platform::uiengine::UILayerHost& host) override;
  void receive(const std::string& channel, const platform::uiengine::Bytes& message,
               platform::uiengine::BinaryReply reply) override;
  void stop() override;

  struct Widgets;

 private:
  platform::uiengine::UILayerHost* host_ = nullptr;  // UI thread only
  std::shared_ptr<Widgets> widgets_;                 // its fields: the view's thread only
};

}  // namespace placeholder
