// The fixed names and times of the helper link.
#pragma once

#include <chrono>

inline constexpr const char* kHelperMachServiceName = "com.veltrano.app.helper";
inline constexpr const char* kHelperLabel = "com.veltrano.app.helper";
inline constexpr const char* kHelperInstallPath = "/Library/PrivilegedHelperTools/com.veltrano.app.helper";

// How long a UI call waits for the helper's reply before it is answered null.
inline constexpr std::chrono::seconds kHelperReplyTimeout{5};
// How long the version check waits for the helper's build.
inline constexpr std::chrono::seconds kVersionCheckTimeout{5};
// The pause between telling an outdated helper to exit and connecting to the new one.
inline constexpr std::chrono::seconds kReconnectDelay{2};
// How long the link keeps a message whose reply has not come. Later than the time-outs above on
// purpose: a late version reply still decides, and a late reply to the resume's access still
// replays the settings; a helper silent for a minute is taken as hung, and nothing of such a
// message is kept after that. The operations whose replies only answer a UI call wait just
// kHelperReplyTimeout instead (their line in kHelperOperations).
inline constexpr std::chrono::seconds kHelperReplyLimit{60};
