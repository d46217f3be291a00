// A private machine for end-to-end tests: its own root folder, its own bus (the machine bus
// launcher and dbus-daemon as real processes), the D-Bus transport, a programmed authorization
// agent, and the host's pieces on a real run-loop main queue running on a thread of its own.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/VPNPlugin.h"
#include "platform/dispatch/RunLoopQueue.h"
#include "platform/foundation/StandardOutput.h"
#include "platform/machine/Machine.h"
#include "platform/security/AuthorizationAgent.h"
#include "platform/uiengine/MethodCall.h"
#include "platform/xpc/DBus.h"

namespace ui = platform::uiengine;
using namespace std::chrono_literals;

// The answers of one call, with a bounded real-time wait.
class CallAnswer {
 public:
  void add(ui::MethodAnswer answer);
  // Waits up to `limit` for the first answer.
  std::optional<ui::MethodAnswer> wait(std::chrono::milliseconds limit);
  [[nodiscard]] size_t count() const;
  // Time from the call to its first answer.
  [[nodiscard]] std::chrono::milliseconds latency() const;

  std::chrono::steady_clock::time_point sent = std::chrono::steady_clock::now();

 private:
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::vector<ui::MethodAnswer> answers_;
  std::chrono::steady_clock::time_point firstAt_;
};

// A map argument of a method call, as the UI layer sends it.
ui::Value args(std::initializer_list<std::pair<std::string, ui::Value>> entries);
// An answer as text for test messages; "no answer" when none came.
std::string describeAnswer(const std::optional<ui::MethodAnswer>& answer);
bool isNull(const std::optional<ui::MethodAnswer>& answer);

// One line of the sample core library's record.
struct CoreRecord {
  pid_t pid = 0;
  std::string operation;
  std::map<std::string, std::string> fields;
};

class PrivateMachine {
 public:
  PrivateMachine();
  ~PrivateMachine();
  PrivateMachine(const PrivateMachine&) = delete;
  PrivateMachine& operator=(const PrivateMachine&) = delete;

  // Runs `work` on the main queue and waits for it.
  void onMain(std::function<void()> work);
  // The plugin (made on the main queue at first use).
  std::shared_ptr<VPNPlugin> plugin();
  std::shared_ptr<CallAnswer> call(const std::string& method, ui::Value arguments = {});

  // Installs the older reference helper (build 41) as an earlier application would have.
  void installOlderHelper();
  // Installs a helper file with no way to launch it; registerHelperJob() adds the way.
  void installHelperFileOnly();
  void registerHelperJob();
  // The pid of the process that owns the helper's name, if any (asked of the bus).
  std::optional<pid_t> helperPid();
  void setSilent(const std::string& member);
  // Stops the machine's bus with its helper and starts a new one at the same address.
  void restartBus();
  std::vector<CoreRecord> coreRecords() const;
  // Waits until `ready` holds for the core records, up to `limit`.
  bool waitForRecords(const std::function<bool(const std::vector<CoreRecord>&)>& ready, std::chrono::milliseconds limit);
  // Waits for a record of `operation` from a helper process other than `previous` (a relaunched
  // or replacing helper) and returns that process's pid.
  std::optional<pid_t> waitForOtherHelper(pid_t previous, const std::string& operation, std::chrono::milliseconds limit);
  std::vector<std::string> output() const { return output_.lines(); }
  // Every file under the machine's root, read whole, and what was printed: for secrets.
  bool anyTraceContains(const std::string& text) const;
  // The last `lines` lines of the machine's bus log (its bus's and helpers' standard error),
  // headed by its path: what a failure message needs to say why.
  std::string busLogTail(size_t lines = 20) const;
  // The same for every machine alive in this process.
  static std::string busLogTails(size_t lines = 20);

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const std::string& busAddress() const { return address_; }
  [[nodiscard]] std::string installPath() const;
  [[nodiscard]] std::string dylib() const;
  platform::security::ProgrammedAuthorizationAgent& agent() { return *agent_; }
  platform::xpc::DBusServices& services() { return *services_; }

 private:
  void startBus();

  std::filesystem::path root_;
  std::string address_;
  pid_t launcher_ = -1;
  std::unique_ptr<platform::machine::Machine> machine_;
  std::shared_ptr<platform::xpc::DBusServices> services_;
  std::shared_ptr<platform::security::ProgrammedAuthorizationAgent> agent_;
  platform::foundation::OutputCapture output_;
  std::unique_ptr<platform::machine::Machine::Scope> machineScope_;
  platform::dispatch::RunLoopQueue queue_;
  std::unique_ptr<platform::dispatch::ScopedMainQueue> queueScope_;
  std::thread mainThread_;
  std::shared_ptr<VPNPlugin> plugin_;
};

std::string pathToBundle();
std::string pathToOlderHelper();
std::string pathToTool(const std::string& name);
// The build folder: owned by root (or the tests' user) and writable by nobody else, all the way up.
std::string pathToBuild();
