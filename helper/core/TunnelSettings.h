// The OpenConnect core's settings as it takes them from the host's strings, and what it makes of
// them for openconnect and vpnc-script: each setting is checked in full and refused, with words
// that say why, or kept; nothing that a caller sends reaches a shell unchecked.
//
// How the host's operations map onto the tunnel (the README and veltrano(1) say the same):
//   set_hive  ip, port       the server's address (IPv4 or IPv6, no name) and TCP/UDP port
//             hive           the name the server's certificate must carry (a DNS name or an IP
//                            address); the certificate must also chain to the system's trust store
//             dnsProtocol    "tls" or "tunnel": the server's DNS servers are the system's while the
//                            tunnel is up (their queries go through it); "off": the system's
//                            resolver configuration is left alone
//             ipv6Enable     "on" or "off": whether the tunnel asks the server for IPv6 too
//   set_token uid, token     the user name and password the server's login form asks for
//             app, version, device   the client's identity: its user agent "<app> <version> (<device>)"
//   set_force state          "on": all traffic goes through the tunnel; "off": only the networks the
//                            server sends (all traffic when it sends none)
//   set_rules rules          networks, separated by commas, spaces or new lines: "+NET" or "NET"
//                            through the tunnel as well, "-NET" around it; NET is an IPv4 or IPv6
//                            network, ADDRESS/PREFIX or one ADDRESS; empty: no rules
//   on        tlsMode        "0": data over DTLS (UDP), falling back to TLS when DTLS fails;
//                            "1": TLS only (no UDP)
// "on"/"off" also take "true"/"false" and "1"/"0".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel {

inline constexpr const char* kDeviceName = "veltrano0";
// What vpnc-script keeps of a tunnel (its saved default route, the resolver configuration's
// backup) is found under this name in /run/vpnc, by whichever process of the helper takes the
// tunnel down.
inline constexpr const char* kScriptOwner = "veltrano";
inline constexpr const char* kVpncScript = "/usr/share/vpnc-scripts/vpnc-script";

struct Server {
  std::string address;  // numeric
  uint16_t port = 0;
  std::string name;  // what the certificate must carry
  bool serverResolver = true;
  bool ipv6 = false;
  bool operator==(const Server&) const = default;
};

struct Account {
  std::string user;
  std::string password;
  std::string userAgent;
  bool operator==(const Account&) const = default;
};

struct Network {
  bool ipv6 = false;
  std::string address;  // the network's own address, host bits cleared
  int prefix = 0;
  [[nodiscard]] std::string mask() const;  // IPv4 only: dotted, as vpnc-script takes it
  bool operator==(const Network&) const = default;
};

struct Rules {
  std::vector<Network> through;
  std::vector<Network> around;
  bool operator==(const Rules&) const = default;
};

enum class TlsMode { DtlsFallingBackToTls, TlsOnly };

// Each returns the setting, or nothing with `why` said.
std::optional<Server> parseServer(std::string_view ip, std::string_view port, std::string_view hive,
                                  std::string_view dnsProtocol, std::string_view ipv6Enable, std::string& why);
std::optional<Account> parseAccount(std::string_view app, std::string_view uid, std::string_view token,
                                    std::string_view device, std::string_view version, std::string& why);
std::optional<bool> parseForce(std::string_view state, std::string& why);
std::optional<Rules> parseRules(std::string_view text, std::string& why);
std::optional<TlsMode> parseTlsMode(std::string_view text, std::string& why);

// How the routes and the resolver are to be set up for one tunnel.
struct RoutePlan {
  bool allTraffic = true;
  Rules rules;
  bool serverResolver = true;
  std::string record;  // where the script keeps the environment of the tunnel it set up
  std::string vpncScript = kVpncScript;
};

// The command openconnect runs (with /bin/sh -c) each time it would run vpnc-script: it edits
// the environment openconnect gives it after `plan` (routes, resolver), keeps that environment in
// `plan.record` on "connect" and drops it after "disconnect", and runs vpnc-script.
std::string scriptCommand(const RoutePlan& plan);

// The environment to run vpnc-script with to take down what the tunnel of `record` (a record as
// scriptCommand keeps it: NUL-separated NAME=VALUE) set up, once its process is gone: only what
// vpnc-script reads of a tunnel, with reason=disconnect. Nothing when the record is not one.
std::optional<std::vector<std::string>> recoveryEnvironment(std::string_view record);

// The device's alias while the tunnel is up: "server=<address>:<port> since=<unix seconds>".
std::string aliasText(const Server& server, long long since);

// `text` for a message: printable ASCII as it is, anything else as \xNN, at most `limit` bytes.
std::string quoted(std::string_view text, size_t limit = 64);

}  // namespace tunnel
