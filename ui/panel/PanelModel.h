// What the VPN panel does, without a toolkit: it turns a person's clicks and forms into calls on
// the VPN channel (encoded exactly as the console encodes the same line), and the host's answers
// and links into the status line and the log that its view shows. The GTK view (PanelUILayer)
// only draws what this decides.
//
// The status line tells the tunnel's state as the kernel shows it (vpnchannel::describeTunnel),
// read again after each Connect or Disconnect answer and whenever the view asks (its timer): it
// says "Connected" only while the tunnel is up, whatever the helper answered. The latest
// Connect or Disconnect answer follows the state when it does not simply agree with it:
//
//   Connecting...                                         until Connect is answered
//   Connected to 198.18.0.1:443 since 10:42 — veltrano0 198.19.0.2/24, 1.2 MB in, 300.0 kB out
//   Not connected — [on] null (12 ms), but no tunnel is up
//   Not connected — [on] error E_CORE_PATH: /x/core.dylib (3 ms)
//   Connected to ... — [off] null (2 ms), but the tunnel is still up
//
// Threads: the model lives on the engine's UI thread, and so do the view's calls. Only the
// administrator question's two notes (questionOpened, questionClosed) come from another thread,
// the one that asks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/network/TunnelState.h"
#include "platform/uiengine/Engine.h"
#include "ui/channel/Answers.h"
#include "ui/channel/TunnelStatus.h"
#include "ui/channel/VPNMethods.h"

namespace panel {

// What the model asks of its view. UI thread.
class PanelView {
 public:
  virtual ~PanelView() = default;
  virtual void showStatus(const std::string& status) = 0;
  // Adds an entry to the log: a call as sent ("> on tlsMode=1"), an answer with its hints, a
  // deep link. Entries come in the order the model makes them.
  virtual void addLogEntry(const std::string& text) = 0;
  // The last universal link the host handed on, as "deep link: "URL"".
  virtual void showDeepLink(const std::string& text) = 0;
};

// A form of the panel: its title and the methods whose keys it asks for (each with a button of
// its own), taken from the channel's method table.
struct PanelForm {
  std::string title;
  std::vector<const vpnchannel::MethodInfo*> methods;
};
const std::vector<PanelForm>& panelForms();
// The method that Connect calls and whose keys its row asks for (the TLS mode).
const vpnchannel::MethodInfo& connectMethod();
// A field's label: its key, starred when the method needs it.
std::string fieldLabel(const vpnchannel::MethodInfo& method, const std::string& key);
// Whether a field hides what is typed in it (a secret's: the account token).
bool fieldIsMasked(const std::string& key);

class PanelModel {
 public:
  using Now = std::function<platform::dispatch::TimePoint()>;
  // `host` and `tunnel` outlive the model; `now` is the clock the answers' times are read on,
  // `wallClock` the one the tunnel's start time is told on. Reads the tunnel's state at once.
  PanelModel(platform::uiengine::UILayerHost& host, PanelView& view, Now now,
             platform::network::TunnelStateSource& tunnel, vpnchannel::WallClock wallClock);
  ~PanelModel();
  PanelModel(const PanelModel&) = delete;
  PanelModel& operator=(const PanelModel&) = delete;

  // Connect: "on" with the TLS mode, or without arguments when the field is empty.
  void connect(const std::string& tlsMode);
  // Disconnect: "off", without arguments.
  void disconnect();
  // A form's method with the fields as typed, in the method's order: an empty field is left out,
  // and a form left empty sends no arguments at all.
  void submit(const std::string& method, const std::vector<std::pair<std::string, std::string>>& fields);
  // A message of the host: a deep link is shown; every message is answered with nothing.
  void receive(const std::string& channel, const platform::uiengine::Bytes& message,
               platform::uiengine::BinaryReply reply);

  // The administrator question was put, or answered (the thread that asks). The calls whose
  // handlers had not run when it was put waited for it: its time does not count towards their
  // 5 s.
  void questionOpened();
  void questionClosed();

  // Reads the tunnel's state again and shows it if the status line changes (the view's timer).
  void refreshTunnel();

  [[nodiscard]] const std::string& status() const { return status_; }

  // The status line before the model has read the tunnel's state.
  static constexpr const char* kInitialStatus = "Not connected";

 private:
  // What the question's thread and the UI thread share: which calls the host has taken and how
  // long each waited for an administrator question. Shared with main-queue tasks that may
  // outlive the model.
  struct QuestionClock {
    std::mutex mutex;  // guards everything below
    uint64_t nextCall = 0;
    uint64_t takenBefore = 0;  // the calls below this id have been taken by their handlers
    std::optional<platform::dispatch::TimePoint> openedAt;
    std::vector<uint64_t> waiting;  // the calls not yet taken when the open question was put
    std::map<uint64_t, platform::dispatch::Duration> asking;  // by call id, while it is pending
  };

  // The latest Connect or Disconnect, and its answer once it came.
  struct Command {
    bool connecting = false;
    std::optional<vpnchannel::ShownAnswer> answer;
  };

  void send(const vpnchannel::Call& call, bool setsStatus);
  // Shows the status line made of the last reading and the latest command.
  void showStatus();
  void answered(uint64_t id, const std::string& method, platform::dispatch::Duration took,
                const std::optional<platform::uiengine::Bytes>& reply, const std::vector<std::string>& hints,
                bool setsStatus);

  platform::uiengine::UILayerHost& host_;
  PanelView& view_;
  Now now_;
  platform::network::TunnelStateSource& tunnel_;
  vpnchannel::WallClock wallClock_;
  platform::network::TunnelReading reading_;
  std::string status_ = kInitialStatus;
  std::optional<uint64_t> statusCall_;  // the latest Connect or Disconnect: only its answer sets the status
  std::optional<Command> command_;
  std::shared_ptr<QuestionClock> clock_ = std::make_shared<QuestionClock>();
  // Answers that come after the model is gone are dropped.
  std::shared_ptr<PanelModel*> self_ = std::make_shared<PanelModel*>(this);
};

}  // namespace panel
