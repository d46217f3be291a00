#include "helperlink/HelperMessages.h"

#include <map>

namespace xpc = platform::xpc;

namespace {
OptionalString stringAt(const xpc::Reply& reply, size_t index) {
  if (index < reply.size()) {
    if (auto* text = std::get_if<std::string>(&reply[index])) return *text;
  }
  return std::nullopt;
}

bool flagAt(const xpc::Reply& reply, size_t index) {
  if (index < reply.size()) {
    if (auto* flag = std::get_if<bool>(&reply[index])) return *flag;
  }
  return false;
}

xpc::WireValue wire(const OptionalString& text) {
  if (text) return *text;
  return std::monostate{};
}

// Makes one shared reply sink usable from several one-shot reply blocks of one operation.
std::shared_ptr<xpc::ReplySink> share(xpc::ReplySink& reply) { return std::make_shared<xpc::ReplySink>(std::move(reply)); }
}  // namespace

const xpc::ProtocolDescriptor& TRVHelperProtocol::descriptor() {
  static const xpc::ProtocolDescriptor protocol{
      "TRVHelperProtocol",
      {"exitHelper", "getVersionWithCompletion", "access", "tunnelInit", "getTunnelVersion", "iosOn", "iosOff",
       "setHive", "setToken", "setForce", "setRule"}};
  return protocol;
}

void HelperProxy::sendEmpty(xpc::Message message, EmptyReply reply) {
  remote_->send(std::move(message), [reply = std::move(reply)](xpc::Reply) mutable {
    if (reply) reply();
  });
}

void HelperProxy::exitHelper() { remote_->send({"exitHelper", {}}, nullptr); }

void HelperProxy::getVersionWithCompletion(VersionReply reply) {
  remote_->send({"getVersionWithCompletion", {}}, [reply = std::move(reply)](xpc::Reply values) mutable {
    reply(stringAt(values, 0), stringAt(values, 1));
  });
}

void HelperProxy::access(const std::string& dylib, AccessReply reply) {
  remote_->send({"access", {dylib}}, [reply = std::move(reply)](xpc::Reply values) mutable {
    reply(flagAt(values, 0), stringAt(values, 1), stringAt(values, 2));
  });
}

void HelperProxy::tunnelInit(const std::string& dylib, const std::string& deviceApp, const std::string& deviceName,
                             const std::string& deviceBrand, const std::string& deviceModel,
                             const std::string& deviceOsVersion, EmptyReply reply) {
  sendEmpty({"tunnelInit", {dylib, deviceApp, deviceName, deviceBrand, deviceModel, deviceOsVersion}},
            std::move(reply));
}

void HelperProxy::getTunnelVersion(const std::string& dylib, TunnelVersionReply reply) {
  remote_->send({"getTunnelVersion", {dylib}},
                [reply = std::move(reply)](xpc::Reply values) mutable { reply(stringAt(values, 0)); });
}

void HelperProxy::iosOn(const std::string& dylib, const std::string& tlsMode, EmptyReply reply) {
  sendEmpty({"iosOn", {dylib, tlsMode}}, std::move(reply));
}

void HelperProxy::iosOff(const std::string& dylib, EmptyReply reply) { sendEmpty({"iosOff", {dylib}}, std::move(reply)); }

void HelperProxy::setHive(const std::string& dylib, const std::string& ip, const std::string& port,
                          const std::string& hive, const std::string& dnsProtocol, const std::string& ipv6Enable,
                          EmptyReply reply) {
  sendEmpty({"setHive", {dylib, ip, port, hive, dnsProtocol, ipv6Enable}}, std::move(reply));
}

void HelperProxy::setToken(const std::string& dylib, const std::string& app, const std::string& uid,
                           const std::string& token, const std::string& device, const std::string& version,
                           EmptyReply reply) {
  sendEmpty({"setToken", {dylib, app, uid, token, device, version}}, std::move(reply));
}

void HelperProxy::setForce(const std::string& dylib, const std::string& state, EmptyReply reply) {
  sendEmpty({"setForce", {dylib, state}}, std::move(reply));
}

void HelperProxy::setRule(const std::string& dylib, const std::string& rules, EmptyReply reply) {
  sendEmpty({"setRule", {dylib, rules}}, std::move(reply));
}

bool serveHelperMessage(TRVHelperProtocol& helper, const xpc::Message& message, xpc::ReplySink& reply) {
  static const std::map<std::string, size_t> arity{
      {"exitHelper", 0}, {"getVersionWithCompletion", 0}, {"access", 1}, {"tunnelInit", 6},
      {"getTunnelVersion", 1}, {"iosOn", 2}, {"iosOff", 1}, {"setHive", 6},
      {"setToken", 6}, {"setForce", 2}, {"setRule", 2}};
  auto found = arity.find(message.member);
  if (found == arity.end() || found->second != message.arguments.size()) return false;
  const auto& a = message.arguments;
  const std::string& m = message.member;

  if (m == "exitHelper") {
    helper.exitHelper();
    return true;
  }
  auto sink = share(reply);
  auto empty = [sink]() {
    if (*sink) (*sink)({});
  };
  if (m == "getVersionWithCompletion") {
    helper.getVersionWithCompletion([sink](OptionalString version, OptionalString build) {
      if (*sink) (*sink)({wire(version), wire(build)});
    });
  } else if (m == "access") {
    helper.access(a[0], [sink](bool flag, OptionalString code, OptionalString name) {
      if (*sink) (*sink)({flag, wire(code), wire(name)});
    });
  } else if (m == "tunnelInit") {
    helper.tunnelInit(a[0], a[1], a[2], a[3], a[4], a[5], empty);
  } else if (m == "getTunnelVersion") {
    helper.getTunnelVersion(a[0], [sink](OptionalString version) {
      if (*sink) (*sink)({wire(version)});
    });
  } else if (m == "iosOn") {
    helper.iosOn(a[0], a[1], empty);
  } else if (m == "iosOff") {
    helper.iosOff(a[0], empty);
  } else if (m == "setHive") {
    helper.setHive(a[0], a[1], a[2], a[3], a[4], a[5], empty);
  } else if (m == "setToken") {
    helper.setToken(a[0], a[1], a[2], a[3], a[4], a[5], empty);
  } else if (m == "setForce") {
    helper.setForce(a[0], a[1], empty);
  } else if (m == "setRule") {
    helper.setRule(a[0], a[1], empty);
  }
  return true;
}
