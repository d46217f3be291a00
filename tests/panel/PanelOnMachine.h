// The VPN panel in a GTK container, wired to the host's real pieces on a private machine: an
// engine runs the panel as its UI layer, its VPN channel goes to the VPN plugin (D-Bus, the
// reference helper, the sample core library), its deep-link channel to the deep-link plugin.
// The administrator question is the panel's dialog (the terminal agent with the panel's
// prompt), as on a private machine in real use.
//
// Made and destroyed on the thread that runs the default GLib main context; the main loop must
// run for the panel to appear.
#pragma once

#include <memory>
#include <string>

#include "platform/network/TunnelState.h"
#include "platform/uiengine/Engine.h"
#include "tests/e2e/PrivateMachine.h"

typedef struct _GtkContainer GtkContainer;  // NOLINT(modernize-use-using,bugprone-reserved-identifier): GTK's own

class PanelOnMachine {
 public:
  // The panel reads the tunnel's state from `tunnel` (the kernel when null).
  explicit PanelOnMachine(GtkContainer* container,
                          std::unique_ptr<platform::network::TunnelStateSource> tunnel = nullptr);
  ~PanelOnMachine();
  PanelOnMachine(const PanelOnMachine&) = delete;
  PanelOnMachine& operator=(const PanelOnMachine&) = delete;

  PrivateMachine& machine() { return machine_; }
  // Hands a universal link to the deep-link plugin, as the delegate does for a user activity.
  void handLink(const std::string& link);

 private:
  PrivateMachine machine_;
  std::shared_ptr<platform::uiengine::Engine> engine_;
  std::unique_ptr<platform::uiengine::PluginRegistrar> vpn_;
  std::unique_ptr<platform::uiengine::PluginRegistrar> links_;
};
