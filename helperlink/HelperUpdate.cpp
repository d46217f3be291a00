#include "helperlink/HelperUpdate.h"

#include <atomic>
#include <exception>
#include <string>
#include <vector>

#include "bridge/SettingsReplay.h"
#include "bridge/VPNPlugin.h"
#include "helperlink/HelperConnection.h"
#include "helperlink/HelperConstants.h"
#include "helperlink/HelperInstall.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SerialThread.h"
#include "platform/foundation/StandardOutput.h"

using platform::dispatch::mainQueue;
using platform::foundation::ComparisonResult;
using platform::foundation::printLine;

namespace {
std::vector<std::string> splitAtDots(std::string_view build) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = build.find('.', start);
    parts.emplace_back(build.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::string joinPadded(std::vector<std::string> parts, size_t length) {
  parts.resize(length, "0");
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.push_back('.');
    joined += parts[i];
  }
  return joined;
}
}  // namespace

ComparisonResult compareBuilds(std::string_view helperBuild, std::string_view carriedBuild) {
  auto a = splitAtDots(helperBuild);
  auto b = splitAtDots(carriedBuild);
  if (a.size() == b.size()) return platform::foundation::compareNumeric(helperBuild, carriedBuild);
  size_t length = std::max(a.size(), b.size());
  return platform::foundation::compareNumeric(joinPadded(std::move(a), length), joinPadded(std::move(b), length));
}

namespace {
// One version check. The reply handler and the time-out share it.
struct UpdateCheck {
  uint64_t number = 0;
  // The proxy asked; weak, because the reply handler that holds the check lives in that
  // proxy's own connection.
  std::weak_ptr<TRVHelperProtocol> proxy;
  // Set on the reply thread when the build arrives; read by the time-out on the main queue.
  std::atomic<bool> replied{false};
};

// Main queue, when the carried helper's installation has ended: `failure` is its description.
void installationEnded(const std::shared_ptr<VPNPlugin>& plugin, const std::optional<std::string>& failure,
                       const std::shared_ptr<TRVHelperProtocol>& checked) {
  DCHECK_ON_MAIN_QUEUE();
  plugin->update.installing = false;
  if (failure) {
    printLine(*failure);
    finishHelperUpdate(std::nullopt, plugin, checked);
    return;
  }
  plugin->update.decided = true;
  finishHelperUpdate(true, plugin, checked);
}

// Runs installHelper on the install thread and brings its outcome back to the main queue.
void installCarriedHelper(const std::shared_ptr<VPNPlugin>& plugin, const std::weak_ptr<TRVHelperProtocol>& checked) {
  std::weak_ptr<VPNPlugin> weakPlugin = plugin;
  try {
    helperInstallThread().post([weakPlugin, checked] {
      std::optional<std::string> failure;
      try {
        installHelper();
      } catch (const XPCError& error) {
        failure = error.errorDescription();
      } catch (const std::exception& error) {
        failure = error.what();
      }
      mainQueue().async([weakPlugin, checked, failure] {
        if (auto plugin = weakPlugin.lock()) installationEnded(plugin, failure, checked.lock());
      });
    });
  } catch (const std::exception& error) {  // the install thread could not start
    installationEnded(plugin, std::string(error.what()), checked.lock());
  }
}

// Main queue, when a check's reply has come. An installation under way or a verdict already
// reached, by this check or another, stands: the reply changes nothing then.
void versionReplied(const UpdateCheck& check, const std::string& build, const std::string& carried,
                    const std::shared_ptr<VPNPlugin>& plugin) {
  DCHECK_ON_MAIN_QUEUE();
  HelperUpdateState& update = plugin->update;
  if (update.decided || update.installing) return;
  if (compareBuilds(build, carried) != ComparisonResult::OrderedAscending) {
    update.decided = true;
    finishHelperUpdate(false, plugin, check.proxy.lock());
    return;
  }
  update.installing = true;
  plugin->hasUpdate = false;  // under way: no "access" starts another check meanwhile
  installCarriedHelper(plugin, check.proxy);
}

// Main queue, 5 seconds after a check started without its reply. Only the latest check gives
// up, and only while nothing is decided or being installed.
void versionTimedOut(const UpdateCheck& check, const std::shared_ptr<VPNPlugin>& plugin) {
  DCHECK_ON_MAIN_QUEUE();
  const HelperUpdateState& update = plugin->update;
  if (check.number != update.checksStarted || update.decided || update.installing) return;
  finishHelperUpdate(std::nullopt, plugin, nullptr);
}
}  // namespace

void checkHelperUpdate(const std::shared_ptr<TRVHelperProtocol>& proxy, const TRVXPC& versions,
                       const std::shared_ptr<VPNPlugin>& plugin) {
  DCHECK_ON_MAIN_QUEUE();
  if (!proxy) {
    printLine("Helper not initialized");
    plugin->hasUpdate.reset();
    return;
  }
  auto check = std::make_shared<UpdateCheck>();
  check->number = ++plugin->update.checksStarted;
  check->proxy = proxy;
  std::weak_ptr<VPNPlugin> weakPlugin = plugin;

  try {
    proxy->getVersionWithCompletion([check, weakPlugin, carried = versions.bld](const OptionalString&,
                                                                               const OptionalString& build) {
      check->replied.store(true);
      mainQueue().async([check, weakPlugin, carried, build = build.value_or("")] {
        if (auto plugin = weakPlugin.lock()) versionReplied(*check, build, carried, plugin);
      });
    });
  } catch (const std::exception& error) {
    // Not sent: no verdict, and the next "access" checks again.
    printLine(error.what());
    plugin->hasUpdate.reset();
    return;
  }

  auto& queue = mainQueue();
  queue.asyncAfter(queue.now() + kVersionCheckTimeout, [check, weakPlugin] {
    if (check->replied.load()) return;
    if (auto plugin = weakPlugin.lock()) versionTimedOut(*check, plugin);
  });
}

void finishHelperUpdate(std::optional<bool> outcome, const std::shared_ptr<VPNPlugin>& plugin,
                        const std::shared_ptr<TRVHelperProtocol>& checked) {
  DCHECK_ON_MAIN_QUEUE();
  plugin->hasUpdate = outcome;
  if (outcome != true || !plugin->remote || plugin->remote != checked) return;
  plugin->remote->exitHelper();
  plugin->remote.reset();
  auto& queue = mainQueue();
  queue.asyncAfter(queue.now() + kReconnectDelay, [weakPlugin = std::weak_ptr<VPNPlugin>(plugin)] {
    if (auto plugin = weakPlugin.lock()) reconnectAfterUpdate(plugin);
  });
}

void reconnectAfterUpdate(const std::shared_ptr<VPNPlugin>& plugin) {
  DCHECK_ON_MAIN_QUEUE();
  if (!plugin->remote) {
    try {
      plugin->remote = connectHelper(plugin);
    } catch (const XPCError& error) {
      printLine("New XPC connection after update error. " + error.errorDescription());
    } catch (const std::exception& error) {
      printLine(std::string("New XPC connection after update error. ") + error.what());
    }
  }
  if (!plugin->remote) {
    // The old helper was told to exit: whichever connection comes next stands in for it and
    // must be brought up to date like any connection made after a lost one.
    plugin->connectionLost = true;
    return;
  }
  plugin->connectionLost = false;  // whatever it was connected in place of, it is resumed now
  resumeHelper(plugin->remote, plugin);
}
