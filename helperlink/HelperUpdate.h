// The helper version check and update: on "access", while no verdict is known, ask the helper
// for its build; when it is older than the carried build, install the carried helper, tell the
// old one to exit, and reconnect with the settings replayed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "bridge/TRVXPC.h"
#include "helperlink/TRVHelperProtocol.h"
#include "platform/foundation/StringCompare.h"

class VPNPlugin;

// What the plugin knows of its checks beyond `hasUpdate`. Main queue only.
struct HelperUpdateState {
  // How many checks have started; the latest one's time-out alone may give up on a verdict.
  uint64_t checksStarted = 0;
  // The carried helper is being installed. No other check installs meanwhile.
  bool installing = false;
  // A verdict was reached (no update needed, or the carried helper installed). It stands for
  // the plugin's lifetime: no reply or time-out of any check changes it.
  bool decided = false;
};

// Starts one check (main queue). Returns at once; the outcome reaches finishHelperUpdate.
// The version reply is handled on the main queue and any installation runs on
// helperInstallThread(), so that no reply of the connection waits for the administrator.
void checkHelperUpdate(const std::shared_ptr<TRVHelperProtocol>& proxy, const TRVXPC& versions,
                       const std::shared_ptr<VPNPlugin>& plugin);

// Orders the installed helper's build against the carried build: dotted builds are padded
// with "0" components to the same length, then compared with numeric search.
platform::foundation::ComparisonResult compareBuilds(std::string_view helperBuild, std::string_view carriedBuild);

// Records the outcome in `hasUpdate`; on true, and when `remote` is still `checked` (the proxy
// whose build was compared), tells that helper to exit, drops it and schedules the reconnect.
// A helper connected since is not told to exit. Main queue only.
void finishHelperUpdate(std::optional<bool> outcome, const std::shared_ptr<VPNPlugin>& plugin,
                        const std::shared_ptr<TRVHelperProtocol>& checked);

// Connects to the new helper if nothing is connected yet and runs the resume sequence on the
// proxy then held. Main queue only.
void reconnectAfterUpdate(const std::shared_ptr<VPNPlugin>& plugin);
