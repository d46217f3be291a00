// An in-process machine on virtual time, reached as the UI layer reaches the host: method calls
// encoded with the engine's codec go over the VPN channel of a real engine (registrar, channel,
// codec, VPNPlugin), the helper is an in-process service object launched from an installed job,
// and the 5-second time-outs run when the benchmark moves the clock.
//
// Everything runs on the thread that made the machine, except the transport's reply thread and
// the engine's UI thread, which runUntilIdle() waits for. One machine at a time per process.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "platform/dispatch/VirtualQueue.h"
#include "platform/machine/Machine.h"
#include "platform/security/AuthorizationAgent.h"
#include "platform/uiengine/Engine.h"
#include "platform/xpc/InProcess.h"

namespace bench {

class InProcessMachine {
 public:
  // Answering: the helper replies to each message at once. Silent: it receives every message
  // and never replies.
  enum class Helper { Answering, Silent };
  explicit InProcessMachine(Helper helper);
  ~InProcessMachine();
  InProcessMachine(const InProcessMachine&) = delete;
  InProcessMachine& operator=(const InProcessMachine&) = delete;

  // The UI layer sends one "get_tunnel_version" on the VPN channel; it is handled when the
  // queue runs. Answers are counted below.
  void sendGetTunnelVersion();
  // Runs what is due on the main queue, then waits for the reply thread and the UI thread.
  void runUntilIdle();
  // Moves the clock on by the reply time-out, so that every time-out armed so far runs.
  void passTimeOut();

  // Answers that reached the UI layer: all of them, and those that carried the helper's reply.
  [[nodiscard]] long answers() const { return answers_.load(); }
  [[nodiscard]] long helperAnswers() const { return helperAnswers_.load(); }

 private:
  std::filesystem::path root_;
  platform::dispatch::VirtualQueue queue_;
  std::unique_ptr<platform::machine::Machine> machine_;
  std::shared_ptr<platform::xpc::InProcessServices> services_;
  std::shared_ptr<platform::security::ProgrammedAuthorizationAgent> agent_;
  std::unique_ptr<platform::dispatch::ScopedMainQueue> queueScope_;
  std::unique_ptr<platform::machine::Machine::Scope> machineScope_;
  std::shared_ptr<platform::uiengine::Engine> engine_;
  std::unique_ptr<platform::uiengine::PluginRegistrar> registrar_;
  const std::string channel_;  // the VPN channel's name, as the UI layer keeps it
  platform::uiengine::Bytes encodedCall_;
  std::atomic<long> answers_{0};
  std::atomic<long> helperAnswers_{0};
};

}  // namespace bench
