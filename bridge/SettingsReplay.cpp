#include "bridge/SettingsReplay.h"

#include "bridge/TunnelMessages.h"
#include "bridge/VPNPlugin.h"
#include "platform/dispatch/Queue.h"

void resumeHelper(const std::shared_ptr<TRVHelperProtocol>& proxy, const std::shared_ptr<VPNPlugin>& plugin) {
  DCHECK_ON_MAIN_QUEUE();
  // Weak captures: the reply handler lives in the proxy's own connection.
  std::weak_ptr<TRVHelperProtocol> weakProxy = proxy;
  std::weak_ptr<VPNPlugin> weakPlugin = plugin;
  proxy->access(plugin->dylib, [weakProxy, weakPlugin](bool, const OptionalString&, const OptionalString&) {
    // The record is the main queue's; replay there, with the values of that moment.
    platform::dispatch::mainQueue().async([weakProxy, weakPlugin] {
      auto proxy = weakProxy.lock();
      auto plugin = weakPlugin.lock();
      if (proxy && plugin) replaySettings(*proxy, *plugin);
    });
  });
}

void replaySettings(TRVHelperProtocol& proxy, const VPNPlugin& plugin) {
  DCHECK_ON_MAIN_QUEUE();
  // The order is fixed; a skipped message leaves the others in place. The tunnel is turned on
  // again if the UI layer had it on, and never turned off.
  for (const TunnelMessage* message : {&TunnelMessage::tunnelInit, &TunnelMessage::setToken, &TunnelMessage::setHive,
                                       &TunnelMessage::setForce, &TunnelMessage::setRule}) {
    if (message->readyIn(plugin)) message->send(proxy, plugin, [] {});
  }
  if (plugin.vpnOn) TunnelMessage::iosOn.send(proxy, plugin, [] {});
}
