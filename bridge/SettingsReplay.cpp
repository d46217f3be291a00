#include "bridge/SettingsReplay.h"

#include "bridge/VPNPlugin.h"
#include "platform/dispatch/Queue.h"

void resumeHelper(const std::shared_ptr<TRVHelperProtocol>& proxy, const std::shared_ptr<VPNPlugin>& plugin) {
  DCHECK_ON_MAIN_QUEUE();
  // Weak captures: the reply handler lives in the proxy's own connection.
  std::weak_ptr<TRVHelperProtocol> weakProxy = proxy;
  std::weak_ptr<VPNPlugin> weakPlugin = plugin;
  proxy->access(plugin->dylib, [weakProxy, weakPlugin](bool, OptionalString, OptionalString) {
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
  const VPNPlugin& p = plugin;
  auto ignore = [] {};
  const std::string empty;

  proxy.tunnelInit(p.dylib, p.deviceApp.value_or(empty), p.deviceName.value_or(empty), p.deviceBrand.value_or(empty),
                   p.deviceModel.value_or(empty), p.deviceOsVersion.value_or(empty), ignore);
  if (p.app && p.uid && p.token && p.device && p.version) {
    proxy.setToken(p.dylib, *p.app, *p.uid, *p.token, *p.device, *p.version, ignore);
  }
  if (p.ip && p.port && p.hive) {
    proxy.setHive(p.dylib, *p.ip, *p.port, *p.hive, p.dnsProtocol.value_or("tls"), p.ipv6Enable.value_or("off"),
                  ignore);
  }
  proxy.setForce(p.dylib, p.state.value_or("on"), ignore);
  if (p.rules) proxy.setRule(p.dylib, *p.rules, ignore);
  if (p.vpnOn) proxy.iosOn(p.dylib, p.tlsMode.value_or("0"), ignore);
}
