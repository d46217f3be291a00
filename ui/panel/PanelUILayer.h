// The VPN panel: a UI layer that a person uses with the mouse, beside the console. It shows a
// status line, Connect (with the TLS mode) and Disconnect, the server settings, account and rules
// forms with each method's keys (the account token masked), the log of calls and answers with
// the time they took, and the deep links the host hands on. On the private machine it also puts
// the administrator question as a dialog (on this system polkit's agent asks).
//
// It talks to the host only through the VPN channel, as the console does; PanelModel decides
// what is sent and shown, this class draws it with GTK 3.
//
// Threads: the engine calls the layer on its UI thread; every GTK widget is made, changed and
// destroyed on the thread that runs the default GLib main context (the process's main thread),
// reached with an idle source there. A click goes back to the UI thread through
// UILayerHost::postToLayer. The main loop must run for the panel to appear.
//
// To use it: make the layer with the container it fills, and start an engine with it:
//   auto engine = Engine::start(std::make_unique<panel::PanelUILayer>(GTK_CONTAINER(box)));
// or install it as the UI layer that new engines run:
//   setUILayerFactory([box] { return std::make_unique<panel::PanelUILayer>(GTK_CONTAINER(box)); });
// The panel adds one widget (a vertical box, named "veltrano-panel") to the container when the
// layer starts, and destroys it when the layer stops. The layer keeps a reference to the
// container until then; a container destroyed earlier takes the panel with it.
#pragma once

#include <memory>
#include <string>

#include "platform/network/TunnelState.h"
#include "platform/uiengine/Engine.h"

typedef struct _GtkContainer GtkContainer;  // NOLINT(modernize-use-using,bugprone-reserved-identifier): GTK's own

namespace panel {

class PanelUILayer final : public platform::uiengine::UILayer {
 public:
  // Any thread. With no container, the panel fills the engine's view (UILayerHost::nativeView)
  // when it starts, and draws nothing where there is none (no display). The status line reads
  // the tunnel's state from `tunnel` (read on the UI thread), by default from the kernel.
  explicit PanelUILayer(GtkContainer* container, std::unique_ptr<platform::network::TunnelStateSource> tunnel =
                                                     platform::network::makeKernelTunnelStateSource());
  ~PanelUILayer() override;
  PanelUILayer(const PanelUILayer&) = delete;
  PanelUILayer& operator=(const PanelUILayer&) = delete;

  void start(platform::uiengine::UILayerHost& host) override;
  void receive(const std::string& channel, const platform::uiengine::Bytes& message,
               platform::uiengine::BinaryReply reply) override;
  void stop() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The names the panel gives its widgets, so that tests and tools find them under the container.
namespace widget {
constexpr const char* kPanel = "veltrano-panel";
constexpr const char* kStatus = "panel-status";
constexpr const char* kTlsMode = "panel-field-on-tlsMode";
constexpr const char* kConnect = "panel-connect";
constexpr const char* kDisconnect = "panel-disconnect";
constexpr const char* kLog = "panel-log";
constexpr const char* kDeepLink = "panel-deep-link";
constexpr const char* kQuestion = "panel-question";  // the administrator question's dialog
constexpr const char* kAllow = "panel-question-allow";
constexpr const char* kDeny = "panel-question-deny";
// A form field: "panel-field-" + method + "-" + key; a form's button: "panel-send-" + method.
std::string field(const std::string& method, const std::string& key);
std::string sendButton(const std::string& method);
}  // namespace widget

}  // namespace panel
