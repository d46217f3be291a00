// How XPC messages travel on D-Bus (the host's transport and the reference helper share it).
//
//   destination  the service name (and, once verified, the owner's unique name)
//   object path  "/" + the service name with dots as slashes  (/com/veltrano/app/helper)
//   interface    the service name                             (com.veltrano.app.helper)
//   member       the message's member; arguments: one string each (signature "s…s")
//   reply        signature "a(ybs)": one entry per value; y = 0 null, 1 Boolean (in b),
//                2 string (in s). The unused field of an entry is false or "".
//   one-way      a message without a reply sets NO_REPLY_EXPECTED.
#pragma once

#include <systemd/sd-bus.h>

#include <optional>
#include <string>

#include "platform/xpc/Message.h"

namespace platform::xpc::dbus {

std::string objectPathFor(const std::string& serviceName);

// Appends the reply's values to a method return. Returns a negative errno on failure.
int appendReply(sd_bus_message* message, const Reply& reply);
// Reads a reply; nothing when the message does not have the reply's shape.
std::optional<Reply> readReply(sd_bus_message* message);

// Reads a method call's string arguments; nothing when any argument is not a string.
std::optional<std::vector<std::string>> readArguments(sd_bus_message* message);

}  // namespace platform::xpc::dbus
