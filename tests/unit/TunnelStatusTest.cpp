// The tunnel's state in words, and the alias that the tunnel core writes on its device read as
// untrusted text: only well-formed parts are taken, anything else is unknown.
#include "ui/channel/TunnelStatus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace {
namespace network = platform::network;
using network::TunnelAlias;

// 2025-03-14 10:42:30 UTC, told in UTC.
constexpr int64_t kStart = 1741948950;
// Builds a clock fixed at `now` that breaks times down in UTC with gmtime_r, so the expected words
// hold on any machine whatever its time zone. The test below sets it one hour (3600 s) after
// kStart, on the same day, so "since" shows only the time of day.
vpnchannel::WallClock utcClock(int64_t now) {
  return {[now] { return now; },
          [](int64_t at) {
            std::tm told{};
            const auto seconds = static_cast<std::time_t>(at);
            gmtime_r(&seconds, &told);
            return told;
          }};
}

// Sets every field as for a device that is up, held and addressed, with a well-formed alias. Each
// case below changes one field of it, so any difference in the words comes from that field alone.
network::TunnelState upState() {
  network::TunnelState state;
  state.exists = true;
  state.administrativelyUp = true;
  state.running = true;
  state.addresses = {{AF_INET, "198.19.0.2", 24}};
  state.bytesIn = 1234567;
  state.bytesOut = 300000;
  state.alias = {"198.18.0.1:443", kStart};
  return state;
}

// Copies upState and hands the copy to `change`, which takes the state by reference (the cases
// pass generic lambdas), then returns the changed copy.
template <typename Change>
network::TunnelState upStateWith(Change change) {
  auto state = upState();
  change(state);
  return state;
}

// Compares each case's words whole, and checks that tunnelUp agrees with them: it must answer true
// exactly for the cases whose words begin with "Connected".
TEST(TunnelStatusTest, SaysConnectedOnlyWhenTheDeviceIsUpAndRunning) {
  const auto clock = utcClock(kStart + 3600);
  struct Case {
    const char* name;
    network::TunnelReading reading;
    std::string words;
  };
  // The byte counts show as in BytesInAFewDigits: 1234567 in is 1.2 MB and 300000 out is 300.0 kB.
  // A since one day (86400 s) before now shows its date as well.
  const Case cases[] = {
      {"up", upState(), "Connected to 198.18.0.1:443 since 10:42 \u2014 veltrano0 198.19.0.2/24, 1.2 MB in, 300.0 kB out"},
      {"up since another day", upStateWith([](auto& s) { s.alias.since = kStart - 86400; }),
       "Connected to 198.18.0.1:443 since 2025-03-13 10:42 \u2014 veltrano0 198.19.0.2/24, 1.2 MB in, 300.0 kB out"},
      {"no alias", upStateWith([](auto& s) { s.alias = {}; }),
       "Connected to an unknown server \u2014 veltrano0 198.19.0.2/24, 1.2 MB in, 300.0 kB out"},
      {"no address", upStateWith([](auto& s) { s.addresses = {}; }),
       "Connected to 198.18.0.1:443 since 10:42 \u2014 veltrano0 without an address, 1.2 MB in, 300.0 kB out"},
      {"two addresses", upStateWith([](auto& s) { s.addresses.push_back({AF_INET, "198.19.1.2", 16}); }),
       "Connected to 198.18.0.1:443 since 10:42 \u2014 veltrano0 198.19.0.2/24, 198.19.1.2/16, 1.2 MB in, 300.0 kB out"},
      {"an IPv6 address too", upStateWith([](auto& s) { s.addresses.push_back({AF_INET6, "2001:db8::2", 64}); }),
       "Connected to 198.18.0.1:443 since 10:42 \u2014 veltrano0 198.19.0.2/24, 2001:db8::2/64, 1.2 MB in, 300.0 kB out"},
      {"no device", network::TunnelState{}, "Not connected"},
      {"brought down", upStateWith([](auto& s) { s.administrativelyUp = false; }),
       "Not connected (veltrano0 is down)"},
      {"nobody holds it", upStateWith([](auto& s) { s.running = false; }),
       "Not connected (veltrano0 is up but not running: no carrier)"},
      {"the kernel could not be asked",
       network::TunnelStateFailure{EACCES, {"could not ask the kernel about the tunnel", "rtnetlink socket: denied"}},
       "Tunnel state unknown: could not ask the kernel about the tunnel: rtnetlink socket: denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string words = vpnchannel::describeTunnel(c.reading, clock);
    EXPECT_EQ(words, c.words);
    // rfind from position 0 is a prefix test; "Not connected" begins with "N", so it counts as
    // down.
    EXPECT_EQ(words.rfind("Connected", 0) == 0, vpnchannel::tunnelUp(c.reading));
  }
}

// Uses decimal units with one digit after the point above 999 B. 1049 is 1.049 kB and shows 1.0,
// while 1050 shows 1.1, so the tenth rounds half up. 999950 would round to 1000.0 kB and moves up
// to 1.0 MB instead; UINT64_MAX, about 1.8e19, is 18.4 EB.
TEST(TunnelStatusTest, BytesInAFewDigits) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},          {999, "999 B"},          {1000, "1.0 kB"},     {1049, "1.0 kB"},
      {1050, "1.1 kB"},    {999949, "999.9 kB"},    {999950, "1.0 MB"},   {1234567, "1.2 MB"},
      {999999999, "1.0 GB"}, {UINT64_MAX, "18.4 EB"},
  };
  for (const auto& [bytes, words] : cases) EXPECT_EQ(vpnchannel::describeBytes(bytes), words) << bytes;
}

// Each part is checked on its own: a bad server leaves since as read, a key given twice leaves
// that key unknown, and keys match only in lower case. Only a space separates parts: with a tab,
// "server=a:1\tsince=4" is one server part whose port is not a number, so both stay unknown.
TEST(TunnelAliasTest, TakesOnlyWellFormedParts) {
  struct Case {
    const char* name;
    std::string alias;
    TunnelAlias read;
  };
  const Case cases[] = {
      {"as the core writes it", "server=198.18.0.1:443 since=1741948950", {"198.18.0.1:443", 1741948950}},
      {"a DNS name", "server=vpn-1.example.org:8443 since=5", {"vpn-1.example.org:8443", 5}},
      {"parts in either order, others ignored", "since=7 mtu=1400 server=gw:1", {"gw:1", 7}},
      {"IPv6 in brackets", "server=[2001:db8::1]:443 since=9", {"[2001:db8::1]:443", 9}},
      {"bare IPv6 gets its brackets", "server=2001:db8::1:443 since=9", {"[2001:db8::1]:443", 9}},
      {"empty", "", {}},
      {"no port", "server=198.18.0.1 since=9", {std::nullopt, 9}},
      {"port 0", "server=h:0 since=9", {std::nullopt, 9}},
      {"port too big", "server=h:65536 since=9", {std::nullopt, 9}},
      {"port with a leading zero", "server=h:0443 since=9", {std::nullopt, 9}},
      {"port with a sign", "server=h:+443 since=9", {std::nullopt, 9}},
      {"empty host", "server=:443 since=9", {std::nullopt, 9}},
      {"a terminal's escape in the host", "server=h\x1b[2J:443 since=9", {std::nullopt, 9}},
      {"a newline in the host", "server=h\n[on]:443", {}},
      {"a control byte after the port", "server=h:443\x07 since=9", {std::nullopt, 9}},
      {"UTF-8 in the host", "server=h\xc3\xa9:443 since=9", {std::nullopt, 9}},
      {"a label that starts with a hyphen", "server=-h:443", {}},
      {"a label too long", "server=" + std::string(64, 'a') + ":443", {}},
      {"a zone in IPv6", "server=[fe80::1%eth0]:443", {}},
      {"brackets around no IPv6", "server=[h]:443", {}},
      {"server twice", "server=a:1 server=b:2 since=9", {std::nullopt, 9}},
      {"since twice", "server=a:1 since=9 since=9", {"a:1", std::nullopt}},
      {"since empty", "server=a:1 since=", {"a:1", std::nullopt}},
      {"since 0", "server=a:1 since=0", {"a:1", std::nullopt}},
      {"since negative", "server=a:1 since=-5", {"a:1", std::nullopt}},
      {"since with a leading zero", "server=a:1 since=05", {"a:1", std::nullopt}},
      {"since past 64 bits", "server=a:1 since=99999999999999999999", {"a:1", std::nullopt}},
      {"since with a fraction", "server=a:1 since=5.5", {"a:1", std::nullopt}},
      {"key in capitals", "SERVER=a:1 Since=4", {}},
      {"a tab for a blank", "server=a:1\tsince=4", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole TunnelAlias, server and since together, so each case checks both optional
    // fields.
    EXPECT_EQ(network::parseTunnelAlias(c.alias), c.read);
  }
}

}  // namespace
