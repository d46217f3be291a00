// The nine command handlers and the request pattern they share.
#include <dlfcn.h>

#include "bridge/HelperRequest.h"
#include "bridge/VPNPlugin.h"
#include "helperlink/HelperConnection.h"
#include "helperlink/HelperConstants.h"
#include "helperlink/HelperUpdate.h"
#include "platform/dispatch/Queue.h"

using platform::uiengine::MethodResult;

namespace {
// A reply block that answers the call null when the helper acknowledges.
TRVHelperProtocol::EmptyReply answerNullOnReply(const std::shared_ptr<HelperRequest>& request) {
  return [request] { request->answerNull(); };
}
}  // namespace

std::shared_ptr<TRVHelperProtocol> VPNPlugin::obtainRemote(MethodResult& result) {
  DCHECK_ON_MAIN_QUEUE();
  if (remote) return remote;
  try {
    remote = connectHelper(shared_from_this());
    return remote;
  } catch (const XPCError& error) {
    result.error("xpc_connection_error", error.errorDescription());
    return nullptr;
  }
}

template <typename Send>
void VPNPlugin::sendRequest(TRVHelperProtocol& proxy, MethodResult result, Send send) {
  auto request = HelperRequest::create(std::move(result));
  send(proxy, request);
  auto& queue = platform::dispatch::mainQueue();
  queue.asyncAfter(queue.now() + kHelperReplyTimeout, [request] { request->answerNull(); });
}

void VPNPlugin::handleAccess(MethodResult result) {
  DCHECK_ON_MAIN_QUEUE();
  auto proxy = obtainRemote(result);
  if (!proxy) return;
  if (!hasUpdate.has_value()) {
    hasUpdate = false;
    checkHelperUpdate(remote, xpcService, shared_from_this());
  }
  sendRequest(*proxy, std::move(result), [this](TRVHelperProtocol& helper, const std::shared_ptr<HelperRequest>& request) {
    helper.access(dylib, [request](bool success, OptionalString code, OptionalString name) {
      request->answerOnce([&](MethodResult& answer) {
        if (success) {
          answer.success();
          return;
        }
        // A dynamic-linking error pending in this process (on this thread) says more than the
        // helper's name of what it could not find.
        const char* linkError = dlerror();
        answer.error(code.value_or(""), linkError != nullptr ? std::string(linkError)
                                                             : "Failed to lookup '" + name.value_or("") + "'");
      });
    });
  });
}

void VPNPlugin::handleInit(MethodResult result) {
  DCHECK_ON_MAIN_QUEUE();
  auto proxy = obtainRemote(result);
  if (!proxy) return;
  sendRequest(*proxy, std::move(result), [this](TRVHelperProtocol& helper, const std::shared_ptr<HelperRequest>& request) {
    helper.tunnelInit(dylib, deviceApp.value_or(""), deviceName.value_or(""), deviceBrand.value_or(""),
                      deviceModel.value_or(""), deviceOsVersion.value_or(""), answerNullOnReply(request));
  });
}

void VPNPlugin::handleGetTunnelVersion(MethodResult result) {
  DCHECK_ON_MAIN_QUEUE();
  auto proxy = obtainRemote(result);
  if (!proxy) return;
  sendRequest(*proxy, std::move(result), [this](TRVHelperProtocol& helper, const std::shared_ptr<HelperRequest>& request) {
    helper.getTunnelVersion(dylib, [request](OptionalString version) {
      request->answerOnce([&](MethodResult& answer) {
        if (version) {
          answer.success(*version);
        } else {
          answer.success();
        }
      });
    });
  });
}

void VPNPlugin::handleOn(MethodResult result) {
  DCHECK_ON_MAIN_QUEUE();
  auto proxy = obtainRemote(result);
  if (!proxy) return;
  sendRequest(*proxy, std::move(result), [this](TRVHelperProtocol& helper, const std::shared_ptr<HelperRequest>& request) {
    helper.iosOn(dylib, tlsMode.value_or("0"), answerNullOnReply(request));
  });
}

void VPNPlugin::handleOff(MethodResult result) {
  DCHECK_ON_MAIN_QUEUE();
  auto proxy = obtainRemote(result);
  if (!proxy) return;
  sendRequest(*proxy, std::move(result), [this](TRVHelperProtocol& helper, const std::shared_ptr<HelperRequest>& request) {
    helper.iosOff(dylib, answerNullOnReply(request));
  });
}

void VPNPlugin::handleSetHive(MethodResult result) {
  DCHECK_ON_MAIN_QUEUE();
  if (!ip || !port || !hive) {
    result.success();
    return;
  }
  auto proxy = obtainRemote(result);
  if (!proxy) return;
  sendRequest(*proxy, std::move(result), [this](TRVHelperProtocol& helper, const std::shared_ptr<HelperRequest>& request) {
    helper.setHive(dylib, *ip, *port, *hive, dnsProtocol.value_or("tls"), ipv6Enable.value_or("off"),
                   answerNullOnReply(request));
  });
}

void VPNPlugin::handleSetToken(MethodResult result) {
  DCHECK_ON_MAIN_QUEUE();
  if (!app || !uid || !token || !device || !version) {
    result.success();
    return;
  }
  auto proxy = obtainRemote(result);
  if (!proxy) return;
  sendRequest(*proxy, std::move(result), [this](TRVHelperProtocol& helper, const std::shared_ptr<HelperRequest>& request) {
    helper.setToken(dylib, *app, *uid, *token, *device, *version, answerNullOnReply(request));
  });
}

void VPNPlugin::handleSetForceRouting(MethodResult result) {
  DCHECK_ON_MAIN_QUEUE();
  if (!state) {
    result.success();
    return;
  }
  auto proxy = obtainRemote(result);
  if (!proxy) return;
  sendRequest(*proxy, std::move(result), [this](TRVHelperProtocol& helper, const std::shared_ptr<HelperRequest>& request) {
    helper.setForce(dylib, *state, answerNullOnReply(request));
  });
}

void VPNPlugin::handleSetRules(MethodResult result) {
  DCHECK_ON_MAIN_QUEUE();
  if (!rules) {
    result.success();
    return;
  }
  auto proxy = obtainRemote(result);
  if (!proxy) return;
  sendRequest(*proxy, std::move(result), [this](TRVHelperProtocol& helper, const std::shared_ptr<HelperRequest>& request) {
    helper.setRule(dylib, *rules, answerNullOnReply(request));
  });
}
