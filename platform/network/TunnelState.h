// The tunnel's state as the kernel knows it: whether the tunnel core's device exists and carries
// traffic, its addresses, the bytes it moved, and the server and start time the core wrote on it.
// The host reads this itself instead of taking a helper's answer for it; no privileges are needed.
//
// The core names its device kTunnelInterface and, while the tunnel is up, sets the device's alias
// (IFLA_IFALIAS) to "server=<host>:<port> since=<unix seconds>". The alias is text that someone
// else wrote: parseTunnelAlias keeps only what reads exactly so, and a missing or garbled part is
// simply unknown.
//
// Threads: a TunnelStateSource may be read from any thread; each read() asks the kernel anew
// and blocks for it (the kernel source: the link, then the addresses, on a netlink socket of its
// own; about 0.3 ms).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::network {

// The tunnel core's device.
constexpr const char* kTunnelInterface = "veltrano0";

// An address of the device, as the kernel holds it.
struct InterfaceAddress {
  int family = 0;         // AF_INET or AF_INET6
  std::string address;    // "198.19.0.2", "2001:db8::2"
  int prefixLength = 0;   // 24
  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// What the core wrote on its device.
struct TunnelAlias {
  std::optional<std::string> server;  // "<host>:<port>", as read; an IPv6 host in brackets
  std::optional<int64_t> since;       // unix seconds
  friend bool operator==(const TunnelAlias&, const TunnelAlias&) = default;
};

// Reads the alias "server=<host>:<port> since=<unix seconds>". Each part is taken only when it
// is well formed: a host is a DNS name or an IP address (IPv6 in brackets or bare), a port
// 1-65535, since a positive whole number of seconds; a part that is missing, malformed or given
// twice is left unknown. What it returns holds no byte that it did not check.
TunnelAlias parseTunnelAlias(std::string_view alias);

struct TunnelState {
  bool exists = false;        // the device is there
  bool administrativelyUp = false;  // IFF_UP: someone brought it up
  // IFF_RUNNING: the kernel counts it as operational (for a tun device: a program holds it, the
  // carrier is on, and its operational state is up or, as a tun device reports it, unknown).
  bool running = false;
  std::vector<InterfaceAddress> addresses;  // global and site scope; link-local ones are left out
  uint64_t bytesIn = 0;   // received on the device: from the server
  uint64_t bytesOut = 0;  // sent on it: to the server
  TunnelAlias alias;

  // The tunnel is up: the device exists, was brought up, and carries traffic.
  [[nodiscard]] bool up() const { return exists && administrativelyUp && running; }
};

// Why the state could not be read: the system's error number (0 when none applies) and the
// causes, the outermost first ("could not ask the kernel", "netlink socket: Permission denied").
struct TunnelStateFailure {
  int code = 0;
  std::vector<std::string> why;
  // The causes joined by ": ".
  [[nodiscard]] std::string describe() const;
};

// A state, or why there is none.
using TunnelReading = std::variant<TunnelState, TunnelStateFailure>;

class TunnelStateSource {
 public:
  virtual ~TunnelStateSource() = default;
  // The device's state now. A device that is not there is a state (exists false), not a failure;
  // a failure means the kernel could not be asked or answered something unreadable.
  [[nodiscard]] virtual TunnelReading read() = 0;
};

// The source that asks this process's network namespace, through libnl-route-3, about the
// device `interface`.
std::unique_ptr<TunnelStateSource> makeKernelTunnelStateSource(std::string interface = kTunnelInterface);

}  // namespace platform::network
