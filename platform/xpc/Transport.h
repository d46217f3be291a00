// The transport under an XPC connection. Each resumed connection opens one Link.
//
// Contract of a Link:
// - send() never blocks on the remote side. For a message with a reply handler, exactly one of
//   onReply or onError runs later, on the transport's reply thread, unless the remote side
//   keeps the message without ever answering while the link stays up. One-way messages
//   (no reply handler) report nothing.
// - Interruption (the remote process went away): the error handlers of every pending message
//   run, then LinkEvents::interrupted. The link stays usable; the next message reaches a newly
//   launched remote process.
// - Invalidation (the service cannot be launched or reached at all, or the peer is refused):
//   the error handlers of the pending messages and of the message that found out, then
//   LinkEvents::invalidated, once. After that, every message fails at once with an
//   invalid-connection error and nothing else is delivered.
// - Destroying a link releases pending handlers without running them; messages already sent
//   are still delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/xpc/Message.h"

namespace platform::xpc {

struct LinkEvents {
  std::function<void()> interrupted;
  std::function<void()> invalidated;
};

class Link {
 public:
  virtual ~Link() = default;
  virtual void send(Message message, ReplyHandler onReply, ErrorHandler onError) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Opens a link to the named service; `privileged` asks for a peer running as the machine's
  // privileged user (others are refused, as an invalidation).
  virtual std::shared_ptr<Link> open(const std::string& serviceName, bool privileged,
                                     LinkEvents events) = 0;

  // Test knob: when set, the next remote proxy made on this machine does not conform to its
  // interface, and its error handler is first given the stored error, if any.
  struct ProxyFailure {
    std::optional<foundation::Error> error;
  };
  virtual std::optional<ProxyFailure> takeProxyFailure() { return std::nullopt; }
};

}  // namespace platform::xpc
