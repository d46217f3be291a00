/*
 * Defines each helper message of the tunnel record as a pair: the settings that must be present,
 * and a function that sends it. The send functions read the record, put `dylib` first, and fill
 * any optional setting left absent with a fixed default. readyIn checks the required list, so
 * callers send only when every setting a send function dereferences exists.
 */
#include "bridge/TunnelMessages.h"

#include <algorithm>
#include <array>

#include "bridge/VPNPlugin.h"

namespace {
// What is sent for an absent optional setting.
constexpr const char* kDefaultDeviceField = "";
constexpr const char* kDefaultDnsProtocol = "tls";
constexpr const char* kDefaultIpv6Enable = "off";
constexpr const char* kDefaultForceState = "on";
constexpr const char* kDefaultTlsMode = "0";

using P = VPNPlugin;
using Reply = TRVHelperProtocol::EmptyReply;

// Only fields that the matching send function dereferences are listed; optional ones such as
// dnsProtocol fall back to a default instead.
constexpr std::array<RecordField, 5> kTokenSettings{&P::app, &P::uid, &P::token, &P::device, &P::version};
constexpr std::array<RecordField, 3> kHiveSettings{&P::ip, &P::port, &P::hive};
constexpr std::array<RecordField, 1> kStateSetting{&P::state};
constexpr std::array<RecordField, 1> kRulesSetting{&P::rules};

void sendTunnelInit(TRVHelperProtocol& helper, const P& p, Reply reply) {
  helper.tunnelInit(p.dylib, p.deviceApp.value_or(kDefaultDeviceField), p.deviceName.value_or(kDefaultDeviceField),
                    p.deviceBrand.value_or(kDefaultDeviceField), p.deviceModel.value_or(kDefaultDeviceField),
                    p.deviceOsVersion.value_or(kDefaultDeviceField), std::move(reply));
}
void sendSetToken(TRVHelperProtocol& helper, const P& p, Reply reply) {
  // Dereferences without a check: the caller must first have confirmed readyIn against
  // kTokenSettings.
  helper.setToken(p.dylib, *p.app, *p.uid, *p.token, *p.device, *p.version, std::move(reply));
}
void sendSetHive(TRVHelperProtocol& helper, const P& p, Reply reply) {
  // With ip, port and hive present but dnsProtocol and ipv6Enable absent, this sends "tls" and
  // "off" in their places.
  helper.setHive(p.dylib, *p.ip, *p.port, *p.hive, p.dnsProtocol.value_or(kDefaultDnsProtocol),
                 p.ipv6Enable.value_or(kDefaultIpv6Enable), std::move(reply));
}
void sendSetForce(TRVHelperProtocol& helper, const P& p, Reply reply) {
  helper.setForce(p.dylib, p.state.value_or(kDefaultForceState), std::move(reply));
}
void sendSetRule(TRVHelperProtocol& helper, const P& p, Reply reply) {
  helper.setRule(p.dylib, *p.rules, std::move(reply));
}
void sendIosOn(TRVHelperProtocol& helper, const P& p, Reply reply) {
  helper.iosOn(p.dylib, p.tlsMode.value_or(kDefaultTlsMode), std::move(reply));
}
void sendIosOff(TRVHelperProtocol& helper, const P& p, Reply reply) { helper.iosOff(p.dylib, std::move(reply)); }
}  // namespace

bool TunnelMessage::readyIn(const VPNPlugin& plugin) const {
  // An empty required list gives true, so tunnelInit, setForce, iosOn and iosOff are always ready.
  return std::all_of(required.begin(), required.end(), [&](RecordField field) { return (plugin.*field).has_value(); });
}

const TunnelMessage TunnelMessage::tunnelInit{{}, &sendTunnelInit};
const TunnelMessage TunnelMessage::setToken{kTokenSettings, &sendSetToken};
const TunnelMessage TunnelMessage::setHive{kHiveSettings, &sendSetHive};
const TunnelMessage TunnelMessage::setForce{{}, &sendSetForce};
// Same sender as setForce but requiring `state`, so its "on" default is never reached through this
// message.
const TunnelMessage TunnelMessage::setForceRouting{kStateSetting, &sendSetForce};
const TunnelMessage TunnelMessage::setRule{kRulesSetting, &sendSetRule};
const TunnelMessage TunnelMessage::iosOn{{}, &sendIosOn};
const TunnelMessage TunnelMessage::iosOff{{}, &sendIosOff};
