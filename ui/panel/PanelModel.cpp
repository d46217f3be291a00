/*
 * Turns the panel's Connect, Disconnect and form sends into encoded calls to the host, logs each
 * call and its answer, and builds the status line from the latest tunnel reading and the latest
 * Connect or Disconnect answer. send numbers each call in the shared clock, registers a reply
 * callback that holds only a weak pointer through self_, and posts a task that marks the call as
 * taken. questionOpened and questionClosed, called from another thread, add the question's open
 * time to every call still waiting, and answered reads that total back. Only the answer to the
 * newest status-setting call changes the status.
 */
#include "ui/panel/PanelModel.h"

#include <algorithm>

#include "ui/channel/Answers.h"

namespace panel {
namespace ui = platform::uiengine;
using platform::dispatch::Duration;

const std::vector<PanelForm>& panelForms() {
  static const std::vector<PanelForm> forms{
      {"Server settings", {vpnchannel::findMethod("set_hive")}},
      {"Account", {vpnchannel::findMethod("set_token")}},
      {"Rules", {vpnchannel::findMethod("set_rules"), vpnchannel::findMethod("set_force_routing")}},
  };
  return forms;
}

const vpnchannel::MethodInfo& connectMethod() { return *vpnchannel::findMethod("on"); }

std::string fieldLabel(const vpnchannel::MethodInfo& method, const std::string& key) {
  // Example: a key listed in method.required gets "*" appended, so "x" becomes "x*".
  bool required = std::find(method.required.begin(), method.required.end(), key) != method.required.end();
  return key + (required ? "*" : "");
}

bool fieldIsMasked(const std::string& key) { return vpnchannel::isSecretKey(key); }

PanelModel::PanelModel(ui::UILayerHost& host, PanelView& view, Now now, platform::network::TunnelStateSource& tunnel,
                       vpnchannel::WallClock wallClock)
    : host_(host), view_(view), now_(std::move(now)), tunnel_(tunnel), wallClock_(std::move(wallClock)),
      reading_(tunnel_.read()) {
  status_ = vpnchannel::describeTunnel(reading_, wallClock_);
  view_.showStatus(status_);
}

PanelModel::~PanelModel() = default;

void PanelModel::connect(const std::string& tlsMode) {
  vpnchannel::Call call{connectMethod().name, false, {}};
  if (!tlsMode.empty()) {
    call.hasArguments = true;
    // The TLS mode is sent under the connect method's first key, so this relies on that method
    // having at least one key.
    call.arguments.emplace_back(connectMethod().keys.front(), ui::Value(tlsMode));
  }
  // A fresh command with no answer makes showStatus print "Connecting..." and drops any earlier
  // answer from the status.
  command_ = Command{true, std::nullopt};
  showStatus();
  send(call, true);
}

void PanelModel::disconnect() {
  command_ = Command{false, std::nullopt};
  showStatus();
  send({"off", false, {}}, true);
}

void PanelModel::submit(const std::string& method, const std::vector<std::pair<std::string, std::string>>& fields) {
  vpnchannel::Call call{method, false, {}};
  for (const auto& [key, text] : fields) {
    if (!text.empty()) call.arguments.emplace_back(key, ui::Value(text));
  }
  // When every field is empty, the method goes out with no arguments at all.
  call.hasArguments = !call.arguments.empty();
  send(call, false);
}

void PanelModel::send(const vpnchannel::Call& call, bool setsStatus) {
  uint64_t id = 0;
  {
    // The id and its zeroed waiting time are made under the lock because the question thread reads
    // nextCall and asking.
    std::lock_guard lock(clock_->mutex);
    id = clock_->nextCall++;
    clock_->asking[id] = Duration::zero();
  }
  // Overwriting this means a late answer to an older Connect or Disconnect is only logged.
  if (setsStatus) statusCall_ = id;
  view_.addLogEntry("> " + vpnchannel::describeCall(call));
  // The time is taken before sending, so "took" covers the whole round trip.
  const auto sent = now_();
  host_.sendToHost(vpnchannel::kVPNChannel, vpnchannel::encodeCall(call),
                   [self = std::weak_ptr<PanelModel*>(self_), id, method = call.method, sent,
                    hints = vpnchannel::callHints(call), setsStatus](const std::optional<ui::Bytes>& reply) {
                     auto model = self.lock();
                     if (!model) return;
                     (*model)->answered(id, method, (*model)->now_() - sent, reply, hints, setsStatus);
                   });
  // Runs on the main queue once the call's handler has run (the host takes the UI layer's
  // messages in order): from then on a question is not this call's to wait for.
  host_.postToHost([clock = clock_, id] {
    std::lock_guard lock(clock->mutex);
    clock->takenBefore = std::max(clock->takenBefore, id + 1);
  });
}

void PanelModel::answered(uint64_t id, const std::string& method, Duration took, const std::optional<ui::Bytes>& reply,
                          const std::vector<std::string>& hints, bool setsStatus) {
  Duration asking{};
  {
    std::lock_guard lock(clock_->mutex);
    // The entry is absent when no question overlapped in a way that touched it; the asking time
    // then stays zero.
    if (auto found = clock_->asking.find(id); found != clock_->asking.end()) {
      asking = found->second;
      clock_->asking.erase(found);
    }
  }
  auto shown = vpnchannel::describeCallAnswer(method, reply, took, asking, hints);
  view_.addLogEntry(shown.text);
  // Every answer is logged, but only the latest status call's answer updates the command.
  if (!setsStatus || statusCall_ != id || !command_) return;
  command_->answer = std::move(shown);
  // The tunnel is read again so the answer is checked against the current state, not an older one.
  refreshTunnel();
}

void PanelModel::refreshTunnel() {
  reading_ = tunnel_.read();
  showStatus();
}

void PanelModel::showStatus() {
  std::string status = vpnchannel::describeTunnel(reading_, wallClock_);
  if (command_ && !command_->answer) {
    status = command_->connecting ? "Connecting..." : "Disconnecting...";
  } else if (command_) {
    const auto& answer = *command_->answer;
    const bool known = std::holds_alternative<platform::network::TunnelState>(reading_);
    const bool up = vpnchannel::tunnelUp(reading_);
    // An answer that the tunnel's state bears out says nothing more; any other is shown, and
    // a success that the state belies says so.
    const bool agrees = known && answer.succeeded && command_->connecting == up;
    if (!agrees) {
      status += " \u2014 " + answer.headline;
      if (known && answer.succeeded) status += command_->connecting ? ", but no tunnel is up" : ", but the tunnel is still up";
    }
  }
  // An unchanged line is not sent to the view again, so the timer's refreshes cost nothing when
  // nothing changed.
  if (status == status_) return;
  status_ = std::move(status);
  view_.showStatus(status_);
}

void PanelModel::receive(const std::string& channel, const ui::Bytes& message, ui::BinaryReply reply) {
  if (channel == vpnchannel::kDeepLinkChannel) {
    if (auto link = vpnchannel::describeDeepLink(message)) {
      view_.showDeepLink(*link);
      view_.addLogEntry(*link);
    }
  }
  if (reply) reply(std::nullopt);
}

void PanelModel::questionOpened() {
  const auto opened = now_();
  std::lock_guard lock(clock_->mutex);
  clock_->openedAt = opened;
  clock_->waiting.clear();
  // Example: with takenBefore 3 and nextCall 5, calls 3 and 4 wait on this question.
  for (uint64_t id = clock_->takenBefore; id < clock_->nextCall; ++id) clock_->waiting.push_back(id);
}

void PanelModel::questionClosed() {
  const auto closed = now_();
  std::lock_guard lock(clock_->mutex);
  // A close with no open question recorded changes nothing.
  if (!clock_->openedAt) return;
  const Duration open = closed - *clock_->openedAt;
  for (uint64_t id : clock_->waiting) {
    // Calls already answered were erased from asking, so they get no added time.
    if (auto found = clock_->asking.find(id); found != clock_->asking.end()) found->second += open;
  }
  clock_->openedAt.reset();
  clock_->waiting.clear();
}

}  // namespace panel
