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
//   are still delivered. Destroying a link never waits for its reply thread.
// - A link whose own resources (its reply thread, its wake-up descriptor) cannot be had is
//   invalid from the start: the first message with a reply fails with an invalid-connection
//   error that names the cause, then LinkEvents::invalidated runs, both on the sending thread.
// - With a reply limit (the connection's, or the message's own, Message::replyLimit), a message
//   whose reply has not come within the limit is given up: its handlers are released without
//   running, and a later reply is dropped. A service that lets go of a message's reply sink
//   without answering gives it up at once (the in-process stand-in has no clock of its own:
//   that is the only way it gives a message up). The sender has stopped
//   waiting by then, so nothing of the message is kept any longer.
// - Handlers may block and may throw: a handler that throws is reported on the standard output
//   and the link goes on.
#pragma once

#include <chrono>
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
  // How long the sender waits for a reply; zero: as long as the link stays up.
  std::chrono::microseconds replyLimit{0};
};

class Link {
 public:
  virtual ~Link() = default;
  virtual void send(Message message, ReplyHandler onReply, ErrorHandler onError) = 0;
  // Why the link was invalidated, in a person's words, once it was and when it knows.
  [[nodiscard]] virtual std::optional<std::string> invalidationCause() const { return std::nullopt; }
};

// What open() gives: a link, or no link at all when the connection cannot be set up (then the
// connection's proxies do not conform to their interface, and `error`, if any, says why).
struct OpenedLink {
  std::shared_ptr<Link> link;
  std::optional<foundation::Error> error;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Opens a link to the named service; `privileged` asks for a peer running as the machine's
  // privileged user (others are refused, as an invalidation).
  virtual OpenedLink open(const std::string& serviceName, bool privileged, LinkEvents events) = 0;
};

}  // namespace platform::xpc
