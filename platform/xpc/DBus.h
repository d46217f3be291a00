// The D-Bus transport of the XPC stand-in, with sd-bus. The bus named by the machine plays the
// system's XPC and launchd:
//
//   privileged mach service  a well-known name of the same spelling
//   launch on demand         bus activation from the bus's service directory
//   message with reply       method call (see DBusWire.h); waits for the reply indefinitely,
//                            the host's own timers decide when to stop waiting
//   interruption             the verified owner of the name vanished (NameOwnerChanged): the
//                            pending messages' error handlers, then the interruption handler;
//                            the next message activates the service again
//   invalidation             the name cannot be activated (ServiceUnknown, a spawn failure), the
//                            owner is refused, or the bus connection is lost: error handlers,
//                            the invalidation handler once, nothing delivered after
//   privileged               before any message, the owner's uid is asked of the bus
//                            (GetConnectionUnixUser, never /proc); an owner that is not the
//                            machine's privileged user gets no message at all
//
// Each link owns one bus connection and one event-loop thread, its reply thread. Once the link is
// connected and its peer verified, send() puts the message on the bus itself (no hop to the
// thread); while the thread is busy with the bus (activating, verifying, reading), send() posts
// the message to it instead. Either way send() never waits for the thread, order is kept, and
// every handler runs on the reply thread. Releasing a link never waits for it. Messages go to
// the verified owner's unique name, so a name that changes hands in between cannot receive them.
// A link keeps at most kReplyWindow messages awaiting their replies on the bus (which refuses a
// connection more than a fixed number); later messages wait in order on the link and go out as
// replies come in. The bus's own look-ups (activation, owner, owner's uid) have short time-outs.
//
// The bus address is used without its guid: a bus restarted at the same address has a new one,
// and the next link simply connects to it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/machine/Launchd.h"
#include "platform/xpc/Transport.h"

namespace platform::xpc {

inline constexpr std::size_t kReplyWindow = 96;

// What a link needs besides its bus connection. The defaults are an eventfd and a detached
// std::thread; tests make either fail.
struct LinkResources {
  // A non-blocking descriptor that wakes the link's thread, or -1 with errno set.
  std::function<int()> wakeDescriptor;
  // Runs `body` on a thread of its own, not joined; throws (std::system_error) when it cannot.
  std::function<void(std::function<void()> body)> startThread;
};

class LinkThreads;

class DBusServices final : public Transport, public machine::Launchd {
 public:
  DBusServices(const std::string& busAddress, std::filesystem::path serviceDirectory, uid_t privilegedUid,
               LinkResources resources = {});
  // Gives the threads of released links a moment to leave the bus.
  ~DBusServices() override;

  OpenedLink open(const std::string& serviceName, bool privileged, LinkEvents events) override;

  // Writes the job's activation file whole (foundation::StagedFile); the next activation uses it.
  // On failure says why in words a person understands ("<folder>: read-only folder").
  bool submitJob(const machine::LaunchJob& job, std::string& error) override;
  // Asks the bus to activate the job's name, on a connection of its own; returns at once.
  void startJob(const std::string& label) override;

  [[nodiscard]] const std::string& busAddress() const { return busAddress_; }

 private:
  const std::string busAddress_;
  const std::filesystem::path serviceDirectory_;
  const uid_t privilegedUid_;
  const LinkResources resources_;
  const std::shared_ptr<LinkThreads> threads_;
};

// `address` without any guid= key.
std::string busAddressWithoutGuid(const std::string& address);

}  // namespace platform::xpc
