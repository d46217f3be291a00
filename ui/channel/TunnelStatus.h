// The tunnel's state in words, as the console's :status and the panel's status line show it:
//
//   Connected to 198.18.0.1:443 since 10:42 — veltrano0 198.19.0.2/24, 1.2 MB in, 300.0 kB out
//   Not connected
//   Not connected (veltrano0 is down)
//
// "Connected" is said only when the kernel shows the tunnel's device up and carrying traffic,
// whatever a helper answered. The server and the start time come from the device's alias and
// are shown only as far as they are well formed (platform::network::parseTunnelAlias).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "platform/network/TunnelState.h"

namespace vpnchannel {

// The clock the tunnel's start time is told on: the time now and a time as this computer's
// clock face shows it. Unit tests give a fixed one.
struct WallClock {
  std::function<int64_t()> now;           // unix seconds
  std::function<std::tm(int64_t)> local;  // a unix time in the local time zone
  // The system's clock and time zone.
  static WallClock system();
};

// Whether a reading shows the tunnel up.
bool tunnelUp(const platform::network::TunnelReading& reading);

// The reading in words (see above). A start time of today shows as "10:42", any other as
// "2025-03-14 10:42"; a reading that failed says "Tunnel state unknown: " and why.
std::string describeTunnel(const platform::network::TunnelReading& reading, const WallClock& clock);

// A count of bytes in a few digits: "512 B", "1.2 kB", "34.5 MB", "1.0 GB" (powers of 1000).
std::string describeBytes(uint64_t bytes);

}  // namespace vpnchannel
