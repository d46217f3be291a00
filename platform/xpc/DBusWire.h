// How XPC messages travel on D-Bus (the host's transport and the reference helper share it).
//
//   destination  the service name (and, once verified, the owner's unique name)
//   object path  "/" + the service name with dots as slashes  (/com/veltrano/app/helper)
//   interface    the service name                             (com.veltrano.app.helper)
//   member       the message's member; arguments: one byte array each (signature "ay…ay"), so
//                that every string arrives exactly as sent: NUL bytes and invalid UTF-8 too
//   reply        signature "a(ybay)": one entry per value; y = 0 null, 1 Boolean (in b),
//                2 string (its bytes in ay). The unused fields of an entry are false and empty.
//   one-way      a message without a reply sets NO_REPLY_EXPECTED.
//   proof        a link to a privileged service sends first, on each bus connection and again
//                to each new owner of the name, the one-way member "Prove" of the interface
//                "<service name>.Caller" with one descriptor (signature "h"): one end of a socket
//                pair that its process made for it, so that the service can ask the kernel which
//                process the connection belongs to (SO_PEERPIDFD). Not a message of the service's
//                protocol; sent only to an owner whose uid was checked, as nobody else may have it.
#pragma once

#include <systemd/sd-bus.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/Message.h"

namespace platform::xpc::dbus {

std::string objectPathFor(const std::string& serviceName);

inline constexpr const char* kProofMember = "Prove";
std::string proofInterfaceFor(const std::string& serviceName);
// Whether `signature` is one of a method call's arguments: byte arrays only ("", "ay", "ayay", ...).
bool isArgumentsSignature(const char* signature);

// Appends a message's arguments to a method call. Returns a negative errno on failure.
int appendArguments(sd_bus_message* message, const std::vector<std::string>& arguments);
// Reads a method call's arguments; nothing when any argument is not a byte array.
std::optional<std::vector<std::string>> readArguments(sd_bus_message* message);

// Appends the reply's values to a method return. Returns a negative errno on failure.
int appendReply(sd_bus_message* message, const Reply& reply);
// Reads a reply; nothing when the message does not have the reply's shape.
std::optional<Reply> readReply(sd_bus_message* message);

}  // namespace platform::xpc::dbus
