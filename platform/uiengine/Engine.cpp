#include "platform/uiengine/Engine.h"

#include "platform/dispatch/Queue.h"

namespace platform::uiengine {
namespace {
std::mutex factoryMutex;
UILayerFactory& factory() {  // guarded by factoryMutex
  static UILayerFactory installed;
  return installed;
}
UILayerFactory& windowFactory() {  // guarded by factoryMutex
  static UILayerFactory installed;
  return installed;
}

// A UI layer that does nothing: what runs when the build installs none.
class EmptyUILayer final : public UILayer {
 public:
  void start(UILayerHost&) override {}
  void receive(const std::string&, const Bytes&, BinaryReply reply) override {
    if (reply) reply(std::nullopt);
  }
};
}  // namespace

void setUILayerFactory(UILayerFactory replacement) {
  std::lock_guard lock(factoryMutex);
  factory() = std::move(replacement);
}

void setWindowUILayerFactory(UILayerFactory replacement) {
  std::lock_guard lock(factoryMutex);
  windowFactory() = std::move(replacement);
}

// --- MethodChannel ---

void MethodChannel::setMethodCallHandler(Handler handler) {
  if (!handler) {
    messenger_.setMessageHandler(name_, nullptr);
    return;
  }
  messenger_.setMessageHandler(name_, [handler = std::move(handler)](const Bytes& message, BinaryReply reply) {
    auto decoded = StandardMethodCodec::decodeMethodCall(message);
    if (auto* error = std::get_if<DecodeError>(&decoded)) {
      reply(StandardMethodCodec::encodeAnswer(ErrorAnswer{"malformed_call", error->reason, std::nullopt}));
      return;
    }
    handler(std::get<MethodCall>(decoded), MethodResult([reply = std::move(reply)](const MethodAnswer& answer) mutable {
              reply(StandardMethodCodec::encodeAnswer(answer));
            }));
  });
}

void MethodChannel::invokeMethod(const std::string& method, Value arguments) {
  messenger_.send(name_, StandardMethodCodec::encodeMethodCall({method, std::move(arguments)}), nullptr);
}

// --- Engine ---

// UI-thread tasks use a raw `this`: the destructor waits for the UI thread (the SerialThread
// member is destroyed first and runs what is queued), so no task outlives the engine.
std::shared_ptr<Engine> Engine::start(std::unique_ptr<UILayer> layer, appkit::NativeView view) {
  std::shared_ptr<Engine> engine(new Engine(std::move(layer), view));
  Engine* self = engine.get();
  engine->uiThread_.post([self] { self->layer_->start(*self); });
  return engine;
}

Engine::~Engine() {
  // The layer lives and dies on the UI thread.
  uiThread_.post([this] {
    layer_->stop();
    layer_.reset();
  });
}

Engine::ChannelNames::~ChannelNames() {
  for (const ChannelName* known = head.load(); known != nullptr;) {
    const ChannelName* next = known->next;
    delete known;
    known = next;
  }
}

const std::string* Engine::knownChannel(const std::string& channel) {
  for (const ChannelName* known = channels_.head.load(std::memory_order_acquire); known != nullptr;
       known = known->next) {
    if (known->name == channel) return &known->name;
  }
  return nullptr;
}

void Engine::setMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  DCHECK_ON_MAIN_QUEUE();
  if (handler) {
    if (knownChannel(channel) == nullptr) {
      channels_.head.store(new ChannelName{channel, channels_.head.load(std::memory_order_relaxed)},
                           std::memory_order_release);
    }
    handlers_[channel] = std::move(handler);
  } else {
    handlers_.erase(channel);
  }
}

void Engine::send(const std::string& channel, Bytes message, BinaryReply reply) {
  uiThread_.post([self = this, channel = std::string(channel), message = std::move(message),
                  reply = std::move(reply)]() mutable {
    if (!self->layer_) return;
    BinaryReply toHost;
    if (reply) {
      toHost = [reply = std::make_unique<BinaryReply>(std::move(reply))](std::optional<Bytes> answer) mutable {
        dispatch::mainQueue().async(
            [reply = std::move(reply), answer = std::move(answer)]() mutable { (*reply)(std::move(answer)); });
      };
    }
    self->layer_->receive(channel, message, std::move(toHost));
  });
}

namespace {
// A message of the UI layer to the host, from the moment it is sent until its answer reaches
// the UI thread: what the answer needs, in the one block that the message costs.
struct HostCall {
  std::weak_ptr<Engine> engine;
  BinaryReply reply;
  std::string unknownChannel;  // the channel's name, when the engine does not know it
};
}  // namespace

void Engine::sendToHost(const std::string& channel, Bytes message, BinaryReply reply) {
  auto call = std::make_unique<HostCall>(HostCall{weak_from_this(), std::move(reply), {}});
  // A channel that has had a handler goes by its kept name, without a copy; any other by a
  // copy of its own in the call (a handler may still be set for it before the task runs).
  const std::string* name = knownChannel(channel);
  if (name == nullptr) {
    call->unknownChannel = channel;
    name = &call->unknownChannel;
  }
  dispatch::mainQueue().async([call = std::move(call), name, message = std::move(message)]() mutable {
    auto self = call->engine.lock();
    if (!self) return;
    auto handler = self->handlers_.find(*name);
    // The answer may be given on any thread; it reaches the UI layer on its own thread. The
    // layer's reply is answered once: it moves along rather than being copied.
    BinaryReply toLayer = [call = std::move(call)](std::optional<Bytes> answer) mutable {
      auto engine = call->engine.lock();
      if (!engine || !call->reply) return;
      engine->uiThread_.post([call = std::move(call), answer = std::move(answer)]() mutable {
        call->reply(std::move(answer));
      });
    };
    if (handler == self->handlers_.end()) {
      toLayer(std::nullopt);
      return;
    }
    handler->second(message, std::move(toLayer));
  });
}

void Engine::postToHost(dispatch::Task task) { dispatch::mainQueue().async(std::move(task)); }

// The native view lives on the main thread, which is the main queue's.
void Engine::postToView(dispatch::Task task) { dispatch::mainQueue().async(std::move(task)); }

// --- PluginRegistrar ---

void PluginRegistrar::addMethodCallDelegate(std::shared_ptr<Plugin> delegate, std::shared_ptr<MethodChannel> channel) {
  channel->setMethodCallHandler([weak = std::weak_ptr<Plugin>(delegate)](const MethodCall& call, MethodResult result) {
    if (auto plugin = weak.lock()) {
      plugin->handleMethodCall(call, std::move(result));
    } else {
      result.notImplemented();
    }
  });
  kept_.push_back(std::move(delegate));
  kept_.push_back(std::move(channel));
}

// --- ViewController ---

ViewController::ViewController() {
  const appkit::NativeView native = view().nativeView();
  UILayerFactory make;
  {
    std::lock_guard lock(factoryMutex);
    make = native != nullptr && windowFactory() ? windowFactory() : factory();
  }
  std::unique_ptr<UILayer> layer = make ? make() : nullptr;
  engine_ = Engine::start(layer ? std::move(layer) : std::make_unique<EmptyUILayer>(), native);
}

ViewController::~ViewController() = default;

PluginRegistrar& ViewController::registrarForPlugin(const std::string& key) {
  auto& registrar = registrars_[key];
  if (!registrar) registrar = std::make_unique<PluginRegistrar>(key, engine_);
  return *registrar;
}

}  // namespace platform::uiengine
