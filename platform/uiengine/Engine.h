// The embedded UI engine: it runs the UI layer on a thread of its own and joins it to the host
// through named channels carrying bytes.
//
// Threads: the host side (message handlers, plugins, registrars) lives on the main queue; the UI
// layer lives on the engine's UI thread. A message from the UI layer is handled on the main
// queue; its reply, given on any thread, reaches the UI layer on the UI thread. A message from
// the host reaches the UI layer on the UI thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/AppKit.h"
#include "platform/dispatch/SerialThread.h"
#include "platform/uiengine/Codec.h"
#include "platform/uiengine/MethodCall.h"
#include "platform/uiengine/Plugin.h"

namespace platform::uiengine {

// The reply to one binary message; nothing when no handler took the message. Call it once.
// Move-only; a callable of up to two pointers is kept inline, a larger one on the heap.
using BinaryReply = UniqueFunction<void(std::optional<Bytes> reply), 16>;
using BinaryMessageHandler = std::function<void(const Bytes& message, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;
  // Host side: handles the UI layer's messages on `channel` (main queue). An empty handler
  // removes it.
  virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
  // Host to UI layer. The reply, if any, comes back on the main queue.
  virtual void send(const std::string& channel, Bytes message, BinaryReply reply = nullptr) = 0;
};

// A named channel of method calls with the standard method codec.
class MethodChannel {
 public:
  using Handler = std::function<void(const MethodCall& call, MethodResult result)>;
  MethodChannel(BinaryMessenger& messenger, std::string name) : messenger_(messenger), name_(std::move(name)) {}

  [[nodiscard]] const std::string& name() const { return name_; }
  // Calls that cannot be decoded are answered with the error "malformed_call".
  void setMethodCallHandler(Handler handler);
  // Host to UI layer; no answer is wanted.
  void invokeMethod(const std::string& method, Value arguments);

 private:
  BinaryMessenger& messenger_;
  std::string name_;
};

// What the UI layer can ask of the engine (any thread).
class UILayerHost {
 public:
  virtual ~UILayerHost() = default;
  // UI layer to host on `channel`; the reply arrives on the UI thread.
  virtual void sendToHost(const std::string& channel, Bytes message, BinaryReply reply) = 0;
  // Runs `task` on the main queue (what the person does to the application: reopen, close...).
  virtual void postToHost(dispatch::Task task) = 0;
  // Runs `task` on the UI thread (from the UI layer's own helper threads).
  virtual void postToLayer(dispatch::Task task) = 0;

  // The native container of the view the layer is shown in: a GtkContainer* (an empty
  // vertical GtkBox filling the window's content area) when the window is on a display,
  // nullptr without one (a terminal, the tests). The same for the engine's whole life.
  [[nodiscard]] virtual appkit::NativeView nativeView() const = 0;
  // Runs `task` on the thread that owns the native view and its widgets: the process's main
  // thread, where GTK and the main queue run. Any thread. The layer builds and changes its
  // widgets only in such tasks, and comes back to its UI thread with postToLayer.
  virtual void postToView(dispatch::Task task) = 0;
};

// The UI layer that an engine runs. Every call is on the UI thread.
class UILayer {
 public:
  virtual ~UILayer() = default;
  virtual void start(UILayerHost& host) = 0;
  virtual void receive(const std::string& channel, const Bytes& message, BinaryReply reply) = 0;
  virtual void stop() {}
};
using UILayerFactory = std::function<std::unique_ptr<UILayer>()>;

// Which UI layer new engines run: the build's own (the console), or a test's.
void setUILayerFactory(UILayerFactory factory);
// Which UI layer new engines run when their view has a native container (a window on a
// display); without one installed, the one above.
void setWindowUILayerFactory(UILayerFactory factory);

class Engine final : public BinaryMessenger, public UILayerHost, public std::enable_shared_from_this<Engine> {
 public:
  static std::shared_ptr<Engine> start(std::unique_ptr<UILayer> layer, appkit::NativeView view = nullptr);
  ~Engine() override;

  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;
  void send(const std::string& channel, Bytes message, BinaryReply reply) override;
  void sendToHost(const std::string& channel, Bytes message, BinaryReply reply) override;
  void postToHost(dispatch::Task task) override;
  void postToLayer(dispatch::Task task) override { uiThread_.post(std::move(task)); }
  [[nodiscard]] appkit::NativeView nativeView() const override { return view_; }
  void postToView(dispatch::Task task) override;

  // Waits until the UI thread is idle (tests).
  void settleUIThread() { uiThread_.drain(); }

 private:
  Engine(std::unique_ptr<UILayer> layer, appkit::NativeView view) : layer_(std::move(layer)), view_(view) {}
  std::unique_ptr<UILayer> layer_;  // used on the UI thread only
  const appkit::NativeView view_;
  // The name of a channel that has had a handler, for a message to carry instead of a copy of
  // its own; nothing for any other name. Any thread.
  const std::string* knownChannel(const std::string& channel);

  std::map<std::string, BinaryMessageHandler> handlers_;  // main queue only
  // Every channel name that has had a handler: a list that only grows at its head (on the main
  // queue) and is read from any thread without a lock. Freed after the UI thread has stopped.
  struct ChannelName {
    std::string name;
    const ChannelName* next;
  };
  struct ChannelNames {
    ChannelNames() = default;
    ChannelNames(const ChannelNames&) = delete;
    ChannelNames& operator=(const ChannelNames&) = delete;
    ~ChannelNames();
    std::atomic<const ChannelName*> head{nullptr};
  };
  ChannelNames channels_;
  dispatch::SerialThread uiThread_;  // last: destroyed first, so it finishes every task
};

// A plugin's registrar: its key, the engine's messenger, and the plugins it keeps alive.
class PluginRegistrar {
 public:
  PluginRegistrar(std::string key, std::shared_ptr<Engine> engine) : key_(std::move(key)), engine_(std::move(engine)) {}

  [[nodiscard]] const std::string& key() const { return key_; }
  [[nodiscard]] BinaryMessenger& messenger() { return *engine_; }
  // From now on every method call on `channel` reaches `delegate`; the registrar keeps both.
  void addMethodCallDelegate(std::shared_ptr<Plugin> delegate, std::shared_ptr<MethodChannel> channel);
  // Keeps an object (a plugin instance) alive as long as the registrar.
  void retain(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }

 private:
  std::string key_;
  std::shared_ptr<Engine> engine_;
  std::vector<std::shared_ptr<void>> kept_;
};

// The engine's view controller: starts the UI layer in its view and is the plugin registry.
class ViewController final : public appkit::ViewController {
 public:
  ViewController();  // starts the engine with the installed UI layer
  ~ViewController() override;

  [[nodiscard]] appkit::Rect preferredContentSize() const override { return {0, 0, 800, 600}; }
  // The registrar of the plugin under `key`, made on first use.
  PluginRegistrar& registrarForPlugin(const std::string& key);
  // Whether a registrar has been made under `key`.
  [[nodiscard]] bool hasPlugin(const std::string& key) const { return registrars_.count(key) != 0; }
  [[nodiscard]] Engine& engine() { return *engine_; }

 private:
  std::shared_ptr<Engine> engine_;
  std::map<std::string, std::unique_ptr<PluginRegistrar>> registrars_;
};

// The engine's application-delegate base class.
class AppDelegate : public appkit::ApplicationDelegate {};

}  // namespace platform::uiengine
