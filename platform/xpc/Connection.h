// An XPC connection to a named service, shaped like NSXPCConnection.
//
// Threads: configure and resume on any one thread; the remote proxy may be used from any
// thread. Reply handlers, proxy error handlers, and the interruption and invalidation handlers
// run on the transport's reply thread, never on the main queue.
//
// Semantics: for each message with a reply, exactly one of its reply handler or the proxy's
// error handler runs (unless the remote keeps it unanswered); after an interruption the
// connection stays usable; after an invalidation nothing more is delivered. A connection lives
// as long as its remote proxies; it is never torn down behind their back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/Message.h"
#include "platform/xpc/Transport.h"

namespace platform::xpc {

// NSXPCConnectionOptions.
inline constexpr uint64_t NSXPCConnectionPrivileged = 1 << 12;  // 4096

// The description of a remote protocol: its name and the members a proxy may send.
struct ProtocolDescriptor {
  std::string name;
  std::vector<std::string> members;
};

class Interface {
 public:
  static Interface interfaceWithProtocol(const ProtocolDescriptor& protocol) { return Interface(&protocol); }
  [[nodiscard]] const ProtocolDescriptor* protocol() const { return protocol_; }

 private:
  explicit Interface(const ProtocolDescriptor* protocol) : protocol_(protocol) {}
  const ProtocolDescriptor* protocol_;
};

class Connection;

// The remote object proxy: sends messages of the connection's remote interface. Holds its
// connection alive.
class RemoteProxy {
 public:
  RemoteProxy(std::shared_ptr<Connection> connection, std::function<void(const foundation::Error&)> errorHandler,
              bool conforming);

  [[nodiscard]] bool conformsToProtocol(const ProtocolDescriptor& protocol) const;
  // Sends one message; `onReply` empty for a one-way message. A message that fails runs the
  // proxy's error handler instead of `onReply`.
  void send(Message message, ReplyHandler onReply);

 private:
  std::shared_ptr<Connection> connection_;
  // Shared by the messages in flight rather than copied into each.
  std::shared_ptr<const std::function<void(const foundation::Error&)>> errorHandler_;
  bool conforming_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // initWithMachServiceName:options:
  static std::shared_ptr<Connection> create(std::string machServiceName, uint64_t options);

  void setRemoteObjectInterface(Interface interface);
  void setInvalidationHandler(std::function<void()> handler);
  void setInterruptionHandler(std::function<void()> handler);
  // How long replies are waited for: past it, a message is given up without a handler running
  // (see Link). Zero, the default: as long as the connection stays up.
  void setReplyLimit(std::chrono::microseconds limit);
  // Opens the link; handlers set later are not seen. Calling it twice does nothing.
  void resume();

  // remoteObjectProxyWithErrorHandler:. Works before resume too: messages then fail at once.
  // Why the connection was invalidated, in a person's words, once it was and when its link knows.
  [[nodiscard]] std::optional<std::string> invalidationCause() const;
  std::shared_ptr<RemoteProxy> remoteObjectProxyWithErrorHandler(
      std::function<void(const foundation::Error&)> handler);

  [[nodiscard]] const std::string& serviceName() const { return serviceName_; }

 private:
  friend class RemoteProxy;
  Connection(std::string machServiceName, uint64_t options);
  // Taken by reference: the proxy's message and handlers go on to the link without a move here.
  void send(Message&& message, ReplyHandler&& onReply, ErrorHandler&& onError);

  const std::string serviceName_;
  const uint64_t options_;
  std::mutex mutex_;  // guards everything below
  std::optional<Interface> interface_;
  std::function<void()> invalidationHandler_;
  std::function<void()> interruptionHandler_;
  std::chrono::microseconds replyLimit_{0};
  std::shared_ptr<Link> link_;  // set once, by resume(), and kept until the connection goes
  std::atomic<Link*> sendLink_{nullptr};  // link_, read by send() without the lock
  bool resumed_ = false;
  std::optional<foundation::Error> openError_;  // why no link could be opened
};

}  // namespace platform::xpc
