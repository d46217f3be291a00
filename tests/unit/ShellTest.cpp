// The application shell: the main window's start-up, the delegate's decisions, and the VPN
// channel as the UI layer sees it.
#include "app/AppDelegate.h"
#include "app/MainWindow.h"
#include "platform/appkit/Headless.h"
#include "platform/uiengine/plugins/Plugins.h"
#include "tests/unit/HostFixture.h"

namespace {

using platform::appkit::Application;
using platform::appkit::Rect;
using platform::appkit::UserActivity;
using platform::appkit::Window;
namespace plugins = platform::uiengine::plugins;

// A UI layer that sends what the test asks and records what it receives. Its callbacks run on
// the engine's UI thread.
class ScriptedUILayer final : public ui::UILayer {
 public:
  // One message as received from the host: its channel and its encoded bytes.
  struct Received {
    std::string channel;
    ui::Bytes message;
  };
  // call() dereferences host_ without a check, so start must have run before any test sends.
  void start(ui::UILayerHost& host) override {
    std::lock_guard lock(mutex_);
    host_ = &host;
  }
  // Records every message and answers each one with an empty reply, so the host is never left
  // waiting on a reply.
  void receive(const std::string& channel, const ui::Bytes& message, ui::BinaryReply reply) override {
    std::lock_guard lock(mutex_);
    received_.push_back({channel, message});
    if (reply) reply(std::nullopt);
  }
  // Encodes the call with the standard codec. The reply callback may run on another thread, which
  // is why it takes the lock again before appending to replies_.
  void call(const std::string& channel, const ui::MethodCall& call) {
    std::lock_guard lock(mutex_);
    host_->sendToHost(channel, ui::StandardMethodCodec::encodeMethodCall(call), [this](const std::optional<ui::Bytes>& reply) {
      std::lock_guard inner(mutex_);
      replies_.push_back(reply);
    });
  }
  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<std::optional<ui::Bytes>> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  ui::UILayerHost* host_ = nullptr;
  std::vector<std::optional<ui::Bytes>> replies_;
  std::vector<Received> received_;
};

class ShellTest : public HostFixture {
 protected:
  ShellTest() {
    // The engine calls this factory to make its UI layer. Ownership goes to the engine, and layer_
    // keeps a raw pointer that is valid only while that engine lives.
    ui::setUILayerFactory([this] {
      auto layer = std::make_unique<ScriptedUILayer>();
      layer_ = layer.get();
      return layer;
    });
    // The settler outlives this fixture's members (the base fixture settles last): it holds a
    // slot of its own, emptied when the window goes.
    queue_.addSettler([slot = engineSlot_] {
      // While the slot holds an engine, every settle also settles that engine's UI thread.
      if (*slot != nullptr) (*slot)->settleUIThread();
    });
  }
  ~ShellTest() override {
    *engineSlot_ = nullptr;  // the settler must not reach the engine once the window is gone
    // The window and then the application go, taking the engine with them. The factory is cleared
    // last, so it does not outlive this fixture.
    window_.reset();
    application_.reset();
    ui::setUILayerFactory(nullptr);
  }

  // Loads the main window as the main interface resource would.
  void loadMainWindow(Rect frame = {240, 180, 1024, 720}) {
    application_ = std::make_unique<Application>();
    application_->setDelegate(delegate_);
    // The frame is given before awakeFromNib installs the view controller. The first test checks
    // that the frame survives that installation.
    window_ = std::make_shared<MainWindow>(frame, platform::appkit::kWindowStyleTitled, 2, false);
    application_->addWindow(window_);
    // awakeFromNib makes the view controller and its engine; only after it can the slot point at
    // the engine.
    window_->awakeFromNib();
    *engineSlot_ = &controller().engine();
    // Lets queued start-up work run before the test uses layer_ or the channels.
    settle();
  }
  ui::ViewController& controller() {
    // Cast without a check; the first test proves the content view controller really is a
    // ui::ViewController.
    return *std::static_pointer_cast<ui::ViewController>(window_->contentViewController());
  }
  // Returns nullopt when the number of replies did not grow by exactly one, when the reply is
  // empty (no handler), or when it does not decode as an answer. Otherwise it returns the decoded
  // answer. An unknown channel gives an empty reply, so nullopt.
  std::optional<ui::MethodAnswer> callOnChannel(const std::string& channel, const ui::MethodCall& call) {
    size_t before = layer_->replies().size();
    layer_->call(channel, call);
    settle();
    auto replies = layer_->replies();
    if (replies.size() != before + 1 || !replies.back()) return std::nullopt;
    auto decoded = ui::StandardMethodCodec::decodeAnswer(*replies.back());
    if (!std::holds_alternative<ui::MethodAnswer>(decoded)) return std::nullopt;
    return std::get<ui::MethodAnswer>(decoded);
  }

  // What the windows were asked to do; installed before any window is made.
  platform::appkit::HeadlessWindowServer server_;
  // Declared after server_, so it is built after it and destroyed before it. It is also built
  // before window_ and destroyed after it, so every window made here sees the headless server.
  platform::appkit::ScopedWindowServer serverScope_{server_};
  std::shared_ptr<AppDelegate> delegate_ = std::make_shared<AppDelegate>();
  std::unique_ptr<Application> application_;
  std::shared_ptr<MainWindow> window_;
  ScriptedUILayer* layer_ = nullptr;
  // Shared, so the settler holds its own copy. The engine pointer inside is cleared before the
  // engine is destroyed.
  std::shared_ptr<ui::Engine*> engineSlot_ = std::make_shared<ui::Engine*>(nullptr);
};

TEST_F(ShellTest, WindowKeepsItsFrameAcrossInstallingTheViewController) {
  const Rect frame{10, 20, 300, 200};
  loadMainWindow(frame);
  EXPECT_EQ(window_->frame(), frame);
  ASSERT_EQ(server_.windows().size(), 1u);
  // The window server's record shows the frame, one redisplay and a content view.
  EXPECT_EQ(server_.windows()[0]->frame, frame) << "the window server shows the frame set back";
  EXPECT_EQ(server_.windows()[0]->displays, 1) << "set back with redisplay";
  EXPECT_TRUE(server_.windows()[0]->hasContentView);
  ASSERT_TRUE(std::dynamic_pointer_cast<ui::ViewController>(window_->contentViewController()));
}

TEST_F(ShellTest, EveryPluginHasARegistrarAndServesItsChannel) {
  loadMainWindow();
  const std::vector<std::pair<std::string, std::string>> expected{
      {"VeltranoDeepLinkPlugin", "veltrano/deep_link"},
      {"VeltranoDeviceInformationPlugin", "veltrano/device_information"},
      {"VeltranoUsageAnalyticsPlugin", "veltrano/usage_analytics"},
      {"VeltranoCloudServicesCorePlugin", "veltrano/cloud_services_core"},
      {"VeltranoPushMessagingPlugin", "veltrano/push_messaging"},
      {"VeltranoLocalNotificationsPlugin", "veltrano/local_notifications"},
      {"VeltranoSecureStoragePlugin", "veltrano/secure_storage"},
      {"VeltranoPackageInformationPlugin", "veltrano/package_information"},
      {"VeltranoStandardFoldersPlugin", "veltrano/standard_folders"},
      {"VeltranoScreenInformationPlugin", "veltrano/screen_information"},
      {"VeltranoShareSheetPlugin", "veltrano/share_sheet"},
      {"VeltranoKeyValuePreferencesPlugin", "veltrano/key_value_preferences"},
      {"VeltranoLocalDatabasePlugin", "veltrano/local_database"},
      {"VeltranoStatusBarTrayPlugin", "veltrano/status_bar_tray"},
      {"VeltranoUrlLauncherPlugin", "veltrano/url_launcher"},
      {"VeltranoWindowManagerPlugin", "veltrano/window_manager"},
      {"VeltranoWebViewPlugin", "veltrano/web_view"},
      {"com.tovrelix.app/vpn", "com.tovrelix.app/vpn"},
  };
  // An unknown method answering notImplemented on every channel shows that some handler is
  // attached to each one.
  for (const auto& [key, channel] : expected) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(controller().hasPlugin(key));
    auto answer = callOnChannel(channel, {"no_such_method", ui::Value()});
    ASSERT_TRUE(answer) << "a delegate serves " << channel;
    EXPECT_EQ(describe(*answer), "notImplemented");
  }
  // Only the registered keys are reported.
  EXPECT_FALSE(controller().hasPlugin("VeltranoUnknownPlugin"));
}

TEST_F(ShellTest, VPNChannelReachesTheDispatcher) {
  loadMainWindow();
  EXPECT_EQ(describe(*callOnChannel(kVPNChannelName, {"get_status", ui::Value()})), "notImplemented");
  // print writes its message to the output and answers success with null.
  EXPECT_EQ(describe(*callOnChannel(kVPNChannelName, {"print", args({{"message", "from the UI layer"}})})),
            "success(null)");
  EXPECT_EQ(output(), std::vector<std::string>{"from the UI layer"});
  EXPECT_EQ(describe(*callOnChannel("veltrano/share_sheet", {"share", ui::Value()})), "notImplemented");
  // That channel has no handler, so the reply is empty and callOnChannel gives nullopt.
  EXPECT_FALSE(callOnChannel("no/such/channel", {"x", ui::Value()})) << "no handler: no answer";
}

TEST_F(ShellTest, UndecodableCallIsAnsweredWithAnError) {
  loadMainWindow();
  auto reply = std::make_shared<std::optional<ui::Bytes>>();
  auto mutex = std::make_shared<std::mutex>();
  // These bytes do not decode as a method call; the expected error names them a truncated message.
  // The dispatcher answers with an error and prints nothing.
  controller().engine().sendToHost(kVPNChannelName, ui::Bytes{7, 200}, [reply, mutex](std::optional<ui::Bytes> bytes) {
    std::lock_guard lock(*mutex);
    *reply = std::move(bytes);
  });
  settle();
  std::lock_guard lock(*mutex);
  ASSERT_TRUE(reply->has_value());
  auto answer = ui::StandardMethodCodec::decodeAnswer(**reply);
  ASSERT_TRUE(std::holds_alternative<ui::MethodAnswer>(answer));
  EXPECT_EQ(describe(std::get<ui::MethodAnswer>(answer)), "error(malformed_call, \"truncated message\", null)");
  EXPECT_TRUE(output().empty());
}

// Every case expects reopen() to return true. With some window visible, nothing changes and no
// window becomes key. With only hidden windows, each one is shown and ordered front once by the
// delegate, and the last one ends up key. With no windows, nothing happens.
TEST_F(ShellTest, ReopenBringsBackHiddenWindows) {
  struct Case {
    const char* name;
    std::vector<bool> visible;
    int activations;
  };
  for (const auto& c : std::vector<Case>{{"some window visible", {false, true}, 0},
                                         {"only hidden windows", {false, false, false}, 3},
                                         {"no windows", {}, 0}}) {
    SCOPED_TRACE(c.name);
    Application application;
    application.setDelegate(delegate_);
    // The server keeps records from earlier cases, so firstRecord marks where this case's windows
    // begin.
    const size_t firstRecord = server_.windows().size();
    const int activationsBefore = server_.activations();
    std::vector<std::shared_ptr<Window>> windows;
    for (bool visible : c.visible) {
      // These windows belong to a local Application, which shares the fixture's delegate.
      auto window = std::make_shared<Window>(Rect{0, 0, 100, 100}, 0, 2, false);
      window->setIsVisible(visible);
      application.addWindow(window);
      windows.push_back(window);
    }
    EXPECT_TRUE(application.reopen());
    EXPECT_EQ(server_.activations() - activationsBefore, c.activations) << "once per window";
    if (c.activations == 0) {
      for (size_t i = 0; i < windows.size(); ++i) EXPECT_EQ(windows[i]->isVisible(), c.visible[i]) << "unchanged";
      EXPECT_EQ(application.keyWindow(), nullptr);
    } else {
      for (size_t i = 0; i < windows.size(); ++i) {
        EXPECT_TRUE(windows[i]->isVisible());
        const auto& record = *server_.windows()[firstRecord + i];
        EXPECT_TRUE(record.visible) << "shown on the window server";
        EXPECT_EQ(record.ordersFront, 1);
        EXPECT_EQ(record.lastOrderFrontSender, delegate_.get()) << "ordered front by the delegate";
      }
      EXPECT_EQ(application.keyWindow(), windows.back()) << "the last window ends up key";
    }
  }
}

// An activity without a URL, or with text that is not a URL, sends nothing. A link is sent on the
// deep-link channel as method "link" with the URL string. continueUserActivity returns false in
// all three cases.
TEST_F(ShellTest, UniversalLinkGoesToTheUILayerAndIsNeverContinued) {
  loadMainWindow();
  UserActivity none;
  EXPECT_FALSE(application_->continueUserActivity(none));
  UserActivity notALink;
  notALink.webpageURL = "not a url";
  EXPECT_FALSE(application_->continueUserActivity(notALink));
  settle();
  EXPECT_TRUE(layer_->received().empty());

  UserActivity link;
  link.webpageURL = "https://eu.veltrano.app/open?invite=42";
  EXPECT_FALSE(application_->continueUserActivity(link));
  settle();
  auto received = layer_->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].channel, "veltrano/deep_link");
  auto call = ui::StandardMethodCodec::decodeMethodCall(received[0].message);
  ASSERT_TRUE(std::holds_alternative<ui::MethodCall>(call));
  EXPECT_EQ(std::get<ui::MethodCall>(call).method, "link");
  EXPECT_EQ(std::get<ui::MethodCall>(call).arguments, ui::Value("https://eu.veltrano.app/open?invite=42"));
}

TEST_F(ShellTest, LinkAfterTheWindowIsGoneIsDropped) {
  loadMainWindow();
  *engineSlot_ = nullptr;
  window_.reset();
  application_.reset();  // the view controller, its registrars and its engine go with them
  UserActivity link;
  link.webpageURL = "https://eu.veltrano.app/open?invite=43";
  {
    // An application with no main window has no engine to take the link, so the link is dropped.
    Application application;
    application.setDelegate(delegate_);
    EXPECT_FALSE(application.continueUserActivity(link));
    settle();
  }

  // loadMainWindow makes a new layer, so layer_ now points at a fresh one whose received list
  // holds only the next link.
  loadMainWindow();  // a new engine's channel receives the next link, and only it
  EXPECT_FALSE(application_->continueUserActivity(link));
  settle();
  auto received = layer_->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].channel, "veltrano/deep_link");
}

TEST_F(ShellTest, ClosingTheLastWindowKeepsTheApplicationRunning) {
  loadMainWindow();
  // Closing hides the window but keeps the application running, and reopen() shows the window
  // again and makes it key.
  window_->close();
  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(application_->isTerminated());
  EXPECT_TRUE(application_->reopen());
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(window_->isKeyWindow());
}

TEST_F(ShellTest, RegisterWithRegistrarServesTheChannelWithAFreshPlugin) {
  auto controller = std::make_shared<ui::ViewController>();
  *engineSlot_ = &controller->engine();
  settle();
  // Registering with the registrar for the VPN channel name is enough for that channel to answer.
  VPNPlugin::registerWithRegistrar(controller->registrarForPlugin(kVPNChannelName));
  EXPECT_TRUE(controller->hasPlugin(kVPNChannelName));
  EXPECT_EQ(describe(*callOnChannel(kVPNChannelName, {"get_status", ui::Value()})), "notImplemented");
  *engineSlot_ = nullptr;
}

}  // namespace
