#include "helperlink/HelperUpdate.h"

#include <atomic>
#include <string>
#include <vector>

#include "bridge/SettingsReplay.h"
#include "bridge/VPNPlugin.h"
#include "helperlink/HelperConnection.h"
#include "helperlink/HelperConstants.h"
#include "helperlink/HelperInstall.h"
#include "platform/dispatch/Queue.h"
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

void checkHelperUpdate(const std::shared_ptr<TRVHelperProtocol>& proxy, const TRVXPC& versions,
                       const std::shared_ptr<VPNPlugin>& plugin) {
  DCHECK_ON_MAIN_QUEUE();
  if (!proxy) {
    printLine("Helper not initialized");
    plugin->hasUpdate.reset();
    return;
  }
  auto replied = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<VPNPlugin> weakPlugin = plugin;

  // Reply thread: compare and, when outdated, install there (a prompt blocks this thread, not
  // the main queue); the effects on the plugin happen on the main queue.
  proxy->getVersionWithCompletion([replied, carried = versions.bld, weakPlugin](OptionalString, OptionalString build) {
    replied->store(true);
    std::optional<bool> outcome = false;
    if (compareBuilds(build.value_or(""), carried) == ComparisonResult::OrderedAscending) {
      try {
        installHelper();
        outcome = true;
      } catch (const XPCError& error) {
        printLine(error.errorDescription());
        outcome.reset();
      }
    }
    mainQueue().async([outcome, weakPlugin] {
      if (auto plugin = weakPlugin.lock()) finishHelperUpdate(outcome, plugin);
    });
  });

  auto& queue = mainQueue();
  queue.asyncAfter(queue.now() + kVersionCheckTimeout, [replied, weakPlugin] {
    if (replied->load()) return;
    if (auto plugin = weakPlugin.lock()) finishHelperUpdate(std::nullopt, plugin);
  });
}

void finishHelperUpdate(std::optional<bool> outcome, const std::shared_ptr<VPNPlugin>& plugin) {
  DCHECK_ON_MAIN_QUEUE();
  plugin->hasUpdate = outcome;
  if (outcome != true || !plugin->remote) return;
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
    }
  }
  if (plugin->remote) resumeHelper(plugin->remote, plugin);
}
