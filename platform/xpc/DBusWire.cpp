/*
 * Turns XPC messages into sd-bus message bodies and back. Each argument, and each reply string,
 * travels as a byte array, so any bytes survive the trip. A reply is an array of (ybay) entries,
 * one per value, tagged by its first byte. The readers return nothing at the first field of the
 * wrong shape, never a partial result.
 */
#include "platform/xpc/DBusWire.h"

#include <cstdint>

namespace platform::xpc::dbus {
namespace {
int appendBytes(sd_bus_message* message, const std::string& text) {
  return sd_bus_message_append_array(message, 'y', text.data(), text.size());
}

std::optional<std::string> readBytes(sd_bus_message* message) {
  const void* data = nullptr;
  size_t size = 0;
  if (sd_bus_message_read_array(message, 'y', &data, &size) < 0) return std::nullopt;
  // An empty array may leave `data` null, so a string is built from it only when there are bytes.
  return size == 0 ? std::string() : std::string(static_cast<const char*>(data), size);
}
}  // namespace

std::string objectPathFor(const std::string& serviceName) {
  std::string path = "/" + serviceName;
  for (char& c : path) {
    // Dots become slashes before the character check, so they survive it: "com.a-b.x" gives
    // "/com.a-b.x", then "/com/a-b/x", then "/com/a_b/x".
    if (c == '.') c = '/';
    // Object path elements allow [A-Za-z0-9_] only.
    if (c != '/' && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  }
  return path;
}

std::string proofInterfaceFor(const std::string& serviceName) { return serviceName + ".Caller"; }

bool isArgumentsSignature(const char* signature) {
  if (signature == nullptr) return false;
  // Steps two characters at a time; an odd tail such as "aya" fails at its NUL, before the loop
  // could step past the end.
  for (const char* at = signature; *at != '\0'; at += 2) {
    if (at[0] != 'a' || at[1] != 'y') return false;
  }
  return true;
}

int appendArguments(sd_bus_message* message, const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    int r = appendBytes(message, argument);
    if (r < 0) return r;
  }
  return 0;
}

std::optional<std::vector<std::string>> readArguments(sd_bus_message* message) {
  std::vector<std::string> arguments;
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    // A result of 0 means the body has ended; a single argument that is not a byte array rejects
    // the whole message.
    int r = sd_bus_message_peek_type(message, &type, &contents);
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    if (type != SD_BUS_TYPE_ARRAY || contents == nullptr || std::string(contents) != "y") return std::nullopt;
    auto argument = readBytes(message);
    if (!argument) return std::nullopt;
    arguments.push_back(std::move(*argument));
  }
  return arguments;
}

int appendReply(sd_bus_message* message, const Reply& reply) {
  int r = sd_bus_message_open_container(message, 'a', "(ybay)");
  if (r < 0) return r;
  // Null and Boolean entries still carry an ay field, so they share this empty text.
  static const std::string kNone;
  for (const auto& value : reply) {
    // A value that is neither Boolean nor string stays kind 0 with flag false, read back as null.
    uint8_t kind = 0;
    int flag = 0;
    const std::string* text = &kNone;
    if (auto* b = std::get_if<bool>(&value)) {
      kind = 1;
      flag = *b ? 1 : 0;
    } else if (auto* s = std::get_if<std::string>(&value)) {
      kind = 2;
      text = s;
    }
    r = sd_bus_message_open_container(message, 'r', "ybay");
    if (r >= 0) r = sd_bus_message_append(message, "yb", kind, flag);
    if (r >= 0) r = appendBytes(message, *text);
    if (r >= 0) r = sd_bus_message_close_container(message);
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(message);
}

std::optional<Reply> readReply(sd_bus_message* message) {
  // A result of 0, nothing to enter, counts as the wrong shape, just like an error.
  if (sd_bus_message_enter_container(message, 'a', "(ybay)") <= 0) return std::nullopt;
  Reply reply;
  for (;;) {
    int r = sd_bus_message_enter_container(message, 'r', "ybay");
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    uint8_t kind = 0;
    int flag = 0;
    if (sd_bus_message_read(message, "yb", &kind, &flag) < 0) return std::nullopt;
    auto text = readBytes(message);
    if (!text || sd_bus_message_exit_container(message) < 0) return std::nullopt;
    switch (kind) {
      case 1:
        reply.emplace_back(flag != 0);
        break;
      case 2:
        reply.emplace_back(std::move(*text));
        break;
      // An unknown kind is read as null rather than rejecting the reply.
      default:
        reply.emplace_back(std::monostate{});
        break;
    }
  }
  if (sd_bus_message_exit_container(message) < 0) return std::nullopt;
  return reply;
}

}  // namespace platform::xpc::dbus
