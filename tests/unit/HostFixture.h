// A fresh simulated machine for each test: a temporary root, an application bundle that carries
// helper build 42, the in-process XPC transport with a scripted helper, a programmed
// authorization agent, a virtual-time main queue and captured standard output.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "bridge/VPNPlugin.h"
#include "helperlink/HelperConstants.h"
#include "platform/dispatch/VirtualQueue.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StandardOutput.h"
#include "platform/machine/Machine.h"
#include "platform/security/AuthorizationAgent.h"
#include "platform/uiengine/MethodCall.h"
#include "platform/xpc/InProcess.h"
#include "tests/unit/FakeHelper.h"

using namespace std::chrono_literals;

// A method answer that compares and prints readably in test failures.
struct Answer {
  platform::uiengine::MethodAnswer value;
  bool operator==(const Answer&) const = default;
  friend void PrintTo(const Answer& answer, std::ostream* out) { *out << platform::uiengine::describe(answer.value); }
};
namespace ui = platform::uiengine;

// The answers one method call received (there must be exactly one).
class AnswerLog {
 public:
  void add(ui::MethodAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  [[nodiscard]] std::vector<ui::MethodAnswer> all() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  [[nodiscard]] size_t count() const { return all().size(); }
  [[nodiscard]] bool answered() const { return count() > 0; }
  // The one answer; fails the test when there is not exactly one.
  [[nodiscard]] Answer only() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ui::MethodAnswer> answers_;
};

Answer nullAnswer();
Answer stringAnswer(const std::string& text);
Answer errorAnswer(const std::string& code, const std::string& message);
Answer notImplementedAnswer();

// Builds an argument map of strings; use ui::Value{} for an explicit null.
ui::Value args(std::initializer_list<std::pair<std::string, ui::Value>> entries);

// An authorization agent that holds every prompt until the test releases it, as an
// administrator who has not answered yet. A prompt on `forbidden` (a thread that must never
// wait for an administrator) is a test failure and is allowed at once.
class HoldingAuthorizationAgent final : public platform::security::AuthorizationAgent {
 public:
  explicit HoldingAuthorizationAgent(std::thread::id forbidden) : forbidden_(forbidden) {}
  platform::security::AuthorizationVerdict ask(const platform::security::AuthorizationRequest& request) override;
  // Lets every held prompt and every later one be allowed.
  void release();
  [[nodiscard]] int asked() const;
  [[nodiscard]] int waiting() const;
  // Waits until a prompt is held (and not yet released) or `done` (guarded by this agent's
  // lock) becomes true.
  void waitUntilHoldingOr(const std::shared_ptr<bool>& done);
  void markDone(const std::shared_ptr<bool>& done);

 private:
  const std::thread::id forbidden_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  bool released_ = false;
  int asked_ = 0;
  int waiting_ = 0;
};

class HostFixture : public ::testing::Test {
 protected:
  HostFixture();
  ~HostFixture() override;
  void TearDown() override;

  static constexpr const char* kCarriedBuild = "42";

  // The plugin, created on first use.
  VPNPlugin& plugin();
  std::shared_ptr<VPNPlugin> pluginPtr();
  // Sends one method call on the main queue and returns its answer log.
  std::shared_ptr<AnswerLog> call(const std::string& method, ui::Value arguments = {});
  // Moves virtual time on, running what falls due and settling the reply thread.
  void advance(platform::dispatch::Duration step) { queue_.advanceBy(step); }
  void settle() { queue_.runUntilIdle(); }

  // Puts a helper of `build` at the install path and registers its job, as an earlier
  // installation would have.
  void installHelper(const std::string& build);
  bool helperFileExists() const;
  std::string installedProgram() const;
  // Rewrites the bundle's Info.plist with these entries (nothing: no Info.plist at all).
  void writeInfoPlist(std::optional<platform::foundation::PropertyDictionary> entries);
  std::vector<std::string> output() const { return output_.lines(); }
  // Makes the machine's administrator a HoldingAuthorizationAgent that must never be asked on
  // the transport's reply thread.
  std::shared_ptr<HoldingAuthorizationAgent> holdAuthorization();
  std::filesystem::path bundlePath() const { return bundle_; }
  std::string expectedDylib() const { return (bundle_ / "Contents" / "Frameworks" / "core.dylib").string(); }

  platform::dispatch::VirtualQueue queue_;
  std::filesystem::path root_;
  std::filesystem::path bundle_;
  std::unique_ptr<platform::machine::Machine> machine_;
  std::shared_ptr<platform::xpc::InProcessServices> services_;
  std::shared_ptr<platform::security::ProgrammedAuthorizationAgent> agent_;
  std::shared_ptr<HelperScript> script_ = std::make_shared<HelperScript>();
  platform::foundation::OutputCapture output_;
  std::shared_ptr<HoldingAuthorizationAgent> holdingAgent_;

 private:
  std::unique_ptr<platform::dispatch::ScopedMainQueue> queueScope_;
  std::unique_ptr<platform::machine::Machine::Scope> machineScope_;
  std::shared_ptr<VPNPlugin> plugin_;
  std::mutex misuseMutex_;
  std::vector<std::string> misuse_;
  ui::MethodResult::MisuseHandler previousMisuseHandler_;
};
