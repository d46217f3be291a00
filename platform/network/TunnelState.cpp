/*
 * Reads one network device's state from the kernel over rtnetlink and parses the alias text
 * written on it. parseTunnelAlias splits the alias at spaces and passes each "server=" and
 * "since=" word to strict checks (wholeNumber, validHostname, validIPv6, parseServer), keeping a
 * part only when it appeared exactly once. Each read of the kernel source opens its own netlink
 * socket, fetches the link by name, then walks an address cache for that link's index. unique_ptr
 * deleters release the socket, link and cache on every return. A missing device gives a default
 * state; other netlink errors give a TunnelStateFailure.
 */
#include "platform/network/TunnelState.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace platform::network {

std::string TunnelStateFailure::describe() const {
  std::string text;
  // The separator goes only between causes: {"a", "b"} gives "a: b", and an empty list gives "".
  for (const auto& cause : why) text += (text.empty() ? "" : ": ") + cause;
  return text;
}

namespace {
// Empty text fails here, so callers need no separate emptiness check.
bool allOf(std::string_view text, bool (*allowed)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), allowed);
}
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hostnameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '-' || c == '.';
}

// A whole number of `text`, all digits, within [least, most].
std::optional<int64_t> wholeNumber(std::string_view text, int64_t least, int64_t most) {
  // The all-digits check runs first because from_chars would accept a leading '-'. It also rejects
  // '+' and spaces.
  if (!allOf(text, digit)) return std::nullopt;
  int64_t value = 0;
  auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value with more digits than int64_t holds fails with result_out_of_range instead of
  // wrapping.
  if (failed != std::errc() || end != text.data() + text.size() || value < least || value > most) return std::nullopt;
  return value;
}

// A DNS name (letters, digits and hyphens in dot-separated labels of 1-63, 253 in all) or an
// IPv4 address.
bool validHostname(std::string_view host) {
  if (host.empty() || host.size() > 253 || !allOf(host, hostnameCharacter)) return false;
  size_t start = 0;
  for (;;) {
    // Labels are cut at each dot. "a..b" or a trailing dot as in "host." leaves an empty label and
    // fails.
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool validIPv6(std::string_view host) {
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return false;
  // The view may not end in a NUL, so it is copied before it goes to inet_pton. The size bound
  // above rejects anything whose text cannot fit INET6_ADDRSTRLEN.
  std::string text(host);
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

// "<host>:<port>", the port after the last colon; an IPv6 host bare or in brackets.
std::optional<std::string> parseServer(std::string_view value) {
  // The last colon is taken so that a bare IPv6 host keeps its own colons: "2001:db8::1:443"
  // splits into "2001:db8::1" and "443".
  size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = value.substr(0, colon);
  if (!wholeNumber(value.substr(colon + 1), 1, 65535)) return std::nullopt;
  // wholeNumber accepts "080", so a leading zero is refused here. "0" already fails the range
  // 1-65535.
  if (value.substr(colon + 1).front() == '0') return std::nullopt;  // one spelling of each port
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    if (!validIPv6(host.substr(1, host.size() - 2))) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    if (!validIPv6(host)) return std::nullopt;
    // A bare IPv6 host is returned bracketed, and the substring from the colon keeps ":port":
    // "2001:db8::1:443" becomes "[2001:db8::1]:443".
    return "[" + std::string(host) + "]" + std::string(value.substr(colon));
  } else if (!validHostname(host)) {
    return std::nullopt;
  }
  return std::string(value);
}
}  // namespace

TunnelAlias parseTunnelAlias(std::string_view alias) {
  TunnelAlias parsed;
  int servers = 0;
  int sinces = 0;
  size_t start = 0;
  // "<=" lets the word after a trailing space be read as empty. Empty words, such as those from
  // double spaces, match no prefix and are ignored.
  while (start <= alias.size()) {
    size_t space = alias.find(' ', start);
    std::string_view word = alias.substr(start, space == std::string_view::npos ? alias.npos : space - start);
    // rfind at position 0 is a starts-with test.
    if (word.rfind("server=", 0) == 0) {
      ++servers;
      parsed.server = parseServer(word.substr(7));
    } else if (word.rfind("since=", 0) == 0) {
      ++sinces;
      const std::string_view value = word.substr(6);
      // A leading zero is refused so that each time has one spelling. An empty value also gives
      // nullopt.
      parsed.since = !value.empty() && value.front() == '0' ? std::nullopt : wholeNumber(value, 1, INT64_MAX);
    }
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  // A part given twice is counted twice and dropped: "server=a:1 server=b:2" leaves server
  // unknown, even though the second word overwrote the first.
  if (servers != 1) parsed.server.reset();
  if (sinces != 1) parsed.since.reset();
  return parsed;
}

namespace {
struct SocketFree {
  void operator()(nl_sock* socket) const { nl_socket_free(socket); }
};
struct LinkPut {
  void operator()(rtnl_link* link) const { rtnl_link_put(link); }
};
struct CacheFree {
  void operator()(nl_cache* cache) const { nl_cache_free(cache); }
};

// The code is the negated libnl return value, and nl_geterror supplies the step's text.
TunnelStateFailure failure(int code, std::string step, int netlinkError) {
  return {code, {"could not ask the kernel about the tunnel", std::move(step) + ": " + nl_geterror(netlinkError)}};
}

class KernelTunnelStateSource final : public TunnelStateSource {
 public:
  explicit KernelTunnelStateSource(std::string interface) : interface_(std::move(interface)) {}

  TunnelReading read() override {
    std::unique_ptr<nl_sock, SocketFree> socket(nl_socket_alloc());
    if (!socket) return TunnelStateFailure{ENOMEM, {"could not ask the kernel about the tunnel", "no memory for a netlink socket"}};
    if (int error = nl_connect(socket.get(), NETLINK_ROUTE); error < 0) {
      return failure(-error, "rtnetlink socket", error);
    }
    TunnelState state;
    rtnl_link* found = nullptr;
    // Index 0 makes libnl look the link up by its name.
    int error = rtnl_link_get_kernel(socket.get(), 0, interface_.c_str(), &found);
    // The result is wrapped before the error check, so any link returned alongside an error is
    // still released.
    std::unique_ptr<rtnl_link, LinkPut> link(found);
    // A device that is not there is a valid state with exists false, not a failure.
    if (error == -NLE_OBJ_NOTFOUND || error == -NLE_NODEV) return state;
    if (error < 0 || !link) return failure(-error, "the device " + interface_, error);
    state.exists = true;
    const unsigned flags = rtnl_link_get_flags(link.get());
    state.administrativelyUp = (flags & IFF_UP) != 0;
    state.running = (flags & IFF_RUNNING) != 0;
    state.bytesIn = rtnl_link_get_stat(link.get(), RTNL_LINK_RX_BYTES);
    state.bytesOut = rtnl_link_get_stat(link.get(), RTNL_LINK_TX_BYTES);
    // The alias pointer is null when no alias is set, and then the alias stays empty.
    if (const char* alias = rtnl_link_get_ifalias(link.get())) state.alias = parseTunnelAlias(alias);

    nl_cache* made = nullptr;
    // The cache holds the addresses of every interface in the namespace. The loop below keeps only
    // those whose index matches this link.
    if (error = rtnl_addr_alloc_cache(socket.get(), &made); error < 0) {
      return failure(-error, "the addresses of " + interface_, error);
    }
    std::unique_ptr<nl_cache, CacheFree> addresses(made);
    const int index = rtnl_link_get_ifindex(link.get());
    for (nl_object* object = nl_cache_get_first(addresses.get()); object != nullptr; object = nl_cache_get_next(object)) {
      auto* address = reinterpret_cast<rtnl_addr*>(object);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): libnl's object model
      if (rtnl_addr_get_ifindex(address) != index) continue;
      const int scope = rtnl_addr_get_scope(address);
      // Only global and site scope are kept, which drops link-local and host addresses.
      if (scope != RT_SCOPE_UNIVERSE && scope != RT_SCOPE_SITE) continue;
      nl_addr* local = rtnl_addr_get_local(address);
      if (local == nullptr) continue;
      const int family = nl_addr_get_family(local);
      const size_t size = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
      // Families other than IPv4 and IPv6 are skipped, and so are addresses whose byte length does
      // not match the family.
      if (size == 0 || nl_addr_get_len(local) != size) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (::inet_ntop(family, nl_addr_get_binary_addr(local), text, sizeof text) == nullptr) continue;
      state.addresses.push_back({family, text, rtnl_addr_get_prefixlen(address)});
    }
    return state;
  }

 private:
  std::string interface_;
};
}  // namespace

std::unique_ptr<TunnelStateSource> makeKernelTunnelStateSource(std::string interface) {
  return std::make_unique<KernelTunnelStateSource>(std::move(interface));
}

}  // namespace platform::network
