#include "platform/xpc/DBusWire.h"

namespace platform::xpc::dbus {

std::string objectPathFor(const std::string& serviceName) {
  std::string path = "/" + serviceName;
  for (char& c : path) {
    if (c == '.') c = '/';
    // Object path elements allow [A-Za-z0-9_] only.
    if (c != '/' && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  }
  return path;
}

int appendReply(sd_bus_message* message, const Reply& reply) {
  int r = sd_bus_message_open_container(message, 'a', "(ybs)");
  if (r < 0) return r;
  for (const auto& value : reply) {
    uint8_t kind = 0;
    int flag = 0;
    const char* text = "";
    if (auto* b = std::get_if<bool>(&value)) {
      kind = 1;
      flag = *b ? 1 : 0;
    } else if (auto* s = std::get_if<std::string>(&value)) {
      kind = 2;
      text = s->c_str();
    }
    r = sd_bus_message_append(message, "(ybs)", kind, flag, text);
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(message);
}

std::optional<Reply> readReply(sd_bus_message* message) {
  if (sd_bus_message_enter_container(message, 'a', "(ybs)") < 0) return std::nullopt;
  Reply reply;
  for (;;) {
    uint8_t kind = 0;
    int flag = 0;
    const char* text = nullptr;
    int r = sd_bus_message_read(message, "(ybs)", &kind, &flag, &text);
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    switch (kind) {
      case 1:
        reply.emplace_back(flag != 0);
        break;
      case 2:
        reply.emplace_back(std::string(text != nullptr ? text : ""));
        break;
      default:
        reply.emplace_back(std::monostate{});
        break;
    }
  }
  if (sd_bus_message_exit_container(message) < 0) return std::nullopt;
  return reply;
}

std::optional<std::vector<std::string>> readArguments(sd_bus_message* message) {
  std::vector<std::string> arguments;
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(message, &type, &contents);
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    if (type != 's') return std::nullopt;
    const char* text = nullptr;
    if (sd_bus_message_read_basic(message, 's', &text) < 0) return std::nullopt;
    arguments.emplace_back(text);
  }
  return arguments;
}

}  // namespace platform::xpc::dbus
