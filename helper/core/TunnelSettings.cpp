/*
 * Checks the raw strings of each core call and turns them into typed settings (Server, Account,
 * Rules, the forced-routing switch, TlsMode); every parser returns nullopt on bad input and writes
 * a reason into `why`, quoting the offending value through quoted(). scriptCommand turns a
 * RoutePlan into a shell wrapper around vpnc-script that exports split-include and split-exclude
 * lists, saves the connect environment to a record file and deletes it on disconnect.
 * recoveryEnvironment reads that NUL-separated record back and keeps only the routing variables,
 * so a disconnect can be replayed later. Addresses reach the script only after inet_ntop has
 * rewritten them, and paths only in single quotes.
 */
#include "helper/core/TunnelSettings.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>

namespace tunnel {
namespace {

// Counts non-empty entries only, so runs of separators do not use up the limit.
constexpr size_t kMaxRules = 64;
// Byte limit on uid and token; the messages in parseAccount repeat it as 1024.
constexpr size_t kMaxCredential = 1024;
// headerSafe cuts its input to this many bytes before filtering, so each header part is at most 64
// bytes.
constexpr size_t kMaxIdentity = 64;

// Exact, case-sensitive spellings: "On" or " on" give nullopt.
std::optional<bool> parseSwitch(std::string_view text) {
  if (text == "on" || text == "true" || text == "1") return true;
  if (text == "off" || text == "false" || text == "0") return false;
  return std::nullopt;
}

// Tries IPv4 before IPv6 and sets `ipv6` only on success; the 16-byte buffer fits either family
// and is discarded.
bool isNumericAddress(const std::string& text, bool& ipv6) {
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    ipv6 = false;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    ipv6 = true;
    return true;
  }
  return false;
}

// A host name as DNS has it: labels of letters, digits and inner hyphens, at most 253 bytes.
bool isHostName(std::string_view name) {
  // "a-b.example" passes; "a..b" fails at the second dot (label is 0); "-a" fails on the leading
  // hyphen; "a-" fails at the end. A trailing dot, as in "example.com.", is accepted.
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  char previous = '.';
  for (char c : name) {
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      if (c == '-' && label == 0) return false;
      if (++label > 63) return false;
    } else {
      return false;
    }
    previous = c;
  }
  return previous != '-';
}

// DEL counts as control; bytes of 0x80 and above pass, so UTF-8 text is allowed.
bool hasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// What may go into a header line: printable ASCII, each run of anything else one space.
std::string headerSafe(std::string_view text) {
  // The 64-byte cut comes before the collapsing, so "a\n\tb" becomes "a b". Input with no
  // printable byte yields an empty string, which parseAccount treats as absent.
  std::string out;
  for (unsigned char c : text.substr(0, kMaxIdentity)) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (out.empty() || out.back() != ' ') {
      out.push_back(' ');
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  return out;
}

std::optional<Network> parseNetwork(std::string_view text) {
  std::string address(text.substr(0, text.find('/')));
  bool ipv6 = false;
  if (!isNumericAddress(address, ipv6)) return std::nullopt;
  const int width = ipv6 ? 128 : 32;
  int prefix = width;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > width) return std::nullopt;
  }
  std::array<unsigned char, 16> bytes{};
  ::inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), bytes.data());
  // bit/8 picks the byte and 0x80 >> (bit%8) the bit within it, counting from the most
  // significant; for IPv4 only the first 4 bytes are touched.
  for (int bit = prefix; bit < width; ++bit) bytes[static_cast<size_t>(bit / 8)] &= static_cast<unsigned char>(~(0x80U >> (bit % 8)));
  std::array<char, INET6_ADDRSTRLEN> out{};
  ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), out.data(), out.size());
  return Network{ipv6, out.data(), prefix};
}

// A value for the shell, in single quotes.
std::string shellQuoted(std::string_view text) {
  // Each quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  // Everything else, including $ and newlines, is literal inside single quotes.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Appends the networks of one family as vpnc-script's split list `prefix`: each at the index the
// shell variable `count` holds, which then grows by one. Only checked addresses and numbers go
// into the script.
void appendNetworks(std::string& script, const std::vector<Network>& networks, bool ipv6, const char* prefix,
                    const char* count) {
  for (const auto& network : networks) {
    if (network.ipv6 != ipv6) continue;
    std::string at = prefix;
    at.append("_${").append(count).append("}");
    script.append("eval \"").append(at).append("_ADDR=").append(network.address);
    script.append(" ").append(at).append("_MASKLEN=").append(std::to_string(network.prefix));
    if (!ipv6) script.append(" ").append(at).append("_MASK=").append(network.mask());
    script.append("\"; export ").append(at).append("_ADDR ").append(at).append("_MASKLEN");
    if (!ipv6) script.append(" ").append(at).append("_MASK");
    script.append("; ").append(count).append("=$((").append(count).append(" + 1))\n");
  }
}

}  // namespace

std::string Network::mask() const {
  // Prefix 0 is handled on its own because shifting a 32-bit value by 32 is undefined. Prefix 20
  // gives 0xFFFFF000, that is 255.255.240.0.
  uint32_t bits = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  char out[16];
  std::snprintf(out, sizeof out, "%u.%u.%u.%u", bits >> 24, (bits >> 16) & 0xff, (bits >> 8) & 0xff, bits & 0xff);
  return out;
}

// Printable bytes other than '"' and '\' stay as they are; all others become \xNN. Input longer
// than `limit` is cut and marked by "..." after the closing quote.
std::string quoted(std::string_view text, size_t limit) {
  std::string out = "\"";
  for (unsigned char c : text.substr(0, limit)) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  out += text.size() > limit ? "\"..." : "\"";
  return out;
}

// Checks ip, port, hive, dnsProtocol and ipv6Enable in that order, and the first failure sets
// `why`.
std::optional<Server> parseServer(std::string_view ip, std::string_view port, std::string_view hive,
                                  std::string_view dnsProtocol, std::string_view ipv6Enable, std::string& why) {
  Server server;
  bool ipv6 = false;
  server.address = std::string(ip);
  // The NUL check matters because c_str() ends at an embedded NUL, so inet_pton would otherwise
  // accept only the part before it.
  if (ip.size() > 64 || ip.find('\0') != std::string_view::npos || !isNumericAddress(server.address, ipv6)) {
    why = "the server's address (ip) " + quoted(ip) + " is not an IPv4 or IPv6 address";
    return std::nullopt;
  }
  unsigned long number = 0;
  // After the first non-digit `digits` stays false and stops the sum. Five digits cannot overflow:
  // "08080" gives 8080, while "0" and "65536" are rejected.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!digits || number == 0 || number > 65535) {
    why = "the server's port " + quoted(port) + " is not a number from 1 to 65535";
    return std::nullopt;
  }
  server.port = static_cast<uint16_t>(number);
  server.name = std::string(hive);
  bool nameIsIpv6 = false;
  // The name is accepted as a host name or as a numeric address, with the same NUL check as the
  // ip.
  if (!isHostName(hive) && (hive.find('\0') != std::string_view::npos || !isNumericAddress(server.name, nameIsIpv6))) {
    why = "the server's name (hive) " + quoted(hive) +
          " is neither a host name nor an IP address: it is the name the server's certificate must carry";
    return std::nullopt;
  }
  // "tls" and "tunnel" both select the server's resolver.
  if (dnsProtocol == "tls" || dnsProtocol == "tunnel") {
    server.serverResolver = true;
  } else if (dnsProtocol == "off") {
    server.serverResolver = false;
  } else {
    why = "dnsProtocol " + quoted(dnsProtocol) +
          " is not one this core knows: \"tls\" or \"tunnel\" (the server's DNS servers, through the tunnel) or "
          "\"off\" (the system's resolver configuration as it is)";
    return std::nullopt;
  }
  auto v6 = parseSwitch(ipv6Enable);
  if (!v6) {
    why = "ipv6Enable " + quoted(ipv6Enable) + " is neither \"on\" nor \"off\"";
    return std::nullopt;
  }
  server.ipv6 = *v6;
  return server;
}

// Unlike uid, the token may hold control bytes; only NUL is refused.
std::optional<Account> parseAccount(std::string_view app, std::string_view uid, std::string_view token,
                                    std::string_view device, std::string_view version, std::string& why) {
  if (uid.empty() || uid.size() > kMaxCredential || hasControl(uid)) {
    why = "the user name (uid) must be 1 to 1024 bytes without control characters";
    return std::nullopt;
  }
  // The token itself is never quoted back.
  if (token.empty() || token.size() > kMaxCredential || token.find('\0') != std::string_view::npos) {
    why = "the token must be 1 to 1024 bytes without a NUL byte";
    return std::nullopt;
  }
  Account account{std::string(uid), std::string(token), {}};
  std::string name = headerSafe(app);
  std::string release = headerSafe(version);
  std::string machine = headerSafe(device);
  // app "Veltrano", version "2.0" and device "phone" give "Veltrano 2.0 (phone)"; an empty app
  // falls back to "Veltrano".
  account.userAgent = name.empty() ? "Veltrano" : name;
  if (!release.empty()) account.userAgent += " " + release;
  if (!machine.empty()) account.userAgent += " (" + machine + ")";
  return account;
}

// `why` is written only on failure; the switch value is returned as parsed.
std::optional<bool> parseForce(std::string_view state, std::string& why) {
  auto value = parseSwitch(state);
  if (!value) {
    why = "the forced routing state " + quoted(state) +
          " is neither \"on\" (all traffic through the tunnel) nor \"off\" (only the server's networks)";
  }
  return value;
}

std::optional<Rules> parseRules(std::string_view text, std::string& why) {
  Rules rules;
  size_t count = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of(", \t\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    if (++count > kMaxRules) {
      why = "more than 64 rules";
      return std::nullopt;
    }
    bool around = entry.front() == '-';
    if (entry.front() == '-' || entry.front() == '+') entry.remove_prefix(1);
    auto network = parseNetwork(entry);
    if (!network) {
      why = "the rule " + quoted(entry) +
            " is not a network: a rule is +NET (through the tunnel) or -NET (around it), NET an IPv4 or IPv6 "
            "address with an optional /PREFIX";
      return std::nullopt;
    }
    (around ? rules.around : rules.through).push_back(*network);
  }
  return rules;
}

// Only the exact strings "0" and "1" are accepted.
std::optional<TlsMode> parseTlsMode(std::string_view text, std::string& why) {
  if (text == "0") return TlsMode::DtlsFallingBackToTls;
  if (text == "1") return TlsMode::TlsOnly;
  why = "tlsMode " + quoted(text) +
        " is not a TLS mode of this core: \"0\" (DTLS over UDP, falling back to TLS) or \"1\" (TLS only)";
  return std::nullopt;
}

std::string scriptCommand(const RoutePlan& plan) {
  // VPNPID is set so that the saved record carries kScriptOwner, which recoveryEnvironment later
  // requires.
  std::string script = std::string("VPNPID=") + kScriptOwner + "; export VPNPID\n";
  const bool extraThrough = !plan.rules.through.empty();
  // IPv4: all traffic (the default route) first when forced, or when rules add networks to a
  // server that sends none (which means all traffic); then the rules' networks.
  if (plan.allTraffic) {
    // When forced, the count starts at 0 and ignores the server's own split list, so the default
    // route takes index 0.
    script += "inc=0\n";
  } else {
    script += "inc=${CISCO_SPLIT_INC:-0}\n";
  }
  if (plan.allTraffic || extraThrough) {
    script += std::string("if [ \"$inc\" -eq 0 ]; then CISCO_SPLIT_INC_0_ADDR=0.0.0.0 CISCO_SPLIT_INC_0_MASK=0.0.0.0 ") +
              "CISCO_SPLIT_INC_0_MASKLEN=0; export CISCO_SPLIT_INC_0_ADDR CISCO_SPLIT_INC_0_MASK "
              "CISCO_SPLIT_INC_0_MASKLEN; inc=1; fi\n";
  }
  appendNetworks(script, plan.rules.through, false, "CISCO_SPLIT_INC", "inc");
  script += "if [ \"$inc\" -gt 0 ]; then CISCO_SPLIT_INC=$inc; export CISCO_SPLIT_INC; fi\n";
  script += "exc=${CISCO_SPLIT_EXC:-0}\n";
  appendNetworks(script, plan.rules.around, false, "CISCO_SPLIT_EXC", "exc");
  script += "if [ \"$exc\" -gt 0 ]; then CISCO_SPLIT_EXC=$exc; export CISCO_SPLIT_EXC; fi\n";
  // IPv6, when the tunnel has it.
  script += "if [ -n \"$INTERNAL_IP6_ADDRESS$INTERNAL_IP6_NETMASK\" ]; then\n";
  script += plan.allTraffic ? "inc6=0\n" : "inc6=${CISCO_IPV6_SPLIT_INC:-0}\n";
  if (plan.allTraffic || extraThrough) {
    script += "if [ \"$inc6\" -eq 0 ]; then CISCO_IPV6_SPLIT_INC_0_ADDR=:: CISCO_IPV6_SPLIT_INC_0_MASKLEN=0; "
              "export CISCO_IPV6_SPLIT_INC_0_ADDR CISCO_IPV6_SPLIT_INC_0_MASKLEN; inc6=1; fi\n";
  }
  appendNetworks(script, plan.rules.through, true, "CISCO_IPV6_SPLIT_INC", "inc6");
  script += "if [ \"$inc6\" -gt 0 ]; then CISCO_IPV6_SPLIT_INC=$inc6; export CISCO_IPV6_SPLIT_INC; fi\n";
  script += "exc6=${CISCO_IPV6_SPLIT_EXC:-0}\n";
  appendNetworks(script, plan.rules.around, true, "CISCO_IPV6_SPLIT_EXC", "exc6");
  script += "if [ \"$exc6\" -gt 0 ]; then CISCO_IPV6_SPLIT_EXC=$exc6; export CISCO_IPV6_SPLIT_EXC; fi\n";
  script += "fi\n";
  // With the system resolver chosen, the server's DNS settings are removed before vpnc-script sees
  // them.
  if (!plan.serverResolver) script += "unset INTERNAL_IP4_DNS INTERNAL_IP6_DNS CISCO_DEF_DOMAIN CISCO_SPLIT_DNS\n";
  const std::string record = shellQuoted(plan.record);
  const std::string fresh = shellQuoted(plan.record + ".new");
  // Writing to ".new" and then renaming means the record is never left half-written; if either
  // step fails the wrapper exits 1 before vpnc-script runs.
  script += "if [ \"$reason\" = connect ]; then env -0 >" + fresh + " && mv -f " + fresh + " " + record +
            " || exit 1; fi\n";
  // The wrapper exits with vpnc-script's status, after removing the record on disconnect.
  script += shellQuoted(plan.vpncScript) + "\nstatus=$?\n";
  script += "if [ \"$reason\" = disconnect ]; then rm -f " + record + "; fi\n";
  script += "exit $status\n";
  return script;
}

// Reads env -0 output. The record is rejected if TUNDEV or VPNPID is missing or differs, and each
// repeated entry is checked again. Only VPNGATEWAY and the INTERNAL_IP4_, INTERNAL_IP6_ and CISCO_
// variables are kept, and entries without '=' are skipped.
std::optional<std::vector<std::string>> recoveryEnvironment(std::string_view record) {
  std::vector<std::string> environment;
  bool device = false;
  bool owner = false;
  size_t at = 0;
  while (at < record.size()) {
    size_t end = record.find('\0', at);
    if (end == std::string_view::npos) end = record.size();
    std::string_view entry = record.substr(at, end - at);
    at = end + 1;
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, equals);
    std::string_view value = entry.substr(equals + 1);
    if (name == "TUNDEV") {
      if (value != kDeviceName) return std::nullopt;
      device = true;
    } else if (name == "VPNPID") {
      if (value != kScriptOwner) return std::nullopt;
      owner = true;
    } else if (name != "VPNGATEWAY" && name.rfind("INTERNAL_IP4_", 0) != 0 && name.rfind("INTERNAL_IP6_", 0) != 0 &&
               name.rfind("CISCO_", 0) != 0) {
      continue;
    }
    environment.emplace_back(entry);
  }
  if (!device || !owner) return std::nullopt;
  // These two are added after the record's entries, so the replay runs as a disconnect with a
  // fixed PATH.
  environment.emplace_back("reason=disconnect");
  environment.emplace_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  return environment;
}

std::string aliasText(const Server& server, long long since) {
  return "server=" + server.address + ":" + std::to_string(server.port) + " since=" + std::to_string(since);
}

}  // namespace tunnel
