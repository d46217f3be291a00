#include "helperlink/HelperConnection.h"

#include <mutex>
#include <optional>
#include <utility>

#include "bridge/SettingsReplay.h"
#include "bridge/VPNPlugin.h"
#include "helperlink/HelperConstants.h"
#include "helperlink/HelperInstall.h"
#include "helperlink/HelperMessages.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/StandardOutput.h"
#include "platform/machine/Machine.h"

namespace xpc = platform::xpc;
using platform::foundation::FileManager;

std::shared_ptr<TRVHelperProtocol> connectHelper(const std::shared_ptr<VPNPlugin>& plugin) {
  DCHECK_ON_MAIN_QUEUE();
  // Written by the proxy's error handler on a reply thread, read here once.
  struct ErrorCell {
    std::mutex mutex;
    std::optional<platform::foundation::Error> error;
    bool handedOut = false;  // the proxy is in use
  };
  auto cell = std::make_shared<ErrorCell>();

  if (!FileManager::defaultManager().fileExistsAtPath(kHelperInstallPath)) installHelper();

  auto slot = std::make_shared<HelperProxySlot>();
  auto connection = makeHelperConnection(plugin, slot);
  auto remote = connection->remoteObjectProxyWithErrorHandler([cell](const platform::foundation::Error& error) {
    bool inUse = false;
    {
      std::lock_guard lock(cell->mutex);
      cell->error = error;
      inUse = cell->handedOut;
    }
    // A message of the proxy in use that the helper answered with an error (it refused this
    // user, say) is told here, once per message; a lost or unreachable helper is told by the
    // connection's handlers.
    if (inUse && error.domain != xpc::kCocoaErrorDomain) {
      platform::foundation::printLine(XPCError::helperConnection(error.localizedDescription).errorDescription());
      // What the refusal means on this machine, when it has more to say.
      if (platform::machine::Machine::hasCurrent()) {
        if (auto why = platform::machine::Machine::current().adviseOnRefusal(error.localizedDescription)) {
          platform::foundation::printLine("  why: " + *why);
        }
      }
    }
  });
  const bool conforms = remote->conformsToProtocol(TRVHelperProtocol::descriptor());
  {
    std::lock_guard lock(cell->mutex);
    if (!conforms) {
      throw XPCError::helperConnection(cell->error ? cell->error->localizedDescription : "Unknown error");
    }
    cell->handedOut = true;
  }
  std::shared_ptr<TRVHelperProtocol> proxy = std::make_shared<HelperProxy>(std::move(remote));
  slot->proxy = proxy;
  return proxy;
}

std::shared_ptr<xpc::Connection> makeHelperConnection(const std::shared_ptr<VPNPlugin>& plugin,
                                                      std::shared_ptr<HelperProxySlot> slot) {
  auto connection = xpc::Connection::create(kHelperMachServiceName, xpc::NSXPCConnectionPrivileged);
  connection->setRemoteObjectInterface(xpc::Interface::interfaceWithProtocol(TRVHelperProtocol::descriptor()));
  std::weak_ptr<VPNPlugin> weakPlugin = plugin;
  std::weak_ptr<xpc::Connection> weakConnection = connection;
  connection->setInvalidationHandler([weakPlugin, slot = std::move(slot), weakConnection] {
    std::optional<std::string> cause;
    if (auto invalidated = weakConnection.lock()) cause = invalidated->invalidationCause();
    helperInvalidated(weakPlugin, slot, cause);
  });
  connection->setInterruptionHandler([weakPlugin] { helperInterrupted(weakPlugin); });
  connection->setReplyLimit(kHelperReplyLimit);
  connection->resume();
  return connection;
}

void helperInvalidated(const std::weak_ptr<VPNPlugin>& plugin, const std::shared_ptr<HelperProxySlot>& slot,
                       const std::optional<std::string>& cause) {
  // The host's line as it always was, then why, when the link knows (the bus out of reach).
  platform::foundation::printLine(FileManager::defaultManager().fileExistsAtPath(kHelperInstallPath)
                                      ? "Unable to connect to Helper although it is installed"
                                      : "Helper is not installed");
  std::optional<std::string> why = cause;
  if (platform::machine::Machine::hasCurrent()) {
    if (auto gone = platform::machine::Machine::current().applicationGone()) why = gone;
  }
  if (why) platform::foundation::printLine("  why: " + *why);
  // A dead proxy left in `remote` would swallow every later command until a restart; let the
  // next command connect (and install) anew instead, and resume the helper it reaches.
  platform::dispatch::mainQueue().async([plugin, slot] {
    auto strong = plugin.lock();
    if (!strong || !strong->remote || strong->remote != slot->proxy.lock()) return;
    auto lost = std::move(strong->remote);
    strong->remote.reset();
    strong->connectionLost = true;
    // A helper whose file is gone is installed again for the calls that were lost with it.
    strong->sendLostCallsAgain(lost);
  });
}

void helperInterrupted(const std::weak_ptr<VPNPlugin>& plugin) {
  platform::dispatch::mainQueue().async([plugin] {
    auto strong = plugin.lock();
    if (!strong || !strong->remote) return;
    resumeHelper(strong->remote, strong);
  });
}
