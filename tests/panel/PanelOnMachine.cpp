#include "tests/panel/PanelOnMachine.h"

#include "bridge/VPNPlugin.h"
#include "platform/machine/Machine.h"
#include "platform/security/TerminalAgent.h"
#include "platform/uiengine/plugins/Plugins.h"
#include "ui/panel/PanelUILayer.h"

namespace ui = platform::uiengine;

PanelOnMachine::PanelOnMachine(GtkContainer* container, std::unique_ptr<platform::network::TunnelStateSource> tunnel) {
  platform::machine::Machine::current().setAuthorizationAgent(
      std::make_shared<platform::security::TerminalAuthorizationAgent>());
  if (!tunnel) tunnel = platform::network::makeKernelTunnelStateSource();
  engine_ = ui::Engine::start(std::make_unique<panel::PanelUILayer>(container, std::move(tunnel)));
  machine_.onMain([this] {
    vpn_ = std::make_unique<ui::PluginRegistrar>(kVPNChannelName, engine_);
    vpn_->addMethodCallDelegate(machine_.plugin(), std::make_shared<ui::MethodChannel>(*engine_, kVPNChannelName));
    links_ = std::make_unique<ui::PluginRegistrar>(ui::plugins::DeepLinkPlugin::kRegistrationKey, engine_);
    ui::plugins::DeepLinkPlugin::registerWithRegistrar(*links_);
  });
}

PanelOnMachine::~PanelOnMachine() {
  // The engine's handlers live on the main queue: they go there, and the engine with them (its
  // UI thread stops the panel, which takes its widgets down on the main context's next turn).
  machine_.onMain([this] {
    vpn_.reset();
    links_.reset();
    engine_.reset();
  });
}

void PanelOnMachine::handLink(const std::string& link) {
  machine_.onMain([link] { ui::plugins::DeepLinkPlugin::sharedInstance()->handleLink(link); });
}
