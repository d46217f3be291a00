#include "platform/xpc/Connection.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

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

foundation::Error invalidError(const std::string& serviceName, const std::string& cause) {
  return {kCocoaErrorDomain, kConnectionInvalid,
          "The connection to service named " + serviceName + " was invalidated: " + cause + "."};
}

RemoteProxy::RemoteProxy(std::shared_ptr<Connection> connection,
                         std::function<void(const foundation::Error&)> errorHandler, bool conforming)
    : connection_(std::move(connection)), conforming_(conforming) {
  if (errorHandler) {
    errorHandler_ = std::make_shared<const std::function<void(const foundation::Error&)>>(std::move(errorHandler));
  }
}

bool RemoteProxy::conformsToProtocol(const ProtocolDescriptor& protocol) const {
  if (!conforming_) return false;
  std::lock_guard lock(connection_->mutex_);
  return connection_->interface_ && connection_->interface_->protocol() == &protocol;
}

void RemoteProxy::send(Message message, ReplyHandler onReply) {
  ErrorHandler onError;
  // A one-way message reports nothing, not even a failure to send it.
  if (onReply && errorHandler_) {
    onError = [handler = errorHandler_](const foundation::Error& error) { (*handler)(error); };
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

void Connection::setReplyLimit(std::chrono::microseconds limit) {
  std::lock_guard lock(mutex_);
  replyLimit_ = limit;
}

void Connection::resume() {
  std::lock_guard lock(mutex_);
  if (resumed_) return;
  resumed_ = true;
  // A link may be invalidated on its own thread before open() has even returned (a bus that
  // cannot be reached): the invalidation handler waits until the link is set here, so that it
  // finds the cause with invalidationCause(). Run on this very thread (a transport that
  // invalidates inside open), it cannot wait and need not.
  struct Opening {
    std::mutex mutex;
    std::condition_variable done;
    bool over = false;
    std::thread::id opener = std::this_thread::get_id();
  };
  auto opening = std::make_shared<Opening>();
  std::function<void()> invalidated = invalidationHandler_ ? invalidationHandler_ : [] {};
  // The link outlives nothing of ours: it holds copies of the handlers, not the connection.
  LinkEvents events{interruptionHandler_ ? interruptionHandler_ : [] {},
                    [opening, invalidated = std::move(invalidated)] {
                      if (std::this_thread::get_id() != opening->opener) {
                        std::unique_lock wait(opening->mutex);
                        opening->done.wait(wait, [&] { return opening->over; });
                      }
                      invalidated();
                    },
                    replyLimit_};
  auto opened = machine::Machine::current().transport().open(
      serviceName_, (options_ & NSXPCConnectionPrivileged) != 0, std::move(events));
  link_ = std::move(opened.link);
  sendLink_.store(link_.get(), std::memory_order_release);
  if (!link_) openError_ = std::move(opened.error);
  {
    std::lock_guard over(opening->mutex);
    opening->over = true;
  }
  opening->done.notify_all();
}

std::optional<std::string> Connection::invalidationCause() const {
  Link* link = sendLink_.load(std::memory_order_acquire);
  return link != nullptr ? link->invalidationCause() : std::nullopt;
}

std::shared_ptr<RemoteProxy> Connection::remoteObjectProxyWithErrorHandler(
    std::function<void(const foundation::Error&)> handler) {
  // A connection that was resumed but could not be set up hands out proxies that do not
  // conform; their error handler first learns why.
  bool refused = false;
  std::optional<foundation::Error> error;
  {
    std::lock_guard lock(mutex_);
    refused = resumed_ && !link_;
    error = openError_;
  }
  if (refused && error && handler) handler(*error);
  return std::make_shared<RemoteProxy>(shared_from_this(), std::move(handler), !refused);
}

void Connection::send(Message&& message, ReplyHandler&& onReply, ErrorHandler&& onError) {
  // The link, once there, stays until the connection goes, and a proxy holds the connection.
  Link* link = sendLink_.load(std::memory_order_acquire);
  if (link == nullptr) {
    if (onReply && onError) onError(invalidError(serviceName_));
    return;
  }
  link->send(std::move(message), std::move(onReply), std::move(onError));
}

}  // namespace platform::xpc
