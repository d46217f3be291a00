// libFuzzer target for the whole VPN channel: the UI layer's bytes go through the method codec
// and the channel to the dispatcher, whose helper operations reach an in-process helper that
// answers with what the input chooses (well-formed or ill-typed replies, late, twice or never)
// and may crash. Virtual time moves as the input says. Whatever happens, every call on the
// channel gets exactly one answer: none twice at any moment, and none missing once every
// time-out has had its time.
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DVELTRANO_FUZZ=ON -DBUILD_TESTING=OFF
//   cmake --build build/fuzz --target channel_fuzz && build/fuzz/fuzz/channel_fuzz -max_total_time=60
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "bridge/VPNPlugin.h"
#include "fuzz/ScriptedHelper.h"
#include "helperlink/HelperConstants.h"
#include "helperlink/HelperInstall.h"
#include "platform/dispatch/VirtualQueue.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StandardOutput.h"
#include "platform/machine/Machine.h"
#include "platform/security/AuthorizationAgent.h"
#include "platform/uiengine/Engine.h"
#include "platform/xpc/InProcess.h"

namespace {
namespace fs = std::filesystem;
namespace ui = platform::uiengine;
using namespace std::chrono_literals;

constexpr const char* kProgram = "fuzz-helper";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "channel fuzz: %s\n", what);
  std::abort();
}

// The UI layer's side of the channel: keeps the one message handler the channel installs.
class FuzzMessenger final : public ui::BinaryMessenger {
 public:
  void setMessageHandler(const std::string&, ui::BinaryMessageHandler handler) override { handler_ = std::move(handler); }
  void send(const std::string&, ui::Bytes, ui::BinaryReply) override {}
  void deliver(const ui::Bytes& message, ui::BinaryReply reply) { handler_(message, std::move(reply)); }

 private:
  ui::BinaryMessageHandler handler_;
};

// What a call has received; answers may arrive on the transport's reply thread.
struct CallRecord {
  std::atomic<int> answers{0};
};

// The machine every input runs on: one folder, one in-process transport, virtual time.
struct World {
  World() {
    std::string pattern = (fs::temp_directory_path() / "veltrano-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("no temporary folder");
    root = pattern;
    static fs::path made;
    made = root;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(made, ignored);
    });
    bundle = root / "Veltrano.app";
    fs::create_directories(bundle / "Contents" / "Frameworks");
    fs::create_directories(bundle / "Contents" / "Library" / "LaunchServices");
    if (!platform::foundation::writePropertyList(bundle / "Contents" / "Info.plist",
                                                 {{"HelperCFBundleShortVersionString", std::string("1.4.0")},
                                                  {"HelperCFBundleVersion", std::string(kCarriedBuild)}})) {
      fail("cannot write Info.plist");
    }
    std::ofstream(bundle / "Contents" / "Library" / "LaunchServices" / kHelperLabel) << kProgram << "\n";
    machine = std::make_unique<platform::machine::Machine>(root / "machine", bundle, ::getuid());
    services = std::make_shared<platform::xpc::InProcessServices>(::getuid());
    machine->setTransport(services, services);
    services->addProgram(kProgram, [board = board](platform::xpc::ExitProcess exit) {
      return std::make_shared<ScriptedHelper>(board, std::move(exit));
    });
    queue.addSettler([services = services] { services->settle(); });
    // An update installs on a thread of its own, which must be done before the input's machine
    // and main queue are put away: otherwise it outlives them and finds neither.
    queue.addSettler([] { helperInstallThread().drain(); });
    ui::MethodResult::setMisuseHandler([](const std::string& problem) {
      std::fprintf(stderr, "channel fuzz: method result misuse: %s\n", problem.c_str());
      std::abort();
    });
  }

  // A helper is installed before each input or not, as the input says.
  void prepare(bool installed) {
    machine->setAuthorizationAgent(std::make_shared<platform::security::ProgrammedAuthorizationAgent>());
    fs::path path = machine->resolve(kHelperInstallPath);
    std::error_code ignored;
    fs::remove(path, ignored);
    services->removeJob(kHelperLabel);
    if (!installed) return;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << kProgram << "\n";
    std::string error;
    if (!services->submitJob({kHelperLabel, path, ::getuid(), {}}, error)) fail("cannot submit the helper job");
  }

  static constexpr const char* kCarriedBuild = "42";
  fs::path root;
  fs::path bundle;
  platform::dispatch::VirtualQueue queue;
  std::unique_ptr<platform::machine::Machine> machine;
  std::shared_ptr<platform::xpc::InProcessServices> services;
  std::shared_ptr<HelperBoard> board = std::make_shared<HelperBoard>();
  platform::foundation::OutputCapture output;
};

// A method of the channel with keys it reads, or a name it does not know.
const char* const kMethods[] = {"access",    "init",       "get_tunnel_version", "on",   "off", "set_hive",
                                "set_token", "set_force_routing", "set_rules",   "print", "get_status"};
const char* const kKeys[] = {"tlsMode", "ip",        "port",       "hive",        "dnsProtocol", "ipv6Enable",
                             "app",     "uid",       "token",      "device",      "version",     "state",
                             "rules",   "deviceApp", "deviceName", "deviceBrand", "deviceModel", "deviceOsVersion",
                             "message"};

ui::Value fuzzedValue(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 4)) {
    case 0: return ui::Value();
    case 1: return ui::Value(input.ConsumeIntegral<int32_t>());
    case 2: return ui::Value(input.ConsumeBool());
    case 3: return ui::Value(ui::List{ui::Value(input.ConsumeRandomLengthString(16))});
    default: return ui::Value(input.ConsumeRandomLengthString(24));
  }
}

// A call made of the channel's own vocabulary, so that the input reaches the handlers.
ui::Bytes structuredCall(FuzzedDataProvider& input) {
  ui::Map arguments;
  int entries = input.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < entries; ++i) {
    arguments.push_back({ui::Value(input.PickValueInArray(kKeys)), fuzzedValue(input)});
  }
  ui::Value payload = input.ConsumeIntegralInRange(0, 15) == 0 ? fuzzedValue(input) : ui::Value(std::move(arguments));
  return ui::StandardMethodCodec::encodeMethodCall({input.PickValueInArray(kMethods), std::move(payload)});
}

platform::xpc::WireValue fuzzedWireValue(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0: return std::monostate{};
    case 1: return input.ConsumeBool();
    case 2: return std::string(input.PickValueInArray({"40", "41", "42", "43", "", "4a"}));
    default: return input.ConsumeRandomLengthString(16);
  }
}

// A reply for `member`: well-formed for its operation, or any list of values.
platform::xpc::Reply fuzzedReply(FuzzedDataProvider& input, const std::string& member) {
  platform::xpc::Reply reply;
  if (input.ConsumeBool()) {
    if (member == "getVersionWithCompletion") {
      reply = {std::string("v"), fuzzedWireValue(input)};
    } else if (member == "access") {
      reply = {input.ConsumeBool(), fuzzedWireValue(input), fuzzedWireValue(input)};
    } else if (member == "getTunnelVersion") {
      reply = {fuzzedWireValue(input)};
    }
    return reply;
  }
  int count = input.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < count; ++i) reply.push_back(fuzzedWireValue(input));
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();  // lives for the whole run; a fuzzer process never ends cleanly
  FuzzedDataProvider input(data, size);
  World& w = *world;

  platform::dispatch::ScopedMainQueue queueScope(w.queue);
  platform::machine::Machine::Scope machineScope(*w.machine);
  w.prepare(input.ConsumeBool());

  FuzzMessenger messenger;
  std::vector<std::shared_ptr<CallRecord>> calls;
  {
    auto plugin = VPNPlugin::create();
    ui::MethodChannel channel(messenger, kVPNChannelName);
    w.queue.async([&channel, weak = std::weak_ptr<VPNPlugin>(plugin)] {
      channel.setMethodCallHandler([weak](const ui::MethodCall& call, ui::MethodResult result) {
        if (auto target = weak.lock()) {
          target->handleMethodCall(call, std::move(result));
        } else {
          result.notImplemented();
        }
      });
    });
    w.queue.runUntilIdle();

    while (input.remaining_bytes() > 0) {
      switch (input.ConsumeIntegralInRange(0, 7)) {
        case 0:
        case 1: {  // the UI layer calls: raw bytes, or a call in the channel's vocabulary
          ui::Bytes message = input.ConsumeBool() ? input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange(0, 64))
                                                  : structuredCall(input);
          auto record = std::make_shared<CallRecord>();
          calls.push_back(record);
          w.queue.async([&messenger, record, message = std::move(message)] {
            messenger.deliver(message, [record](const std::optional<ui::Bytes>& reply) {
              if (!reply) fail("a call on the channel was not taken");
              if (record->answers.fetch_add(1) != 0) fail("a call was answered twice");
            });
          });
          w.queue.runUntilIdle();
          break;
        }
        case 2:
          w.queue.advanceBy(std::chrono::milliseconds(input.ConsumeIntegralInRange(0, 6000)));
          break;
        case 3:
        case 4: {  // the helper answers one waiting operation, maybe a second time
          auto pending = w.board->take(input.ConsumeIntegral<uint8_t>());
          if (!pending) break;
          pending->sink(fuzzedReply(input, pending->member));
          if (input.ConsumeIntegralInRange(0, 7) == 0) pending->sink(fuzzedReply(input, pending->member));
          w.queue.runUntilIdle();
          break;
        }
        case 5:  // the helper forgets one operation for good
          w.board->take(input.ConsumeIntegral<uint8_t>());
          w.queue.runUntilIdle();
          break;
        case 6:  // the helper crashes
          w.services->crash(kHelperMachServiceName);
          w.queue.runUntilIdle();
          break;
        default:  // the helper answers everything waiting at once
          for (auto pending = w.board->take(0); pending; pending = w.board->take(0)) {
            pending->sink(fuzzedReply(input, pending->member));
          }
          w.queue.runUntilIdle();
          break;
      }
    }
    // Every time-out gets its time; then the helper goes, with whatever it still holds.
    w.queue.advanceBy(60s);
    w.services->crash(kHelperMachServiceName);
    w.board->clear();
    w.queue.advanceBy(60s);
    w.queue.async([&channel] { channel.setMethodCallHandler(nullptr); });
    w.queue.runUntilIdle();
  }
  w.queue.advanceBy(60s);

  for (const auto& record : calls) {
    if (record->answers.load() != 1) fail("a call was left unanswered");
  }
  w.output.clear();
  return 0;
}
