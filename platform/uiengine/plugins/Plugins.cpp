/*
 * Registers the deep-link and web-view plugins. The deep-link plugin is one shared object:
 * registering it makes a channel, keeps only a weak reference to it, and hands it to the
 * registrar. handleLink later sends each link on that channel.
 */
#include "platform/uiengine/plugins/Plugins.h"

#include "platform/dispatch/Queue.h"

namespace platform::uiengine::plugins {

std::shared_ptr<DeepLinkPlugin> DeepLinkPlugin::sharedInstance() {
  static auto instance = std::make_shared<DeepLinkPlugin>();
  return instance;
}

void DeepLinkPlugin::registerWithRegistrar(PluginRegistrar& registrar) {
  auto plugin = sharedInstance();
  auto channel = std::make_shared<MethodChannel>(registrar.messenger(), kChannel);
  // The weak reference is taken here, before the next line moves the channel away into the
  // registrar.
  plugin->channel_ = channel;
  registrar.addMethodCallDelegate(plugin, std::move(channel));
}

std::optional<foundation::URL> DeepLinkPlugin::universalLinkFromUserActivity(const appkit::UserActivity& activity) const {
  if (activity.activityType != "NSUserActivityTypeBrowsingWeb" || !activity.webpageURL) return std::nullopt;
  return foundation::URL::URLWithString(*activity.webpageURL);
}

void DeepLinkPlugin::handleLink(const std::string& link) {
  DCHECK_ON_MAIN_QUEUE();
  // Once the registrar's channel is gone, lock() yields null and the link is dropped.
  if (auto channel = channel_.lock()) channel->invokeMethod("link", Value(link));
}

std::shared_ptr<WebViewPlugin> WebViewPlugin::createWithRegistrar(PluginRegistrar& registrar) {
  auto plugin = std::make_shared<WebViewPlugin>();
  registrar.addMethodCallDelegate(plugin, std::make_shared<MethodChannel>(registrar.messenger(), kChannel));
  return plugin;
}

}  // namespace platform::uiengine::plugins
