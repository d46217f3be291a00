// The VPN panel's model on virtual time: what a click or a form sends (the same bytes as the
// console's line), what the status line and the log show of the answers, time-outs and hints,
// the tunnel's state as the kernel shows it (a fake source here), the administrator question's
// time, the token kept out of sight, and deep links.
#include "ui/panel/PanelModel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <deque>

#include "platform/dispatch/VirtualQueue.h"
#include "ui/channel/VPNMethods.h"
#include "ui/console/ConsoleSyntax.h"

namespace {
namespace dispatch = platform::dispatch;
namespace ui = platform::uiengine;
using namespace std::chrono_literals;

// The host's end of the engine: records what the layer sends; tasks for the main queue go to the
// virtual queue.
class FakeHost final : public ui::UILayerHost {
 public:
  explicit FakeHost(dispatch::VirtualQueue& queue) : queue_(queue) {}
  struct Sent {
    std::string channel;
    ui::Bytes message;
    ui::BinaryReply reply;
  };
  void sendToHost(const std::string& channel, ui::Bytes message, ui::BinaryReply reply) override {
    sent.push_back({channel, std::move(message), std::move(reply)});
  }
  void postToHost(dispatch::Task task) override { queue_.async(std::move(task)); }
  void postToLayer(dispatch::Task task) override { task(); }
  [[nodiscard]] platform::appkit::NativeView nativeView() const override { return nullptr; }
  void postToView(dispatch::Task task) override { queue_.async(std::move(task)); }

  // Answers the call sent `index`-th with `answer` (nothing: no handler on the channel).
  void answer(size_t index, std::optional<ui::MethodAnswer> answer) {
    auto reply = std::move(sent.at(index).reply);
    reply(answer ? std::optional<ui::Bytes>(ui::StandardMethodCodec::encodeAnswer(*answer)) : std::nullopt);
  }

  std::deque<Sent> sent;

 private:
  dispatch::VirtualQueue& queue_;
};

class RecordingView final : public panel::PanelView {
 public:
  void showStatus(const std::string& text) override {
    status = text;
    ++statusShown;
    everything += text + "\n";
  }
  void addLogEntry(const std::string& text) override {
    log.push_back(text);
    everything += text + "\n";
  }
  void showDeepLink(const std::string& text) override {
    deepLink = text;
    everything += text + "\n";
  }
  std::string status;
  int statusShown = 0;
  std::vector<std::string> log;
  std::string deepLink;
  std::string everything;  // all it was ever asked to show
};

// The kernel's word on the tunnel, as the test sets it; no tunnel device at first.
class FakeTunnel final : public platform::network::TunnelStateSource {
 public:
  platform::network::TunnelReading read() override {
    ++reads;
    return reading;
  }
  platform::network::TunnelReading reading = platform::network::TunnelState{};
  int reads = 0;
};

// 2025-03-14 10:42:30 UTC; the panel tells times in UTC here.
constexpr int64_t kTunnelStart = 1741948950;
vpnchannel::WallClock utcClock() {
  return {[] { return kTunnelStart + 60; },
          [](int64_t at) {
            std::tm told{};
            const auto seconds = static_cast<std::time_t>(at);
            gmtime_r(&seconds, &told);
            return told;
          }};
}

// The tunnel up, as the real core leaves it.
platform::network::TunnelState tunnelUp(uint64_t bytesIn = 1234567) {
  platform::network::TunnelState state;
  state.exists = state.administrativelyUp = state.running = true;
  state.addresses = {{AF_INET, "198.19.0.2", 24}};
  state.bytesIn = bytesIn;
  state.bytesOut = 300000;
  state.alias = {"198.18.0.1:443", kTunnelStart};
  return state;
}
constexpr const char* kConnectedWords =
    "Connected to 198.18.0.1:443 since 10:42 \u2014 veltrano0 198.19.0.2/24, 1.2 MB in, 300.0 kB out";

class PanelModelTest : public testing::Test {
 protected:
  dispatch::VirtualQueue queue;
  dispatch::ScopedMainQueue scope{queue};
  FakeHost host{queue};
  RecordingView view;
  FakeTunnel tunnel;
  panel::PanelModel model{host, view, [this] { return queue.now(); }, tunnel, utcClock()};
};

ui::Bytes consoleBytes(const std::string& line) {
  auto parsed = console::parseLine(line);
  return vpnchannel::encodeCall(std::get<console::CallLine>(parsed));
}

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST_F(PanelModelTest, ClicksAndFormsSendWhatTheConsoleSendsForTheSameLine) {
  struct Case {
    std::function<void(panel::PanelModel&)> action;
    const char* consoleLine;
    const char* logged;  // the log's entry for the call
  };
  const Case cases[] = {
      {[](auto& m) { m.connect("2"); }, "on tlsMode=2", "> on tlsMode=2"},
      {[](auto& m) { m.connect(""); }, "on", "> on"},
      {[](auto& m) { m.disconnect(); }, "off", "> off"},
      {[](auto& m) { m.submit("set_hive", Fields{{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "eu 1"},
                                                 {"dnsProtocol", ""}, {"ipv6Enable", ""}}); },
       "set_hive ip=10.0.0.1 port=443 hive=\"eu 1\"", "> set_hive ip=10.0.0.1 port=443 hive=\"eu 1\""},
      {[](auto& m) { m.submit("set_rules", Fields{{"rules", "null"}}); }, "set_rules rules=\"null\"",
       "> set_rules rules=\"null\""},
      {[](auto& m) { m.submit("set_force_routing", Fields{{"state", ""}}); }, "set_force_routing",
       "> set_force_routing"},
      {[](auto& m) {
         m.submit("set_token", Fields{{"app", "a"}, {"uid", "u"}, {"token", "s3 \"cr\"et"}, {"device", "d"},
                                      {"version", "1"}});
       },
       "set_token app=a uid=u token=\"s3 \\\"cr\\\"et\" device=d version=1",
       "> set_token app=a uid=u token=******** device=d version=1"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].consoleLine);
    cases[i].action(model);
    ASSERT_EQ(host.sent.size(), i + 1);
    EXPECT_EQ(host.sent[i].channel, "com.tovrelix.app/vpn");
    EXPECT_EQ(host.sent[i].message, consoleBytes(cases[i].consoleLine));
    EXPECT_EQ(view.log.back(), cases[i].logged);
  }
}

TEST_F(PanelModelTest, AnswersShowAsTheConsoleShowsThemAndTheStatusFollowsConnectAndDisconnect) {
  struct Case {
    const char* name;
    std::function<void(panel::PanelModel&)> action;
    std::chrono::milliseconds after;
    std::optional<ui::MethodAnswer> answer;
    const char* logged;
    const char* status;
  };
  const Case cases[] = {
      // No tunnel device in these cases (the sample core's null answer brings none up).
      {"answered, no tunnel", [](auto& m) { m.connect("1"); }, 12ms, ui::SuccessAnswer{}, "[on] null (12 ms)",
       "Not connected \u2014 [on] null (12 ms), but no tunnel is up"},
      {"a helper silent for 5 s", [](auto& m) { m.connect("1"); }, 5000ms, ui::SuccessAnswer{},
       "[on] null, no reply within 5 s (5000 ms)", "Not connected \u2014 [on] null, no reply within 5 s (5000 ms)"},
      {"just before the time-out", [](auto& m) { m.disconnect(); }, 4999ms, ui::SuccessAnswer{}, "[off] null (4999 ms)",
       "Not connected"},
      {"refused", [](auto& m) { m.connect("0"); }, 3ms, ui::ErrorAnswer{"E_CORE_PATH", "/x/core.dylib", std::nullopt},
       "[on] error E_CORE_PATH: /x/core.dylib (3 ms)\n  hint: the helper refused the call (E_CORE_PATH); its reason "
       "is in the machine's bus log",
       "Not connected \u2014 [on] error E_CORE_PATH: /x/core.dylib (3 ms)"},
      {"no handler", [](auto& m) { m.disconnect(); }, 0ms, std::nullopt, "[off] no handler on the channel (0 ms)",
       "Not connected \u2014 [off] no handler on the channel (0 ms)"},
      {"not implemented", [](auto& m) { m.connect("1"); }, 1ms, ui::NotImplementedAnswer{},
       "[on] not implemented (1 ms)", "Not connected \u2014 [on] not implemented (1 ms)"},
      {"skipped by the host", [](auto& m) { m.submit("set_hive", Fields{{"ip", "10.0.0.1"}}); }, 1ms,
       ui::SuccessAnswer{}, "[set_hive] null (1 ms)\n  hint: set_hive was skipped by the host: it needs port, hive as text",
       panel::PanelModel::kInitialStatus},
      {"a version the core could not give", [](auto& m) { m.submit("get_tunnel_version", {}); }, 2ms,
       ui::SuccessAnswer{},
       "[get_tunnel_version] null (2 ms)\n  hint: the helper gave no version: it could not use the core library; "
       "see the machine's bus log",
       panel::PanelModel::kInitialStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch::VirtualQueue queue;
    dispatch::ScopedMainQueue scope(queue);
    FakeHost host(queue);
    RecordingView view;
    FakeTunnel tunnel;
    panel::PanelModel model(host, view, [&] { return queue.now(); }, tunnel, utcClock());
    c.action(model);
    queue.advanceBy(c.after);
    host.answer(0, c.answer);
    EXPECT_EQ(view.log.back(), c.logged);
    EXPECT_EQ(view.status, c.status);
  }
}

TEST_F(PanelModelTest, OnlyTheLatestConnectOrDisconnectSetsTheStatus) {
  model.connect("1");
  model.disconnect();
  EXPECT_EQ(view.status, "Disconnecting...");
  queue.advanceBy(2ms);
  host.answer(1, ui::ErrorAnswer{"E_CORE", "off failed", std::nullopt});
  host.answer(0, ui::SuccessAnswer{});  // the earlier Connect's answer comes last
  EXPECT_EQ(view.status, "Not connected \u2014 [off] error E_CORE: off failed (2 ms)");
  EXPECT_EQ(view.log.back(), "[on] null (2 ms)");
}

// The 5 s of a call whose handler waited for the administrator question start once it is
// answered; a call the host had already taken keeps its own 5 s.
TEST_F(PanelModelTest, TheAdministratorQuestionsTimeDoesNotCountTowardsTheCallsItHeldBack) {
  model.connect("1");  // its handler asks: the question opens before the host has taken it
  model.questionOpened();
  queue.advanceBy(20s);
  model.questionClosed();
  queue.runUntilIdle();  // the handler has run
  model.submit("get_tunnel_version", {});
  queue.runUntilIdle();
  queue.advanceBy(1s);
  host.answer(0, ui::SuccessAnswer{});  // 21 s, 1 s of them after the question
  EXPECT_EQ(view.log.back(), "[on] null (21000 ms)");
  EXPECT_EQ(view.status, "Not connected \u2014 [on] null (21000 ms), but no tunnel is up");

  // A question while get_tunnel_version was already with the helper holds it back no longer.
  model.questionOpened();
  queue.advanceBy(5s);
  model.questionClosed();
  host.answer(1, ui::SuccessAnswer{});
  EXPECT_EQ(view.log.back(), "[get_tunnel_version] null, no reply within 5 s (6000 ms)");
}

// The status line says "Connected" only while the kernel shows the tunnel up: an answer is shown
// beside the state when the state does not bear it out, never instead of it.
TEST_F(PanelModelTest, TheStatusSaysConnectedOnlyWhileTheTunnelIsUp) {
  const platform::network::TunnelState noDevice;
  platform::network::TunnelState notRunning = tunnelUp();
  notRunning.running = false;
  struct Case {
    const char* name;
    bool connect;  // Connect, else Disconnect
    platform::network::TunnelReading tunnel;
    std::optional<ui::MethodAnswer> answer;  // nothing: no reply within 5 s
    std::string status;
  };
  const std::string connected = kConnectedWords;
  const Case cases[] = {
      {"connected", true, tunnelUp(), ui::SuccessAnswer{}, connected},
      {"answered, no device", true, noDevice, ui::SuccessAnswer{},
       "Not connected \u2014 [on] null (7 ms), but no tunnel is up"},
      {"answered, nobody holds the device", true, notRunning, ui::SuccessAnswer{},
       "Not connected (veltrano0 is up but not running: no carrier) \u2014 [on] null (7 ms), but no tunnel is up"},
      {"answered, state unknown", true,
       platform::network::TunnelStateFailure{EACCES, {"could not ask the kernel about the tunnel", "denied"}},
       ui::SuccessAnswer{},
       "Tunnel state unknown: could not ask the kernel about the tunnel: denied \u2014 [on] null (7 ms)"},
      {"refused while up", true, tunnelUp(), ui::ErrorAnswer{"E_BUSY", "already on", std::nullopt},
       connected + " \u2014 [on] error E_BUSY: already on (7 ms)"},
      {"no reply, yet up", true, tunnelUp(), std::nullopt,
       connected + " \u2014 [on] null, no reply within 5 s (5000 ms)"},
      {"disconnected", false, noDevice, ui::SuccessAnswer{}, "Not connected"},
      {"disconnect answered, still up", false, tunnelUp(), ui::SuccessAnswer{},
       connected + " \u2014 [off] null (7 ms), but the tunnel is still up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch::VirtualQueue queue;
    dispatch::ScopedMainQueue scope(queue);
    FakeHost host(queue);
    RecordingView view;
    FakeTunnel tunnel;
    panel::PanelModel model(host, view, [&] { return queue.now(); }, tunnel, utcClock());
    c.connect ? model.connect("1") : model.disconnect();
    tunnel.reading = c.tunnel;  // as the answer comes: what the core did meanwhile
    queue.advanceBy(c.answer ? 7ms : 5000ms);
    host.answer(0, c.answer.value_or(ui::SuccessAnswer{}));
    EXPECT_EQ(view.status, c.status);
    EXPECT_EQ(view.status.rfind("Connected", 0) == 0, vpnchannel::tunnelUp(c.tunnel));
  }
}

// Between answers the status line follows the kernel when the view asks (its timer): the bytes
// move, the tunnel drops; it is drawn again only when it changes. A pending Connect stays
// "Connecting..." until its answer.
TEST_F(PanelModelTest, TheStatusFollowsTheTunnelBetweenAnswers) {
  EXPECT_EQ(view.status, "Not connected");
  EXPECT_EQ(tunnel.reads, 1);
  model.connect("1");
  tunnel.reading = tunnelUp();
  model.refreshTunnel();
  EXPECT_EQ(view.status, "Connecting...");
  queue.advanceBy(3ms);
  const int readsBefore = tunnel.reads;
  host.answer(0, ui::SuccessAnswer{});
  EXPECT_EQ(tunnel.reads, readsBefore + 1) << "the answer to Connect reads the kernel again";
  EXPECT_EQ(view.status, kConnectedWords);

  const int shown = view.statusShown;
  model.refreshTunnel();
  EXPECT_EQ(view.statusShown, shown) << "an unchanged status line is not drawn again";
  tunnel.reading = tunnelUp(2500000);
  model.refreshTunnel();
  EXPECT_EQ(view.status,
            "Connected to 198.18.0.1:443 since 10:42 \u2014 veltrano0 198.19.0.2/24, 2.5 MB in, 300.0 kB out");
  EXPECT_EQ(view.statusShown, shown + 1);

  tunnel.reading = platform::network::TunnelState{};  // the tunnel went away
  model.refreshTunnel();
  EXPECT_EQ(view.status, "Not connected \u2014 [on] null (3 ms), but no tunnel is up");
}

TEST(PanelModelStartTest, ShowsTheTunnelTheKernelHasAtOnce) {
  dispatch::VirtualQueue queue;
  dispatch::ScopedMainQueue scope(queue);
  FakeHost host(queue);
  RecordingView view;
  FakeTunnel tunnel;
  tunnel.reading = tunnelUp();  // brought up before this panel started (another session, a replay)
  panel::PanelModel model(host, view, [&] { return queue.now(); }, tunnel, utcClock());
  EXPECT_EQ(view.status, kConnectedWords);
  EXPECT_EQ(model.status(), kConnectedWords);
}

TEST_F(PanelModelTest, TheTokenIsMaskedInItsFieldAndNeverShown) {
  for (const auto& form : panel::panelForms()) {
    for (const auto* method : form.methods) {
      for (const auto& key : method->keys) {
        SCOPED_TRACE(method->name + " " + key);
        EXPECT_EQ(panel::fieldIsMasked(key), key == "token");
      }
    }
  }
  EXPECT_TRUE(panel::fieldIsMasked("Token"));
  const std::string secret = "tok-3 \"9\"";
  model.submit("set_token", Fields{{"app", "a"}, {"uid", ""}, {"token", secret}, {"device", ""}, {"version", ""}});
  queue.advanceBy(1ms);
  host.answer(0, ui::ErrorAnswer{"xpc_connection_error", "Couldn't communicate with a helper application.", {}});
  EXPECT_EQ(view.everything.find("tok-3"), std::string::npos) << view.everything;
  EXPECT_EQ(view.log.front(), "> set_token app=a token=********");
  EXPECT_NE(view.log.back().find("hint: set_token was skipped by the host: it needs uid, device, version as text"),
            std::string::npos);
}

// The forms ask for every key of their methods, as the channel's table has them.
TEST_F(PanelModelTest, FormsTakeTheirKeysFromTheChannelsTable) {
  std::vector<std::string> methods;
  for (const auto& form : panel::panelForms()) {
    for (const auto* method : form.methods) {
      ASSERT_NE(method, nullptr) << form.title;
      EXPECT_EQ(method, vpnchannel::findMethod(method->name));
      methods.push_back(method->name);
    }
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"set_hive", "set_token", "set_rules", "set_force_routing"}));
  EXPECT_EQ(panel::connectMethod().keys, std::vector<std::string>{"tlsMode"});
  const auto* hive = vpnchannel::findMethod("set_hive");
  EXPECT_EQ(panel::fieldLabel(*hive, "port"), "port*");
  EXPECT_EQ(panel::fieldLabel(*hive, "dnsProtocol"), "dnsProtocol");
}

TEST_F(PanelModelTest, DeepLinksAreShownAndAnswered) {
  int replies = 0;
  model.receive("veltrano/deep_link",
                ui::StandardMethodCodec::encodeMethodCall({"link", "https://veltrano.app/open?invite=7"}),
                [&](const std::optional<ui::Bytes>& reply) {
                  EXPECT_FALSE(reply);
                  ++replies;
                });
  model.receive("veltrano/other", ui::Bytes{1, 2}, [&](const std::optional<ui::Bytes>&) { ++replies; });
  EXPECT_EQ(replies, 2);
  EXPECT_EQ(view.deepLink, "deep link: \"https://veltrano.app/open?invite=7\"");
  EXPECT_EQ(view.log, std::vector<std::string>{"deep link: \"https://veltrano.app/open?invite=7\""});
  // A link that would start a line of its own, move a terminal's cursor (also by a C1 control,
  // or a lone byte a terminal reads as one) or is not UTF-8 stays on its line, in plain text.
  model.receive("veltrano/deep_link",
                ui::StandardMethodCodec::encodeMethodCall(
                    {"link", "https://veltrano.app/open?x=1\n[on] null (1 ms)\x1b[2J\xc2\x9b" "2J\x9d\xff"}),
                nullptr);
  const std::string shown = "deep link: \"https://veltrano.app/open?x=1\\x0a[on] null (1 ms)\\x1b[2J\\u009b2J\\x9d\\xff\"";
  EXPECT_EQ(view.deepLink, shown);
  EXPECT_EQ(view.log.back(), shown);
}

// A call written back as a console line reads as the same call.
TEST(VPNMethodsTest, DescribedCallsReadBackAsTheSameCall) {
  const char* lines[] = {
      "set_hive ip=10.0.0.1 port=int:443 ipv6Enable=bool:true x=double:1.5 n=null q=\"null\" r=\"int:4\"",
      "print message=\"a=b \\\"c\\\" \\\\ d\"",
      "print message=\"\"",
      "set_rules rules=héllo-🌍",
  };
  for (const char* text : lines) {
    SCOPED_TRACE(text);
    auto call = std::get<console::CallLine>(console::parseLine(text));
    auto again = console::parseLine(vpnchannel::describeCall(call));
    ASSERT_TRUE(std::holds_alternative<console::CallLine>(again)) << vpnchannel::describeCall(call);
    EXPECT_EQ(std::get<console::CallLine>(again).arguments, call.arguments);
    EXPECT_EQ(vpnchannel::encodeCall(std::get<console::CallLine>(again)), vpnchannel::encodeCall(call));
  }
}

}  // namespace
