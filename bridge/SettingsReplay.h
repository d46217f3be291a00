// The resume sequence: present the core library to a (new or interrupted) helper, then replay
// the stored settings once it answers. Nothing reaches the UI layer.
#pragma once

#include <memory>

#include "helperlink/TRVHelperProtocol.h"

class VPNPlugin;

// Sends `access` with the plugin's `dylib`; on any reply, replaySettings on the same proxy.
// No time-out. Main queue only.
void resumeHelper(const std::shared_ptr<TRVHelperProtocol>& proxy, const std::shared_ptr<VPNPlugin>& plugin);

// Sends the stored settings, up to six messages in a fixed order, each field read once.
// Main queue only.
void replaySettings(TRVHelperProtocol& proxy, const VPNPlugin& plugin);
