// The nine command handlers and the request pattern they share.
#include <dlfcn.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "bridge/HelperRequest.h"
#include "bridge/SettingsReplay.h"
#include "bridge/VPNPlugin.h"
#include "helperlink/HelperConnection.h"
#include "helperlink/HelperConstants.h"
#include "helperlink/HelperUpdate.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/StandardOutput.h"

using platform::foundation::FileManager;
using platform::uiengine::MethodResult;

namespace {
// The code of every error for a helper not reached, whether connecting failed or something else
// threw on the way.
constexpr const char* kConnectionErrorCode = "xpc_connection_error";

using RequestPtr = std::shared_ptr<HelperRequest>;

// Answers the call with a failure that is not the helper link's own (a thread that could not
// start, memory that ran out): said once on the standard output, and to the UI layer as a
// connection error, since the helper was not reached.
void answerUnexpectedFailure(HelperRequest& request, const std::exception& failure) {
  platform::foundation::printLine(failure.what());
  request.answerOnce([&](MethodResult& answer) { answer.error(kConnectionErrorCode, std::string(failure.what())); });
}
}  // namespace

// Reuses the cached remote, or else connects and caches it. On failure it answers the result with
// a connection error and returns null, so the caller sends nothing. remote stays null, so the next
// call tries again.
std::shared_ptr<TRVHelperProtocol> VPNPlugin::obtainRemote(MethodResult& result) {
  DCHECK_ON_MAIN_QUEUE();
  if (remote) return remote;
  try {
    remote = connectHelper(shared_from_this());
    return remote;
  } catch (const XPCError& error) {
    result.error(kConnectionErrorCode, error.errorDescription());
  } catch (const std::exception& failure) {
    platform::foundation::printLine(failure.what());
    result.error(kConnectionErrorCode, std::string(failure.what()));
  }
  return nullptr;
}

// Answers success with no value, and sends nothing, when any required field is empty. Otherwise it
// wraps the result in a request and sends it. Only after a send that did not throw are the proxy
// and send kept, for sendLostCallsAgain to resend, and the time-out armed. A throwing send is
// answered with a connection error and is never timed.
template <typename Send>
void VPNPlugin::callHelper(MethodResult&& result, std::span<const RecordField> required, Send send) {
  DCHECK_ON_MAIN_QUEUE();
  for (RecordField field : required) {
    if (!(this->*field)) {
      result.success();
      return;
    }
  }
  // A connection made because the last one was invalidated reaches a helper that has none of
  // the settings: it is resumed after this call's own message.
  const bool replacesLostConnection = !remote && connectionLost;
  auto proxy = obtainRemote(result);
  if (!proxy) return;

  auto request = HelperRequest::create(std::move(result));
  try {
    send(*proxy, request);
    request->sentThrough = proxy;
    request->send = std::move(send);
    timeOuts_.arm(request, kHelperReplyTimeout);
  } catch (const std::exception& failure) {
    answerUnexpectedFailure(*request, failure);
    return;
  }

  // The flag is cleared before resuming, so a resume that throws is only printed, and later calls
  // do not resume again.
  if (replacesLostConnection) {
    connectionLost = false;
    try {
      resumeHelper(proxy, shared_from_this());
    } catch (const std::exception& failure) {
      platform::foundation::printLine(failure.what());
    }
  }
}

void VPNPlugin::sendCommand(MethodResult result, const TunnelMessage& message) {
  // The message's own completion answers the call null. On a resend the stored lambda calls
  // message.send again.
  callHelper(std::move(result), message.required, [this, &message](TRVHelperProtocol& helper, const RequestPtr& request) {
    message.send(helper, *this, [request] { request->answerNull(); });
  });
}

void VPNPlugin::handleAccess(MethodResult result) {
  callHelper(std::move(result), {}, [this](TRVHelperProtocol& helper, const RequestPtr& request) {
    // The check's own message goes out before this call's.
    if (!hasUpdate.has_value()) {
      // Set before the check, so only the first access while hasUpdate is empty starts one.
      hasUpdate = false;
      checkHelperUpdate(remote, xpcService, shared_from_this());
    }
    // Either code or name may be absent; each falls back to an empty string.
    helper.access(dylib, [request](bool success, OptionalString code, OptionalString name) {
      request->answerOnce([&](MethodResult& answer) {
        if (success) {
          answer.success();
          return;
        }
        // A dynamic-linking error pending in this process (on this thread) says more than the
        // helper's name of what it could not find.
        const char* linkError = dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps its state per thread
        answer.error(code.value_or(""), linkError != nullptr ? std::string(linkError)
                                                             : "Failed to lookup '" + name.value_or("") + "'");
      });
    });
  });
}

void VPNPlugin::handleGetTunnelVersion(MethodResult result) {
  callHelper(std::move(result), {}, [this](TRVHelperProtocol& helper, const RequestPtr& request) {
    // A missing version is answered as success with no value.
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

void VPNPlugin::handleInit(MethodResult result) { sendCommand(std::move(result), TunnelMessage::tunnelInit); }
void VPNPlugin::handleOn(MethodResult result) { sendCommand(std::move(result), TunnelMessage::iosOn); }
void VPNPlugin::handleOff(MethodResult result) { sendCommand(std::move(result), TunnelMessage::iosOff); }
void VPNPlugin::handleSetHive(MethodResult result) { sendCommand(std::move(result), TunnelMessage::setHive); }
void VPNPlugin::handleSetToken(MethodResult result) { sendCommand(std::move(result), TunnelMessage::setToken); }
void VPNPlugin::handleSetForceRouting(MethodResult result) {
  sendCommand(std::move(result), TunnelMessage::setForceRouting);
}
void VPNPlugin::handleSetRules(MethodResult result) { sendCommand(std::move(result), TunnelMessage::setRule); }

// Does nothing while a file exists at kHelperInstallPath. Otherwise it resends the unanswered
// calls that went through `lost`. If connecting fails, every collected call gets that error. Each
// resent call gets its own time-out, and the helper is resumed afterwards if the connection was
// marked lost.
void VPNPlugin::sendLostCallsAgain(const std::shared_ptr<TRVHelperProtocol>& lost) {
  DCHECK_ON_MAIN_QUEUE();
  if (FileManager::defaultManager().fileExistsAtPath(kHelperInstallPath)) return;
  std::vector<RequestPtr> calls;
  for (auto& request : timeOuts_.unanswered()) {
    const auto& through = request->sentThrough;
    // Owner equivalence: when neither is owner_before the other, both share one control block.
    const bool sentThroughLost = !through.owner_before(lost) && !lost.owner_before(through);
    // A call with no stored send never went out, and a call already resent is not resent a second
    // time.
    if (sentThroughLost && !request->sentAgain && request->send) calls.push_back(std::move(request));
  }
  if (calls.empty()) return;
  // As a new call would: installed first (the administrator is asked), then connected.
  std::optional<std::string> failure;
  if (!remote) {
    try {
      remote = connectHelper(shared_from_this());
    } catch (const XPCError& error) {
      failure = error.errorDescription();
    } catch (const std::exception& error) {
      platform::foundation::printLine(error.what());
      failure = error.what();
    }
  }
  for (auto& request : calls) {
    // Marked before trying, so a failed resend also uses up the call's one resend.
    request->sentAgain = true;
    if (failure) {
      request->answerOnce([&](MethodResult& answer) { answer.error(kConnectionErrorCode, *failure); });
      continue;
    }
    try {
      request->send(*remote, request);
      request->sentThrough = remote;
      // The call's entry stays in the shared deque, flagged, so the shared timer skips it and its
      // own timer answers it.
      HelperRequestTimeOuts::rearm(request, kHelperReplyTimeout);
    } catch (const std::exception& error) {
      answerUnexpectedFailure(*request, error);
    }
  }
  if (remote && connectionLost) {
    connectionLost = false;
    try {
      resumeHelper(remote, shared_from_this());
    } catch (const std::exception& error) {
      platform::foundation::printLine(error.what());
    }
  }
}

// One timer serves the whole deque. It is set only when none is pending, for the front request's
// deadline, and answerDue works from the front. Every caller shown waits kHelperReplyTimeout, so
// each later arm has a later deadline.
void HelperRequestTimeOuts::arm(std::shared_ptr<HelperRequest> request, platform::dispatch::Duration wait) {
  DCHECK_ON_MAIN_QUEUE();
  request->deadline = platform::dispatch::mainQueue().now() + wait;
  pending_->requests.push_back(std::move(request));
  if (!pending_->timerSet) setTimer(pending_);
}

void HelperRequestTimeOuts::setTimer(const std::shared_ptr<Pending>& pending) {
  auto& requests = pending->requests;
  while (!requests.empty() && requests.front()->timeOutMoved) requests.pop_front();  // timed on their own
  if (requests.empty()) return;
  pending->timerSet = true;
  // The task's copy of pending keeps the deque alive until the task runs.
  platform::dispatch::mainQueue().asyncAfter(pending->requests.front()->deadline,
                                             [pending] { answerDue(pending); });
}

// Answers null every request due by now, in deque order, dropping flagged ones met on the way,
// then sets the timer for the next. With deadlines 5, 5 and 7 and now at 5, two are answered and
// the timer is set for 7.
void HelperRequestTimeOuts::answerDue(const std::shared_ptr<Pending>& pending) {
  DCHECK_ON_MAIN_QUEUE();
  pending->timerSet = false;
  const auto now = platform::dispatch::mainQueue().now();
  auto& requests = pending->requests;
  while (!requests.empty() && (requests.front()->timeOutMoved || requests.front()->deadline <= now)) {
    auto request = std::move(requests.front());
    requests.pop_front();
    if (!request->timeOutMoved) request->answerNull();  // nothing when its reply came first
  }
  if (!requests.empty()) setTimer(pending);
}

// Times one request on its own. Its flagged entry in the shared deque is dropped once it reaches
// the front, and the task keeps the request alive until its deadline.
void HelperRequestTimeOuts::rearm(const std::shared_ptr<HelperRequest>& request, platform::dispatch::Duration wait) {
  DCHECK_ON_MAIN_QUEUE();
  auto& queue = platform::dispatch::mainQueue();
  request->timeOutMoved = true;
  request->deadline = queue.now() + wait;
  queue.asyncAfter(request->deadline, [request] { request->answerNull(); });
}

// A copy of the deque's requests not yet answered, including flagged ones that still sit in it.
std::vector<std::shared_ptr<HelperRequest>> HelperRequestTimeOuts::unanswered() const {
  DCHECK_ON_MAIN_QUEUE();
  std::vector<std::shared_ptr<HelperRequest>> calls;
  for (const auto& request : pending_->requests) {
    if (!request->answered.load()) calls.push_back(request);
  }
  return calls;
}
