#include "platform/xpc/Connection.h"

#include <algorithm>

#include "platform/machine/Machine.h"

namespace platform::xpc {

foundation::Error interruptedError(const std::string& serviceName) {
  return {kCocoaErrorDomain, kConnectionInterrupted,
          "The connection to service named " + serviceName + " was interrupted."};
}

foundation::Error invalidError(const std::string& serviceName) {
  return {kCocoaErrorDomain, kConnectionInvalid,
          "The connection to service named " + serviceName + " was invalidated."};
}

RemoteProxy::RemoteProxy(std::shared_ptr<Connection> connection,
                         std::function<void(const foundation::Error&)> errorHandler, bool conforming)
    : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)), conforming_(conforming) {}

bool RemoteProxy::conformsToProtocol(const ProtocolDescriptor& protocol) const {
  if (!conforming_) return false;
  std::lock_guard lock(connection_->mutex_);
  return connection_->interface_ && connection_->interface_->protocol() == &protocol;
}

void RemoteProxy::send(Message message, ReplyHandler onReply) {
  ErrorHandler onError;
  if (errorHandler_) {
    onError = [handler = errorHandler_](const foundation::Error& error) { handler(error); };
  }
  connection_->send(std::move(message), std::move(onReply), std::move(onError));
}

std::shared_ptr<Connection> Connection::create(std::string machServiceName, uint64_t options) {
  return std::shared_ptr<Connection>(new Connection(std::move(machServiceName), options));
}

Connection::Connection(std::string machServiceName, uint64_t options)
    : serviceName_(std::move(machServiceName)), options_(options) {}

void Connection::setRemoteObjectInterface(Interface interface) {
  std::lock_guard lock(mutex_);
  interface_ = interface;
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  invalidationHandler_ = std::move(handler);
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  interruptionHandler_ = std::move(handler);
}

void Connection::resume() {
  std::lock_guard lock(mutex_);
  if (link_) return;
  // The link outlives nothing of ours: it holds copies of the handlers, not the connection.
  LinkEvents events{interruptionHandler_ ? interruptionHandler_ : [] {},
                    invalidationHandler_ ? invalidationHandler_ : [] {}};
  link_ = machine::Machine::current().transport().open(
      serviceName_, (options_ & NSXPCConnectionPrivileged) != 0, std::move(events));
}

std::shared_ptr<RemoteProxy> Connection::remoteObjectProxyWithErrorHandler(
    std::function<void(const foundation::Error&)> handler) {
  auto failure = machine::Machine::current().transport().takeProxyFailure();
  if (failure && failure->error && handler) handler(*failure->error);
  return std::make_shared<RemoteProxy>(shared_from_this(), std::move(handler), !failure.has_value());
}

void Connection::send(Message message, ReplyHandler onReply, ErrorHandler onError) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mutex_);
    link = link_;
  }
  if (!link) {
    if (onReply && onError) onError(invalidError(serviceName_));
    return;
  }
  link->send(std::move(message), std::move(onReply), std::move(onError));
}

}  // namespace platform::xpc
