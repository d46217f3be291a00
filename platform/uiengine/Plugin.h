// The UI engine's plugin interface: a method-call delegate of a channel.
#pragma once

#include "platform/uiengine/MethodCall.h"

namespace platform::uiengine {

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Called on the main queue, once per method call on the channel. The result may be
  // completed later, from any thread.
  virtual void handleMethodCall(const MethodCall& call, MethodResult result) = 0;
};

}  // namespace platform::uiengine
