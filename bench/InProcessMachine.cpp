#include "bench/InProcessMachine.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "bridge/VPNPlugin.h"
#include "helperlink/HelperConstants.h"

namespace fs = std::filesystem;
namespace ui = platform::uiengine;
namespace xpc = platform::xpc;

namespace bench {
namespace {

constexpr const char* kHelperProgram = "bench-helper";

// The helper: answers "getTunnelVersion" with a version and every other message with an empty
// reply, at once; or, silent, keeps no message and answers none.
class BenchHelper final : public xpc::ServiceObject {
 public:
  explicit BenchHelper(bool silent) : silent_(silent) {}
  void receive(const xpc::Message& message, xpc::ReplySink reply) override {
    if (silent_ || !reply) return;
    if (message.member == "getTunnelVersion") {
      reply(xpc::Reply{std::string("core 2.7.1")});
    } else if (message.member == "access") {
      reply(xpc::Reply{true, std::monostate{}, std::monostate{}});
    } else {
      reply(xpc::Reply{});
    }
  }

 private:
  const bool silent_;
};

// A UI layer that sends nothing by itself: the benchmark sends for it.
class QuietLayer final : public ui::UILayer {
 public:
  void start(ui::UILayerHost&) override {}
  void receive(const std::string&, const ui::Bytes&, ui::BinaryReply reply) override {
    if (reply) reply(std::nullopt);
  }
};

}  // namespace

InProcessMachine::InProcessMachine(Helper helper) : channel_(kVPNChannelName) {
  std::string pattern = (fs::temp_directory_path() / "veltrano-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  root_ = pattern;

  machine_ = std::make_unique<platform::machine::Machine>(root_, VELTRANO_BUNDLE_DIR, ::getuid());
  services_ = std::make_shared<xpc::InProcessServices>(::getuid());
  agent_ = std::make_shared<platform::security::ProgrammedAuthorizationAgent>();
  machine_->setTransport(services_, services_);
  machine_->setAuthorizationAgent(agent_);
  const bool silent = helper == Helper::Silent;
  services_->addProgram(kHelperProgram,
                        [silent](const xpc::ExitProcess&) { return std::make_shared<BenchHelper>(silent); });

  // The helper is installed already: its file names the program, its job is registered.
  fs::path installed = machine_->resolve(kHelperInstallPath);
  fs::create_directories(installed.parent_path());
  std::ofstream(installed) << kHelperProgram << "\n";
  std::string error;
  if (!services_->submitJob({kHelperLabel, installed, ::getuid(), {}}, error)) std::abort();

  queueScope_ = std::make_unique<platform::dispatch::ScopedMainQueue>(queue_);
  machineScope_ = std::make_unique<platform::machine::Machine::Scope>(*machine_);

  // The channel as the main window opens it.
  engine_ = ui::Engine::start(std::make_unique<QuietLayer>());
  registrar_ = std::make_unique<ui::PluginRegistrar>(kVPNChannelName, engine_);
  auto channel = std::make_shared<ui::MethodChannel>(registrar_->messenger(), kVPNChannelName);
  registrar_->addMethodCallDelegate(VPNPlugin::create(), channel);

  encodedCall_ = ui::StandardMethodCodec::encodeMethodCall({"get_tunnel_version", {}});
}

InProcessMachine::~InProcessMachine() {
  passTimeOut();
  registrar_.reset();
  engine_->settleUIThread();
  engine_.reset();
  runUntilIdle();
  machineScope_.reset();
  queueScope_.reset();
  services_->settle();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// Tells the helper's version from a null answer by the encoding's first two bytes (success,
// string), so that the UI layer's side adds next to nothing to what is measured.
void InProcessMachine::sendGetTunnelVersion() {
  engine_->sendToHost(channel_, encodedCall_, [this](std::optional<ui::Bytes> reply) {
    answers_.fetch_add(1);
    if (reply && reply->size() > 2 && (*reply)[0] == 0 && (*reply)[1] == 7) helperAnswers_.fetch_add(1);
  });
}

// The helper answers on the sender's thread and the answer is given on the reply thread, so one
// pass over the main queue, the reply thread and the UI thread, in that order, leaves nothing
// to do. Waiting here rather than through the queue's settlers keeps the wait out of the count.
void InProcessMachine::runUntilIdle() {
  queue_.runUntilIdle();
  services_->settle();
  if (engine_) engine_->settleUIThread();
}

void InProcessMachine::passTimeOut() {
  queue_.advanceBy(kHelperReplyTimeout);
  if (engine_) engine_->settleUIThread();
}

}  // namespace bench
