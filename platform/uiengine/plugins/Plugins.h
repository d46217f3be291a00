// The UI-engine plugins the application registers. Each has its own registration key and a
// class-level registration entry; only the deep-link plugin does anything here, the others
// answer every call on their channel as not implemented.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/AppKit.h"
#include "platform/foundation/URL.h"
#include "platform/uiengine/Engine.h"

namespace platform::uiengine::plugins {

// A plugin that stands for a role: a channel of its own, nothing implemented.
template <typename Role>
class RolePlugin final : public Plugin {
 public:
  static constexpr const char* kRegistrationKey = Role::kKey;
  static void registerWithRegistrar(PluginRegistrar& registrar) {
    registrar.addMethodCallDelegate(std::make_shared<RolePlugin>(),
                                    std::make_shared<MethodChannel>(registrar.messenger(), Role::kChannel));
  }
  void handleMethodCall(const MethodCall&, MethodResult result) override { result.notImplemented(); }
};

#define VELTRANO_ROLE(Name, key, channel)         \
  struct Name##Role {                             \
    static constexpr const char* kKey = key;      \
    static constexpr const char* kChannel = channel; \
  };                                              \
  using Name##Plugin = RolePlugin<Name##Role>

VELTRANO_ROLE(DeviceInformation, "VeltranoDeviceInformationPlugin", "veltrano/device_information");
VELTRANO_ROLE(UsageAnalytics, "VeltranoUsageAnalyticsPlugin", "veltrano/usage_analytics");
VELTRANO_ROLE(CloudServicesCore, "VeltranoCloudServicesCorePlugin", "veltrano/cloud_services_core");
VELTRANO_ROLE(PushMessaging, "VeltranoPushMessagingPlugin", "veltrano/push_messaging");
VELTRANO_ROLE(LocalNotifications, "VeltranoLocalNotificationsPlugin", "veltrano/local_notifications");
VELTRANO_ROLE(SecureStorage, "VeltranoSecureStoragePlugin", "veltrano/secure_storage");
VELTRANO_ROLE(PackageInformation, "VeltranoPackageInformationPlugin", "veltrano/package_information");
VELTRANO_ROLE(StandardFolders, "VeltranoStandardFoldersPlugin", "veltrano/standard_folders");
VELTRANO_ROLE(ScreenInformation, "VeltranoScreenInformationPlugin", "veltrano/screen_information");
VELTRANO_ROLE(ShareSheet, "VeltranoShareSheetPlugin", "veltrano/share_sheet");
VELTRANO_ROLE(KeyValuePreferences, "VeltranoKeyValuePreferencesPlugin", "veltrano/key_value_preferences");
VELTRANO_ROLE(LocalDatabase, "VeltranoLocalDatabasePlugin", "veltrano/local_database");
VELTRANO_ROLE(StatusBarTray, "VeltranoStatusBarTrayPlugin", "veltrano/status_bar_tray");
VELTRANO_ROLE(UrlLauncher, "VeltranoUrlLauncherPlugin", "veltrano/url_launcher");
VELTRANO_ROLE(WindowManager, "VeltranoWindowManagerPlugin", "veltrano/window_manager");
#undef VELTRANO_ROLE

// Universal links: the application delegate asks the shared instance for the link a user
// activity carries and hands it on; the UI layer receives it as the method "link" (one string
// argument) on the channel "veltrano/deep_link". Main queue only.
//
// The shared instance outlives every engine: it holds its channel weakly (the registrar keeps
// the channel, and the channel's engine, alive), so a link handed after the engine is gone is
// dropped. It keeps no record of the links it handed.
class DeepLinkPlugin final : public Plugin {
 public:
  static constexpr const char* kRegistrationKey = "VeltranoDeepLinkPlugin";
  static constexpr const char* kChannel = "veltrano/deep_link";

  static std::shared_ptr<DeepLinkPlugin> sharedInstance();
  static void registerWithRegistrar(PluginRegistrar& registrar);

  // The universal link a web-browsing user activity carries, if any.
  std::optional<foundation::URL> universalLinkFromUserActivity(const appkit::UserActivity& activity) const;
  // Hands a link on to the UI layer (dropped while no live channel is registered).
  void handleLink(const std::string& link);

  void handleMethodCall(const MethodCall&, MethodResult result) override { result.notImplemented(); }

 private:
  std::weak_ptr<MethodChannel> channel_;
};

// The embedded web view: made as an instance with its registrar, which keeps it.
class WebViewPlugin final : public Plugin {
 public:
  static constexpr const char* kRegistrationKey = "VeltranoWebViewPlugin";
  static constexpr const char* kChannel = "veltrano/web_view";
  static std::shared_ptr<WebViewPlugin> createWithRegistrar(PluginRegistrar& registrar);
  void handleMethodCall(const MethodCall&, MethodResult result) override { result.notImplemented(); }
};

}  // namespace platform::uiengine::plugins
