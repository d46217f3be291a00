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
// Each link owns one bus connection and one event-loop thread, its reply thread; send() posts to
// that thread and never blocks on it. Messages go to the verified owner's unique name, so a name
// that changes hands in between cannot receive them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/machine/Launchd.h"
#include "platform/xpc/Transport.h"

namespace platform::xpc {

class DBusServices final : public Transport, public machine::Launchd {
 public:
  DBusServices(std::string busAddress, std::filesystem::path serviceDirectory, uid_t privilegedUid);

  std::shared_ptr<Link> open(const std::string& serviceName, bool privileged, LinkEvents events) override;

  // Writes the job's activation file whole (foundation::StagedFile); the next activation uses it.
  // On failure says why in words a person understands ("<folder>: read-only folder").
  bool submitJob(const machine::LaunchJob& job, std::string& error) override;

  [[nodiscard]] const std::string& busAddress() const { return busAddress_; }

 private:
  const std::string busAddress_;
  const std::filesystem::path serviceDirectory_;
  const uid_t privilegedUid_;
};

}  // namespace platform::xpc
