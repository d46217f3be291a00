// Repeats the end-to-end fault trials and counts how they fare; run by scripts/soak, not by CI.
//
//   soak_trials <rounds> [kind ...]
//
// Kinds: helper-killed (the helper is killed while calls are in flight), update (an older helper
// is replaced), bus-restart (the machine's bus and helper restart under a running host),
// invalidation (a helper that cannot be launched, then can). Each trial runs in a fresh private
// machine. Prints, per kind, the trials passed out of those run and the calls answered exactly
// once out of those sent; exits non-zero when any trial failed.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/PrivateMachine.h"

namespace {

constexpr auto kAnswerLimit = 15s;

// The calls of one trial, and what became of them.
class Trial {
 public:
  explicit Trial(PrivateMachine& m) : m_(m) {}

  std::shared_ptr<CallAnswer> call(const std::string& method, ui::Value arguments = {}) {
    calls_.push_back(m_.call(method, std::move(arguments)));
    return calls_.back();
  }
  void sendSettings() {
    call("init", args({{"app", "veltrano"}, {"device_name", "soak"}, {"device_brand", "b"}, {"device_model", "m"},
                       {"device_os_version", "1"}}));
    call("set_token", args({{"app", "veltrano"}, {"uid", "u"}, {"token", "soak-token"}, {"device", "d"},
                            {"version", "1"}}));
    call("set_hive", args({{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "eu-1"}}));
    call("on", args({{"tlsMode", "1"}}));
    for (const auto& answer : calls_) answer->wait(kAnswerLimit);
  }
  bool succeeded(const std::shared_ptr<CallAnswer>& answer) const {
    auto value = answer->wait(kAnswerLimit);
    return value && !std::holds_alternative<ui::ErrorAnswer>(*value);
  }
  // Waits for every call's answer; how many were answered exactly once.
  size_t answeredOnce() const {
    for (const auto& answer : calls_) answer->wait(kAnswerLimit);
    std::this_thread::sleep_for(6s);  // past every time-out: a second answer would have come by now
    size_t once = 0;
    for (const auto& answer : calls_) once += answer->count() == 1 ? 1 : 0;
    return once;
  }
  size_t sent() const { return calls_.size(); }

 private:
  PrivateMachine& m_;
  std::vector<std::shared_ptr<CallAnswer>> calls_;
};

bool coreHolds(PrivateMachine& m, pid_t pid, const std::vector<std::string>& operations) {
  return m.waitForRecords(
      [&](const std::vector<CoreRecord>& records) {
        for (const auto& operation : operations) {
          bool found = false;
          for (const auto& r : records) found = found || (r.pid == pid && r.operation == operation);
          if (!found) return false;
        }
        return true;
      },
      10s);
}

const std::vector<std::string> kSettings{"init", "set_token", "set_hive", "on"};

bool helperKilled(PrivateMachine& m, Trial& t) {
  t.sendSettings();
  if (!t.succeeded(t.call("access"))) return false;
  auto before = m.helperPid();
  if (!before) return false;
  for (int i = 0; i < 10; ++i) t.call(i % 2 == 0 ? "get_tunnel_version" : "off");
  ::kill(*before, SIGKILL);
  for (int i = 0; i < 10; ++i) t.call(i % 2 == 0 ? "get_tunnel_version" : "on", args({{"tlsMode", "1"}}));
  auto after = m.waitForOtherHelper(*before, "on", 10s);
  return after && coreHolds(m, *after, kSettings) && t.succeeded(t.call("get_tunnel_version"));
}

bool update(PrivateMachine& m, Trial& t) {
  m.installOlderHelper();
  t.sendSettings();
  auto old = m.helperPid();
  if (!old || !t.succeeded(t.call("access"))) return false;
  auto fresh = m.waitForOtherHelper(*old, "on", 15s);
  return fresh && coreHolds(m, *fresh, kSettings) && t.succeeded(t.call("get_tunnel_version"));
}

bool busRestart(PrivateMachine& m, Trial& t) {
  t.sendSettings();
  if (!t.succeeded(t.call("access"))) return false;
  auto before = m.helperPid();
  if (!before) return false;
  m.restartBus();
  // The host's link goes on at the same address: calls reach a newly launched helper.
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 5; ++i) t.call("get_tunnel_version");
  auto answer = t.call("get_tunnel_version")->wait(kAnswerLimit);
  auto after = m.helperPid();
  return answer && ui::describe(*answer) == "success(\"veltrano-core 2.7.1\")" && after && *after != *before;
}

bool invalidation(PrivateMachine& m, Trial& t) {
  m.installHelperFileOnly();
  auto first = t.call("on", args({{"tlsMode", "1"}}));
  first->wait(kAnswerLimit);
  if (m.output() != std::vector<std::string>{"Unable to connect to Helper although it is installed"}) return false;
  m.registerHelperJob();
  auto second = t.call("on", args({{"tlsMode", "1"}}));
  return t.succeeded(second) && second->latency() < 3000ms;
}

struct Tally {
  int run = 0;
  int passed = 0;
  size_t sent = 0;
  size_t once = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <rounds> [helper-killed|update|bus-restart|invalidation ...]\n", argv[0]);
    return 2;
  }
  const long rounds = std::strtol(argv[1], nullptr, 10);
  const std::vector<std::pair<std::string, std::function<bool(PrivateMachine&, Trial&)>>> all{
      {"helper-killed", helperKilled}, {"update", update}, {"bus-restart", busRestart}, {"invalidation", invalidation}};
  std::vector<std::string> kinds(argv + 2, argv + argc);
  if (kinds.empty()) {
    for (const auto& [name, trial] : all) kinds.push_back(name);
  }
  std::map<std::string, Tally> tallies;
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& kind : kinds) {
      auto found = std::find_if(all.begin(), all.end(), [&](const auto& entry) { return entry.first == kind; });
      if (found == all.end()) {
        std::fprintf(stderr, "no trial kind %s\n", kind.c_str());
        return 2;
      }
      auto& tally = tallies[kind];
      bool passed = false;
      {
        PrivateMachine m;
        Trial trial(m);
        passed = found->second(m, trial);
        size_t once = trial.answeredOnce();
        passed = passed && once == trial.sent();
        tally.sent += trial.sent();
        tally.once += once;
      }
      ++tally.run;
      tally.passed += passed ? 1 : 0;
      std::fprintf(stderr, "round %d %s: %s\n", round, kind.c_str(), passed ? "passed" : "FAILED");
    }
  }
  bool allPassed = true;
  for (const auto& [kind, tally] : tallies) {
    std::printf("%-14s trials passed %d/%d   calls answered once %zu/%zu\n", kind.c_str(), tally.passed, tally.run,
                tally.once, tally.sent);
    allPassed = allPassed && tally.passed == tally.run;
  }
  return allPassed ? 0 : 1;
}
