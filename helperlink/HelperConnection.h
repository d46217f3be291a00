// The connection to the privileged helper.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "helperlink/TRVHelperProtocol.h"
#include "helperlink/XPCError.h"
#include "platform/xpc/Connection.h"

class VPNPlugin;

// Which proxy a connection handed out, so that its invalidation can tell whether the plugin
// still holds it. Main queue only.
struct HelperProxySlot {
  std::weak_ptr<TRVHelperProtocol> proxy;
};

// Installs the helper when its file is missing, opens the connection and returns the helper
// proxy. Sends nothing. Throws XPCError. Main queue only; an installation blocks it.
// Later, a message of the proxy that the helper answers with an error (a refusal of this user)
// prints that error as a helperConnection XPCError's description, on the reply thread; the call
// itself is answered as every unanswered call is.
std::shared_ptr<TRVHelperProtocol> connectHelper(const std::shared_ptr<VPNPlugin>& plugin);

// A resumed privileged connection to the helper's service, with its handlers in place.
std::shared_ptr<platform::xpc::Connection> makeHelperConnection(const std::shared_ptr<VPNPlugin>& plugin,
                                                                std::shared_ptr<HelperProxySlot> slot);

// Invalidation handler (reply thread): prints whether the helper is installed, then, on the
// main queue, empties the plugin's `remote` if it still holds this connection's proxy and marks
// the connection lost, so that the next connection is resumed; the calls lost with it are sent
// again when the helper is not installed (VPNPlugin::sendLostCallsAgain).
void helperInvalidated(const std::weak_ptr<VPNPlugin>& plugin, const std::shared_ptr<HelperProxySlot>& slot,
                       const std::optional<std::string>& cause = std::nullopt);

// Interruption handler (reply thread): on the main queue, resumes the plugin's current proxy.
void helperInterrupted(const std::weak_ptr<VPNPlugin>& plugin);
