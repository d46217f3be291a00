// The helper version check and update: on "access", while no verdict is known, ask the helper
// for its build; when it is older than the carried build, install the carried helper, tell the
// old one to exit, and reconnect with the settings replayed.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "bridge/TRVXPC.h"
#include "helperlink/TRVHelperProtocol.h"
#include "platform/foundation/StringCompare.h"

class VPNPlugin;

// Starts one check (main queue). Returns at once; the outcome reaches finishHelperUpdate.
void checkHelperUpdate(const std::shared_ptr<TRVHelperProtocol>& proxy, const TRVXPC& versions,
                       const std::shared_ptr<VPNPlugin>& plugin);

// Orders the installed helper's build against the carried build: dotted builds are padded
// with "0" components to the same length, then compared with numeric search.
platform::foundation::ComparisonResult compareBuilds(std::string_view helperBuild, std::string_view carriedBuild);

// Records the outcome in `hasUpdate`; on true, retires the old helper and schedules the
// reconnect. Main queue only.
void finishHelperUpdate(std::optional<bool> outcome, const std::shared_ptr<VPNPlugin>& plugin);

// Connects to the new helper if nothing is connected yet and runs the resume sequence on the
// proxy then held. Main queue only.
void reconnectAfterUpdate(const std::shared_ptr<VPNPlugin>& plugin);
