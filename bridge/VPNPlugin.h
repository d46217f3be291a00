// The bridge behind the VPN channel: dispatches the UI layer's method calls, keeps the latest
// tunnel settings, and carries each command to the privileged helper, answering every call
// exactly once.
//
// Main queue only: every field below is read and written on the main queue. Work that arrives
// on a reply thread and needs a field hops to the main queue first.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "bridge/HelperRequest.h"
#include "bridge/TRVXPC.h"
#include "bridge/TunnelMessages.h"
#include "helperlink/HelperUpdate.h"
#include "helperlink/TRVHelperProtocol.h"
#include "platform/uiengine/Plugin.h"

inline constexpr const char* kVPNChannelName = "com.tovrelix.app/vpn";

namespace platform::uiengine {
class PluginRegistrar;
}

class VPNPlugin final : public platform::uiengine::Plugin, public std::enable_shared_from_this<VPNPlugin> {
 public:
  using MethodCall = platform::uiengine::MethodCall;
  using MethodResult = platform::uiengine::MethodResult;

  // Reads the carried helper's versions and fixes `dylib`; contacts no helper.
  static std::shared_ptr<VPNPlugin> create();

  // The plugin interface's class-level entry: a channel named kVPNChannelName on the registrar's
  // messenger, served by a fresh plugin. The application does not use it: the main window sets
  // up the channel itself.
  static void registerWithRegistrar(platform::uiengine::PluginRegistrar& registrar);

  void handleMethodCall(const MethodCall& call, MethodResult result) override;

  // Command handlers: each takes every input from the record and answers exactly once.
  void handleAccess(MethodResult result);
  void handleInit(MethodResult result);
  void handleGetTunnelVersion(MethodResult result);
  void handleOn(MethodResult result);
  void handleOff(MethodResult result);
  void handleSetHive(MethodResult result);
  void handleSetToken(MethodResult result);
  void handleSetForceRouting(MethodResult result);
  void handleSetRules(MethodResult result);

  // The helper proxy for this call: `remote`, or a new connection stored there. When it cannot
  // be had, answers the call with "xpc_connection_error" and returns nothing.
  std::shared_ptr<TRVHelperProtocol> obtainRemote(MethodResult& result);

  // The calls whose operation went through `lost`, a connection now invalidated, get no reply.
  // When the helper is not installed (its file is gone), they are sent again, once each, through
  // a new connection stored in `remote`, which installs it first (asking the administrator) as a
  // new call would; their time-outs start anew, and a failed installation answers them with its
  // error. Otherwise nothing happens: they are answered by their time-outs.
  void sendLostCallsAgain(const std::shared_ptr<TRVHelperProtocol>& lost);

  // Link state.
  TRVXPC xpcService;
  std::shared_ptr<TRVHelperProtocol> remote;
  std::optional<bool> hasUpdate;
  std::string dylib;
  // True from the moment an invalidated connection's proxy is dropped from `remote` until a
  // new connection has been resumed: the helper behind the next one holds none of the settings.
  bool connectionLost = false;
  // The version checks and the installation they may lead to.
  HelperUpdateState update;
  // The UI layer's last request: true after "on", false after "off".
  bool vpnOn = false;
  // Tunnel settings record: the last value the UI layer sent for each setting.
  OptionalString tlsMode;
  OptionalString ip;
  OptionalString port;
  OptionalString hive;
  OptionalString dnsProtocol;
  OptionalString ipv6Enable;
  OptionalString app;
  OptionalString uid;
  OptionalString token;
  OptionalString device;
  OptionalString version;
  OptionalString state;
  OptionalString rules;
  OptionalString deviceApp;
  OptionalString deviceName;
  OptionalString deviceBrand;
  OptionalString deviceModel;
  OptionalString deviceOsVersion;

 private:
  VPNPlugin();
  // One helper call of a command handler: answers null at once when a setting of `required`
  // is absent; otherwise obtains the proxy, lets `send` hand the operation a reply block that
  // answers through the call's request, arms the time-out, and resumes a connection that was
  // made in place of a lost one.
  template <typename Send>
  void callHelper(MethodResult&& result, std::span<const RecordField> required, Send send);
  // callHelper for a message of the record whose reply only acknowledges: answered null.
  void sendCommand(MethodResult result, const TunnelMessage& message);

  HelperRequestTimeOuts timeOuts_;
};
