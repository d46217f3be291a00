/*
 * When the window is loaded from its interface resource, it puts a fresh view controller in as its
 * content and registers the table's plugins, then the web view, with that controller's registrars.
 * It then binds a VPNPlugin to a method channel named kVPNChannelName and hands on to the base
 * window's awakeFromNib.
 */
#include "app/MainWindow.h"

#include "bridge/VPNPlugin.h"
#include "platform/uiengine/plugins/Plugins.h"

namespace ui = platform::uiengine;
namespace plugins = platform::uiengine::plugins;

namespace {
struct PluginEntry {
  const char* key;
  void (*registerWithRegistrar)(ui::PluginRegistrar&);
};

// The plugins the UI layer uses, in registration order (the web view comes after these).
template <typename P>
constexpr PluginEntry entry() {
  return {P::kRegistrationKey, &P::registerWithRegistrar};
}
const PluginEntry kPlugins[] = {
    entry<plugins::DeepLinkPlugin>(),          entry<plugins::DeviceInformationPlugin>(),
    entry<plugins::UsageAnalyticsPlugin>(),    entry<plugins::CloudServicesCorePlugin>(),
    entry<plugins::PushMessagingPlugin>(),     entry<plugins::LocalNotificationsPlugin>(),
    entry<plugins::SecureStoragePlugin>(),     entry<plugins::PackageInformationPlugin>(),
    entry<plugins::StandardFoldersPlugin>(),   entry<plugins::ScreenInformationPlugin>(),
    entry<plugins::ShareSheetPlugin>(),        entry<plugins::KeyValuePreferencesPlugin>(),
    entry<plugins::LocalDatabasePlugin>(),     entry<plugins::StatusBarTrayPlugin>(),
    entry<plugins::UrlLauncherPlugin>(),       entry<plugins::WindowManagerPlugin>(),
};
}  // namespace

void MainWindow::awakeFromNib() {
  auto controller = std::make_shared<ui::ViewController>();
  // The frame is read before the content controller is set and put back after, so the window keeps
  // the frame the resource gave it.
  const platform::appkit::Rect frame = this->frame();
  setContentViewController(controller);
  setFrame(frame, true);

  for (const auto& plugin : kPlugins) plugin.registerWithRegistrar(controller->registrarForPlugin(plugin.key));
  plugins::WebViewPlugin::createWithRegistrar(controller->registrarForPlugin(plugins::WebViewPlugin::kRegistrationKey));

  // The same string serves as the registrar key and the channel name, so the VPN channel is
  // registered under its own name.
  auto& registrar = controller->registrarForPlugin(kVPNChannelName);
  auto channel = std::make_shared<ui::MethodChannel>(registrar.messenger(), kVPNChannelName);
  registrar.addMethodCallDelegate(VPNPlugin::create(), channel);

  Window::awakeFromNib();
}
