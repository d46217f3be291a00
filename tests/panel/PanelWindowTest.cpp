// The VPN panel in a real window under X, used as a person uses it: real pointer and key events
// (xdotool), the host's real pieces on a private machine, the reference helper. Typing the TLS
// mode and clicking Connect makes the helper receive "on" with that mode once the administrator
// question's dialog is answered; the status line shows the answer beside the tunnel's state
// (the sample core brings none up), the token field hides what is typed, a deep link shows. A screenshot of each case is left in the build folder.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "tests/panel/PanelOnMachine.h"
#include "tests/panel/WindowProbe.h"
#include "ui/panel/PanelUILayer.h"

namespace {
namespace widget = panel::widget;
using namespace std::chrono_literals;

std::string labelText(GtkWidget* label) { return label != nullptr ? gtk_label_get_text(GTK_LABEL(label)) : ""; }

std::string logText(GtkWidget* log) {
  if (log == nullptr) return {};
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(log));
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string copy = text;
  g_free(text);
  return copy;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class PanelWindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The administrator question is the panel's to ask, not a setting's.
    ::unsetenv("VELTRANO_AUTHORIZATION");  // NOLINT(concurrency-mt-unsafe): before any thread of the tests
  }

  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display: the window tests run under tests/panel/under-xvfb";
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Veltrano panel (window test)");
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
    host = std::make_unique<PanelOnMachine>(GTK_CONTAINER(box), tunnelSource());
    ASSERT_TRUE(probe::turnUntil([&] { return probe::onScreen(named(widget::kConnect)); }, 20s))
        << "the panel did not appear in the window";
    // The window manager gives the window the focus with its first click; let it settle.
    probe::turnUntil([] { return false; }, 300ms);
  }

  void TearDown() override {
    // A question left open (a failed case) would hold the main queue.
    if (GtkWidget* dialog = probe::findToplevel(widget::kQuestion)) gtk_widget_destroy(dialog);
    host.reset();
    probe::turnUntil([&] { return named(widget::kPanel) == nullptr; }, 5s);
    if (window != nullptr) gtk_widget_destroy(window);
  }

  // Where the panel reads the tunnel's state: the kernel (no tunnel device in the tests' namespace).
  virtual std::unique_ptr<platform::network::TunnelStateSource> tunnelSource() { return nullptr; }

  GtkWidget* named(const std::string& name) { return window != nullptr ? probe::findNamed(window, name) : nullptr; }
  std::string status() { return labelText(named(widget::kStatus)); }
  std::string log() { return logText(named(widget::kLog)); }

  // Clicks into a field, selects what it holds and types over it.
  void typeInto(const std::string& name, const std::string& text) {
    ASSERT_TRUE(probe::click(named(name))) << name;
    ASSERT_TRUE(probe::type("ctrl+a", text)) << name;
    ASSERT_TRUE(probe::turnUntil([&] { return gtk_entry_get_text(GTK_ENTRY(named(name))) == text; }, 5s))
        << name << " holds \"" << gtk_entry_get_text(GTK_ENTRY(named(name))) << "\", not \"" << text << "\"";
  }

  // The administrator question's dialog, once it is on the screen with its buttons; null after 20 s.
  GtkWidget* waitForQuestion() {
    GtkWidget* dialog = nullptr;
    bool shown = probe::turnUntil(
        [&] {
          dialog = probe::findToplevel(widget::kQuestion);
          return dialog != nullptr && probe::onScreen(probe::findNamed(dialog, widget::kAllow));
        },
        20s);
    EXPECT_TRUE(shown) << "no administrator question; the log:\n" << log() << "\n" << host->machine().busLogTail();
    // The window manager gives it the focus.
    probe::turnUntil([] { return false; }, 300ms);
    return shown ? dialog : nullptr;
  }

  void answerQuestion(const char* button) {
    GtkWidget* dialog = waitForQuestion();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(probe::click(probe::findNamed(dialog, button)));
  }

  void screenshot(const std::string& name) {
    EXPECT_TRUE(probe::screenshot(std::string(VELTRANO_WINDOW_SHOTS) + "/" + name + ".png"));
  }

  GtkWidget* window = nullptr;
  std::unique_ptr<PanelOnMachine> host;
};

TEST_F(PanelWindowTest, ConnectWithTheTypedTlsModeReachesTheHelperOnceAllowedAndTheStatusShowsTheAnswer) {
  EXPECT_EQ(status(), "Not connected");  // no tunnel device in the tests' namespace
  typeInto(widget::kTlsMode, "2");
  ASSERT_TRUE(probe::click(named(widget::kConnect)));
  // A fresh machine: the helper is installed first, once the administrator allows it.
  GtkWidget* question = waitForQuestion();
  ASSERT_NE(question, nullptr);
  screenshot("panel-question");
  ASSERT_TRUE(probe::click(probe::findNamed(question, widget::kAllow)));
  // The sample core answers null and brings no tunnel up: the status line says so, and never
  // "Connected".
  ASSERT_TRUE(probe::turnUntil(
      [&] {
        return startsWith(status(), "Not connected \u2014 [on] null (") && endsWith(status(), "), but no tunnel is up");
      },
      20s))
      << "status: " << status() << "\nlog:\n" << log() << "\n" << host->machine().busLogTail();
  EXPECT_TRUE(host->machine().waitForRecords(
      [](const std::vector<CoreRecord>& records) {
        for (const auto& record : records) {
          if (record.operation == "on" && record.fields.count("tlsMode") != 0 && record.fields.at("tlsMode") == "2") {
            return true;
          }
        }
        return false;
      },
      10s))
      << host->machine().busLogTail();
  EXPECT_NE(log().find("> on tlsMode=2\n[on] null ("), std::string::npos) << log();

  // The account form: what is typed into the token field is never shown.
  GtkWidget* token = named(widget::field("set_token", "token"));
  ASSERT_NE(token, nullptr);
  EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(token)));
  typeInto(widget::field("set_token", "app"), "veltrano");
  typeInto(widget::field("set_token", "token"), "tok-secret-9");
  ASSERT_TRUE(probe::click(named(widget::sendButton("set_token"))));
  ASSERT_TRUE(probe::turnUntil([&] { return log().find("[set_token] null (") != std::string::npos; }, 20s)) << log();
  EXPECT_NE(log().find("> set_token app=veltrano token=********\n"), std::string::npos) << log();
  EXPECT_NE(log().find("hint: set_token was skipped by the host: it needs uid, device, version as text"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("tok-secret-9"), std::string::npos);

  host->handLink("https://veltrano.app/open?invite=7");
  EXPECT_TRUE(probe::turnUntil(
      [&] { return labelText(named(widget::kDeepLink)) == "deep link: \"https://veltrano.app/open?invite=7\""; }, 10s))
      << labelText(named(widget::kDeepLink));
  screenshot("panel-connected");
  // A link that is not UTF-8 is drawn in plain text, each byte that is not UTF-8 escaped.
  host->handLink("https://veltrano.app/open?invite=\xff" "8");
  EXPECT_TRUE(probe::turnUntil(
      [&] { return labelText(named(widget::kDeepLink)) == "deep link: \"https://veltrano.app/open?invite=\\xff8\""; },
      10s))
      << labelText(named(widget::kDeepLink));
  EXPECT_NE(log().find("deep link: \"https://veltrano.app/open?invite=\\xff8\""), std::string::npos) << log();
}

// The tunnel's state as a test sets it, read by the panel on its UI thread.
class SettableTunnel final : public platform::network::TunnelStateSource {
 public:
  struct State {
    std::mutex mutex;  // guards reading
    platform::network::TunnelReading reading = platform::network::TunnelState{};
  };
  explicit SettableTunnel(std::shared_ptr<State> state) : state_(std::move(state)) {}
  platform::network::TunnelReading read() override {
    std::lock_guard lock(state_->mutex);
    return state_->reading;
  }

 private:
  std::shared_ptr<State> state_;
};

class PanelTunnelWindowTest : public PanelWindowTest {
 protected:
  std::unique_ptr<platform::network::TunnelStateSource> tunnelSource() override {
    return std::make_unique<SettableTunnel>(tunnel);
  }
  void setTunnel(platform::network::TunnelReading reading) {
    std::lock_guard lock(tunnel->mutex);
    tunnel->reading = std::move(reading);
  }
  static platform::network::TunnelState up(uint64_t bytesIn) {
    platform::network::TunnelState state;
    state.exists = state.administrativelyUp = state.running = true;
    state.addresses = {{AF_INET, "198.19.0.2", 24}};
    state.bytesIn = bytesIn;
    state.alias.server = "198.18.0.1:443";
    return state;
  }
  std::shared_ptr<SettableTunnel::State> tunnel = std::make_shared<SettableTunnel::State>();
};

// The status line follows the tunnel on its own, between answers (a tunnel that comes up or
// goes down, its bytes); after Connect it says "Connected" because the tunnel is up.
TEST_F(PanelTunnelWindowTest, TheStatusLineFollowsTheTunnelBetweenAnswers) {
  EXPECT_EQ(status(), "Not connected");
  setTunnel(up(1500));
  const std::string connected = "Connected to 198.18.0.1:443 \u2014 veltrano0 198.19.0.2/24, ";
  ASSERT_TRUE(probe::turnUntil([&] { return status() == connected + "1.5 kB in, 0 B out"; }, 5s)) << status();
  setTunnel(up(2500));
  ASSERT_TRUE(probe::turnUntil([&] { return status() == connected + "2.5 kB in, 0 B out"; }, 5s)) << status();
  platform::network::TunnelState down = up(2500);
  down.administrativelyUp = false;
  setTunnel(down);
  ASSERT_TRUE(probe::turnUntil([&] { return status() == "Not connected (veltrano0 is down)"; }, 5s)) << status();

  // Connect, and the tunnel is up when its answer comes: the status line is the tunnel's alone.
  setTunnel(up(3500));
  ASSERT_TRUE(probe::click(named(widget::kConnect)));
  answerQuestion(widget::kAllow);
  ASSERT_TRUE(probe::turnUntil([&] { return log().find("[on] null (") != std::string::npos; }, 20s)) << log();
  EXPECT_TRUE(probe::turnUntil([&] { return status() == connected + "3.5 kB in, 0 B out"; }, 5s)) << status();
  screenshot("panel-tunnel-up");
}

// However the question is refused, the installation is not made, and the log says why.
struct Refusal {
  const char* name;
  const char* button;  // clicked in the dialog; none: a key pressed there instead
  const char* key;
  const char* why;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RefusedQuestionTest : public PanelWindowTest, public testing::WithParamInterface<Refusal> {};

TEST_P(RefusedQuestionTest, LeavesItNotConnectedAndSaysWhy) {
  const Refusal& refusal = GetParam();
  ASSERT_TRUE(probe::click(named(widget::kConnect)));
  if (refusal.button != nullptr) {
    answerQuestion(refusal.button);
  } else {
    ASSERT_NE(waitForQuestion(), nullptr);
    ASSERT_TRUE(probe::type(refusal.key, ""));
  }
  ASSERT_TRUE(probe::turnUntil([&] { return startsWith(status(), "Not connected \u2014 [on] error "); }, 20s))
      << "status: " << status() << "\nlog:\n" << log();
  EXPECT_NE(log().find(std::string("\n  why: ") + refusal.why), std::string::npos) << log();
  screenshot(std::string("panel-") + refusal.name);
  for (const auto& record : host->machine().coreRecords()) EXPECT_NE(record.operation, "on");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedQuestionTest,
    testing::Values(Refusal{"denied", widget::kDeny, nullptr, "you answered no to the administrator question"},
                    Refusal{"closed", nullptr, "Escape", "you cancelled the administrator question (you closed its dialog)"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
