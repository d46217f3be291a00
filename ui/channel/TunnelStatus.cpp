/*
 * Puts a tunnel reading into words: a failed reading, the connected line, or one of three
 * not-connected texts. The connected line gives the server, the start time, the device's addresses
 * and the byte counts. Time is read through a WallClock, so tests can fix both the current time
 * and the time zone, and byte counts come from describeBytes.
 */
#include "ui/channel/TunnelStatus.h"

#include <array>
#include <cstdio>
#include <variant>

namespace vpnchannel {
namespace network = platform::network;

namespace {
constexpr const char* kDash = " \u2014 ";

std::string twoDigits(int value) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%02d", value);
  return text.data();
}

std::string describeSince(int64_t since, const WallClock& clock) {
  const std::tm start = clock.local(since);
  const std::tm today = clock.local(clock.now());
  std::string time = twoDigits(start.tm_hour) + ":" + twoDigits(start.tm_min);
  // A start on the same local year and day of year as now shows the time only; a start at 23:50
  // yesterday shows its full date and time.
  if (start.tm_year == today.tm_year && start.tm_yday == today.tm_yday) return time;
  return std::to_string(start.tm_year + 1900) + "-" + twoDigits(start.tm_mon + 1) + "-" + twoDigits(start.tm_mday) +
         " " + time;
}

std::string describeUp(const network::TunnelState& state, const WallClock& clock) {
  std::string text = "Connected to " + state.alias.server.value_or("an unknown server");
  if (state.alias.since) text += " since " + describeSince(*state.alias.since, clock);
  text += kDash + std::string(network::kTunnelInterface);
  if (state.addresses.empty()) text += " without an address";
  for (size_t i = 0; i < state.addresses.size(); ++i) {
    const auto& address = state.addresses[i];
    text += (i == 0 ? " " : ", ") + address.address + "/" + std::to_string(address.prefixLength);
  }
  return text + ", " + describeBytes(state.bytesIn) + " in, " + describeBytes(state.bytesOut) + " out";
}
}  // namespace

WallClock WallClock::system() {
  return {[] { return static_cast<int64_t>(std::time(nullptr)); },
          [](int64_t at) {
            std::tm local{};
            const auto seconds = static_cast<std::time_t>(at);
            // A time that localtime_r cannot convert gives an all-zero tm instead of an error.
            if (::localtime_r(&seconds, &local) == nullptr) return std::tm{};
            return local;
          }};
}

bool tunnelUp(const network::TunnelReading& reading) {
  const auto* state = std::get_if<network::TunnelState>(&reading);
  return state != nullptr && state->up();
}

std::string describeTunnel(const network::TunnelReading& reading, const WallClock& clock) {
  if (const auto* failure = std::get_if<network::TunnelStateFailure>(&reading)) {
    return "Tunnel state unknown: " + failure->describe();
  }
  const auto& state = std::get<network::TunnelState>(reading);
  if (state.up()) return describeUp(state, clock);
  const std::string device = network::kTunnelInterface;
  // Checked in this order: no device, device set down, then device up but carrying no traffic.
  if (!state.exists) return "Not connected";
  if (!state.administrativelyUp) return "Not connected (" + device + " is down)";
  return "Not connected (" + device + " is up but not running: no carrier)";
}

std::string describeBytes(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr std::array<const char*, 6> kUnits{"kB", "MB", "GB", "TB", "PB", "EB"};
  uint64_t unit = 1000;
  for (size_t i = 0; i < kUnits.size(); ++i, unit *= 1000) {
    // Tenths of the unit, rounded half up; a count that rounds to 1000 units takes the next one.
    const uint64_t tenths = bytes / (unit / 10) + (bytes % (unit / 10) >= unit / 20 ? 1 : 0);
    // Example: 999950 bytes round to 10000 tenths of a kB, so the next unit gives 10 tenths, which
    // is "1.0 MB". The last unit, EB, takes any count.
    if (tenths < 10000 || i + 1 == kUnits.size()) {
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[i];
    }
  }
  // Never reached, because the last unit always returns.
  return {};
}

}  // namespace vpnchannel
