// The privileged helper's interface. Every operation is an asynchronous message whose
// arguments are strings; the helper calls each reply block at most once, on any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/dispatch/UniqueFunction.h"
#include "platform/xpc/Connection.h"

using OptionalString = std::optional<std::string>;

class TRVHelperProtocol {
 public:
  using EmptyReply = platform::UniqueFunction<void()>;
  using VersionReply = platform::UniqueFunction<void(OptionalString version, OptionalString build)>;
  using AccessReply = platform::UniqueFunction<void(bool success, OptionalString code, OptionalString name)>;
  using TunnelVersionReply = platform::UniqueFunction<void(OptionalString version)>;

  virtual ~TRVHelperProtocol() = default;

  // The helper is to exit. No reply.
  virtual void exitHelper() = 0;
  virtual void getVersionWithCompletion(VersionReply reply) = 0;
  // Opens the tunnel core library at `dylib`.
  virtual void access(const std::string& dylib, AccessReply reply) = 0;
  virtual void tunnelInit(const std::string& dylib, const std::string& deviceApp, const std::string& deviceName,
                          const std::string& deviceBrand, const std::string& deviceModel,
                          const std::string& deviceOsVersion, EmptyReply reply) = 0;
  virtual void getTunnelVersion(const std::string& dylib, TunnelVersionReply reply) = 0;
  virtual void iosOn(const std::string& dylib, const std::string& tlsMode, EmptyReply reply) = 0;
  virtual void iosOff(const std::string& dylib, EmptyReply reply) = 0;
  virtual void setHive(const std::string& dylib, const std::string& ip, const std::string& port,
                       const std::string& hive, const std::string& dnsProtocol, const std::string& ipv6Enable,
                       EmptyReply reply) = 0;
  virtual void setToken(const std::string& dylib, const std::string& app, const std::string& uid,
                        const std::string& token, const std::string& device, const std::string& version,
                        EmptyReply reply) = 0;
  virtual void setForce(const std::string& dylib, const std::string& state, EmptyReply reply) = 0;
  virtual void setRule(const std::string& dylib, const std::string& rules, EmptyReply reply) = 0;

  // The protocol as the XPC layer sees it: its name and the members a proxy may send.
  static const platform::xpc::ProtocolDescriptor& descriptor();
};
