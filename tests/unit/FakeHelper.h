// A scripted helper for unit tests. Every launch of the helper program makes a FakeHelper that
// records each operation it receives into a shared script, and replies as the script says: at
// once, after a virtual delay, or never. It is served through the real message encoding.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helperlink/TRVHelperProtocol.h"
#include "platform/dispatch/Queue.h"
#include "platform/xpc/InProcess.h"

struct HelperCall {
  int instance;  // which launch of the helper received it (1 = first)
  std::string member;
  std::vector<std::string> arguments;
  bool operator==(const HelperCall&) const = default;
};

class HelperScript {
 public:
  enum class Timing { Immediate, Delayed, Never };
  struct Plan {
    Timing timing = Timing::Immediate;
    platform::dispatch::Duration delay{};
  };

  // Knobs; an empty member applies to every operation without a plan of its own.
  void replyAfter(const std::string& member, platform::dispatch::Duration delay) {
    set(member, {Timing::Delayed, delay});
  }
  void neverReply(const std::string& member) { set(member, {Timing::Never, {}}); }
  void replyAtOnce(const std::string& member) { set(member, {Timing::Immediate, {}}); }
  void setAccessReply(bool flag, OptionalString code, OptionalString name) {
    std::lock_guard lock(mutex_);
    access_ = {flag, std::move(code), std::move(name)};
  }
  void setTunnelVersion(OptionalString version) {
    std::lock_guard lock(mutex_);
    tunnelVersion_ = std::move(version);
  }
  // The build a helper launched from `program` reports (its version is "v" + build).
  void setBuildOverride(OptionalString build) {
    std::lock_guard lock(mutex_);
    buildOverride_ = std::move(build);
  }

  std::vector<HelperCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> members() const;
  std::vector<HelperCall> callsTo(const std::string& member) const;
  void clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // Used by FakeHelper.
  Plan planFor(const std::string& member) const;
  void record(HelperCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  struct AccessReply {
    bool flag = true;
    OptionalString code;
    OptionalString name;
  };
  AccessReply accessReply() const {
    std::lock_guard lock(mutex_);
    return access_;
  }
  OptionalString tunnelVersion() const {
    std::lock_guard lock(mutex_);
    return tunnelVersion_;
  }
  OptionalString buildOverride() const {
    std::lock_guard lock(mutex_);
    return buildOverride_;
  }
  int nextInstance() {
    std::lock_guard lock(mutex_);
    return ++instances_;
  }

 private:
  void set(const std::string& member, Plan plan) {
    std::lock_guard lock(mutex_);
    plans_[member] = plan;
  }
  mutable std::mutex mutex_;
  std::map<std::string, Plan> plans_;
  std::vector<HelperCall> calls_;
  AccessReply access_;
  OptionalString tunnelVersion_ = std::string("core 2.7.1");
  OptionalString buildOverride_;
  int instances_ = 0;
};

// Registers the program "helper-build:<build>" with the services: each launch is a FakeHelper
// of that build, sharing `script`.
void addFakeHelperProgram(platform::xpc::InProcessServices& services, const std::string& build,
                          std::shared_ptr<HelperScript> script);
std::string fakeHelperProgramName(const std::string& build);
