/*
 * Dispatches the channel's method calls through a fixed table of rows, each naming a method, the
 * argument keys copied into the settings record, and the handler that then reads the record.
 * handleMethodCall answers unknown or unsupported methods itself, writes every listed key, and
 * only then calls the handler, which owns the answer.
 */
#include "bridge/VPNPlugin.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/StandardOutput.h"
#include "platform/uiengine/Engine.h"

using platform::uiengine::Map;
using platform::uiengine::Value;

namespace {
using Field = OptionalString VPNPlugin::*;
using Handler = void (VPNPlugin::*)(VPNPlugin::MethodResult);

// `keys` pairs each argument name with the record field it overwrites.
struct Row {
  std::string_view method;
  std::vector<std::pair<std::string_view, Field>> keys;
  Handler handler;  // none: the dispatcher answers itself
};

// The channel's methods, in the order the dispatcher compares them.
const std::vector<Row>& methodTable() {
  // Built once on first use; "init" stores its `app` argument in deviceApp, while "set_token"
  // stores its own in app.
  static const std::vector<Row> table{
      {"print", {}, nullptr},
      {"access", {}, &VPNPlugin::handleAccess},
      {"init",
       {{"app", &VPNPlugin::deviceApp},
        {"device_name", &VPNPlugin::deviceName},
        {"device_brand", &VPNPlugin::deviceBrand},
        {"device_model", &VPNPlugin::deviceModel},
        {"device_os_version", &VPNPlugin::deviceOsVersion}},
       &VPNPlugin::handleInit},
      {"get_tunnel_version", {}, &VPNPlugin::handleGetTunnelVersion},
      {"get_status", {}, nullptr},
      {"on", {{"tlsMode", &VPNPlugin::tlsMode}}, &VPNPlugin::handleOn},
      {"off", {}, &VPNPlugin::handleOff},
      {"set_hive",
       {{"ip", &VPNPlugin::ip},
        {"port", &VPNPlugin::port},
        {"hive", &VPNPlugin::hive},
        {"dnsProtocol", &VPNPlugin::dnsProtocol},
        {"ipv6Enable", &VPNPlugin::ipv6Enable}},
       &VPNPlugin::handleSetHive},
      {"set_token",
       {{"app", &VPNPlugin::app},
        {"uid", &VPNPlugin::uid},
        {"token", &VPNPlugin::token},
        {"device", &VPNPlugin::device},
        {"version", &VPNPlugin::version}},
       &VPNPlugin::handleSetToken},
      {"set_force_routing", {{"state", &VPNPlugin::state}}, &VPNPlugin::handleSetForceRouting},
      {"set_rules", {{"rules", &VPNPlugin::rules}}, &VPNPlugin::handleSetRules},
  };
  return table;
}

// The call's arguments as a map of strings to strings or null. Anything else, a single entry
// of another kind included, counts as an empty map.
const Map& argumentMap(const Value& arguments) {
  static const Map empty;
  if (!arguments.is<Map>()) return empty;
  for (const auto& entry : arguments.as<Map>()) {
    if (!entry.key.is<std::string>()) return empty;
    if (!entry.value.isNull() && !entry.value.is<std::string>()) return empty;
  }
  return arguments.as<Map>();
}

OptionalString stringArgument(const Map& arguments, std::string_view key) {
  // The first entry with the key wins; a null value gives nullopt just as a missing key does.
  for (const auto& entry : arguments) {
    if (entry.key.as<std::string>() == key) {
      if (entry.value.is<std::string>()) return entry.value.as<std::string>();
      return std::nullopt;
    }
  }
  return std::nullopt;
}
}  // namespace

VPNPlugin::VPNPlugin()
    : xpcService(TRVXPC::fromMainBundle()),
      dylib(platform::foundation::Bundle::mainBundle().privateFrameworksPath().value_or("") + "/core.dylib") {}

std::shared_ptr<VPNPlugin> VPNPlugin::create() { return std::shared_ptr<VPNPlugin>(new VPNPlugin()); }

void VPNPlugin::handleMethodCall(const MethodCall& call, MethodResult result) {
  DCHECK_ON_MAIN_QUEUE();
  const auto& table = methodTable();
  auto row = std::find_if(table.begin(), table.end(), [&](const Row& r) { return r.method == call.method; });
  // get_status has a row but no handler, so it is answered notImplemented like an unknown name;
  // print is answered just below, so neither null handler is ever called.
  if (row == table.end() || row->method == "get_status") {
    result.notImplemented();
    return;
  }
  const Map& arguments = argumentMap(call.arguments);
  if (row->method == "print") {
    platform::foundation::printLine(stringArgument(arguments, "message").value_or(""));
    result.success();
    return;
  }
  // Recorded before the handler runs, however the call is then answered.
  if (row->method == "on") vpnOn = true;
  if (row->method == "off") vpnOn = false;
  // Every key of the row is written, present or not, so a call that omits a setting erases the
  // value stored by an earlier call.
  for (const auto& [key, field] : row->keys) this->*field = stringArgument(arguments, key);
  (this->*(row->handler))(std::move(result));
}

void VPNPlugin::registerWithRegistrar(platform::uiengine::PluginRegistrar& registrar) {
  // The fresh plugin is handed to the registrar as the channel's delegate; nothing here keeps it.
  auto channel = std::make_shared<platform::uiengine::MethodChannel>(registrar.messenger(), kVPNChannelName);
  registrar.addMethodCallDelegate(VPNPlugin::create(), channel);
}
