// A private machine on a bus of its own, for the benchmarks that cross processes: the machine
// bus launcher and dbus-daemon as real processes, the D-Bus transport, an authorization agent
// that allows, and the host's main queue running on a thread of its own. The helper is not
// installed; installHelperBare() puts it in place without the host.
//
// One machine at a time per process: it installs itself as the current machine and main queue.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/Measure.h"
#include "bridge/VPNPlugin.h"
#include "platform/dispatch/RunLoopQueue.h"
#include "platform/machine/Machine.h"
#include "platform/security/AuthorizationAgent.h"
#include "platform/uiengine/MethodCall.h"
#include "platform/xpc/DBus.h"

namespace bench {

class BusMachine {
 public:
  BusMachine();
  ~BusMachine();
  BusMachine(const BusMachine&) = delete;
  BusMachine& operator=(const BusMachine&) = delete;

  // Runs `task` on the main queue later; returns at once.
  void post(platform::dispatch::Task task) { queue_.async(std::move(task)); }
  // Runs `task` on the main queue and waits for it.
  void onMain(platform::dispatch::Task task);
  // The plugin, made on the main queue at the first call.
  std::shared_ptr<VPNPlugin> plugin();

  // Copies the carried helper to its install path and registers its activation with the bus,
  // as the blessing would, without authorization or the host.
  void installHelperBare();
  // Messages to `member` reach the helper and are never answered.
  void setSilent(const std::string& member);

  [[nodiscard]] const std::string& busAddress() const { return address_; }
  [[nodiscard]] std::string dylib() const;
  // The machine's bus log (its bus's and helper's standard error), its last lines headed by its
  // path: why a helper did not answer as it should.
  [[nodiscard]] std::string busLogTail() const;

 private:
  std::filesystem::path root_;
  std::string address_;
  pid_t launcher_ = -1;
  std::unique_ptr<platform::machine::Machine> machine_;
  std::shared_ptr<platform::xpc::DBusServices> services_;
  std::shared_ptr<platform::security::ProgrammedAuthorizationAgent> agent_;
  std::unique_ptr<platform::machine::Machine::Scope> machineScope_;
  platform::dispatch::RunLoopQueue queue_;
  std::unique_ptr<platform::dispatch::ScopedMainQueue> queueScope_;
  std::thread mainThread_;
  std::shared_ptr<VPNPlugin> plugin_;
};

// A bare sd-bus client of the machine's bus: the same operations as the host sends, without
// the host.
class BareClient {
 public:
  explicit BareClient(const std::string& address);
  ~BareClient();
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  // One synchronous "getTunnelVersion" to the helper's well-known name (activating it if need
  // be); true when the helper answered.
  bool getTunnelVersion(const std::string& dylib);
  // `count` asynchronous "getTunnelVersion" calls with at most `window` in flight; returns how
  // many the helper answered (the rest failed, with LimitsExceeded for instance).
  int getTunnelVersions(const std::string& dylib, int count, int window);

 private:
  sd_bus_message* newGetTunnelVersion(const std::string& dylib);

  sd_bus* bus_ = nullptr;
  std::string path_;
};

// Waits for a count of answers given on other threads.
class AnswerCounter {
 public:
  void add() {
    count_.fetch_add(1, std::memory_order_release);
    count_.notify_all();
  }
  // Waits until `target` answers have come.
  void waitFor(int target);
  // Waits until `target` answers have come or `limit` has passed; true when they came.
  bool waitFor(int target, std::chrono::milliseconds limit);
  [[nodiscard]] int count() const { return count_.load(std::memory_order_acquire); }
  void reset() { count_.store(0, std::memory_order_release); }

 private:
  std::atomic<int> count_{0};
};

std::string pathToBundle();
std::string pathToTool(const std::string& name);

}  // namespace bench
