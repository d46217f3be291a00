// The UI layer of this build's window: the VPN panel in the engine's view. Linked into the host
// only, so that the panel's own tests make their layers themselves.
#include <memory>

#include "platform/uiengine/Engine.h"
#include "ui/panel/PanelUILayer.h"

namespace panel {
namespace {
[[maybe_unused]] const bool registered = [] {
  platform::uiengine::setWindowUILayerFactory([] { return std::make_unique<PanelUILayer>(nullptr); });
  return true;
}();
}  // namespace
}  // namespace panel
