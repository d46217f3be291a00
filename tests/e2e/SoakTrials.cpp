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
  // Empty when the call got an answer that is not an error; else what it got, for the report.
  std::string failure(const std::string& what, const std::shared_ptr<CallAnswer>& answer) const {
    auto value = answer->wait(kAnswerLimit);
    if (value && !std::holds_alternative<ui::ErrorAnswer>(*value)) return {};
    return what + " was answered " + describeAnswer(value);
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

// Each trial returns why it failed, or nothing when it passed.
using Cause = std::string;

Cause helperKilled(PrivateMachine& m, Trial& t) {
  t.sendSettings();
  if (auto failed = t.failure("access", t.call("access")); !failed.empty()) return failed;
  auto before = m.helperPid();
  if (!before) return "no helper on the bus after access";
  for (int i = 0; i < 10; ++i) t.call(i % 2 == 0 ? "get_tunnel_version" : "off");
  ::kill(*before, SIGKILL);
  for (int i = 0; i < 10; ++i) t.call(i % 2 == 0 ? "get_tunnel_version" : "on", args({{"tlsMode", "1"}}));
  auto after = m.waitForOtherHelper(*before, "on", 10s);
  if (!after) return "no relaunched helper recorded \"on\" within 10 s";
  if (!coreHolds(m, *after, kSettings)) return "the relaunched helper did not get every setting replayed";
  return t.failure("get_tunnel_version after the relaunch", t.call("get_tunnel_version"));
}

Cause update(PrivateMachine& m, Trial& t) {
  m.installOlderHelper();
  t.sendSettings();
  auto old = m.helperPid();
  if (!old) return "the older helper is not on the bus";
  if (auto failed = t.failure("access", t.call("access")); !failed.empty()) return failed;
  auto fresh = m.waitForOtherHelper(*old, "on", 15s);
  if (!fresh) return "no replacing helper recorded \"on\" within 15 s";
  if (!coreHolds(m, *fresh, kSettings)) return "the replacing helper did not get every setting replayed";
  return t.failure("get_tunnel_version after the update", t.call("get_tunnel_version"));
}

Cause busRestart(PrivateMachine& m, Trial& t) {
  t.sendSettings();
  if (auto failed = t.failure("access", t.call("access")); !failed.empty()) return failed;
  auto before = m.helperPid();
  if (!before) return "no helper on the bus after access";
  m.restartBus();
  // The host's link goes on at the same address: calls reach a newly launched helper.
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 5; ++i) t.call("get_tunnel_version");
  auto answer = t.call("get_tunnel_version")->wait(kAnswerLimit);
  if (!answer || ui::describe(*answer) != "success(\"veltrano-core 2.7.1\")") {
    return "get_tunnel_version after the restart was answered " + describeAnswer(answer);
  }
  auto after = m.helperPid();
  if (!after || *after == *before) return "no new helper after the restart";
  return {};
}

Cause invalidation(PrivateMachine& m, Trial& t) {
  m.installHelperFileOnly();
  auto first = t.call("on", args({{"tlsMode", "1"}}));
  first->wait(kAnswerLimit);
  if (m.output() != std::vector<std::string>{"Unable to connect to Helper although it is installed"}) {
    std::string printed;
    for (const auto& line : m.output()) printed += "\n    " + line;
    return "the host printed, for a helper it cannot launch:" + (printed.empty() ? " nothing" : printed);
  }
  m.registerHelperJob();
  auto second = t.call("on", args({{"tlsMode", "1"}}));
  if (auto failed = t.failure("on after the helper was registered", second); !failed.empty()) return failed;
  if (second->latency() >= 3000ms) return "on after the helper was registered took " + std::to_string(second->latency().count()) + " ms";
  return {};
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
  const std::vector<std::pair<std::string, std::function<Cause(PrivateMachine&, Trial&)>>> all{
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
      Cause cause;
      std::string log;
      {
        PrivateMachine m;
        Trial trial(m);
        cause = found->second(m, trial);
        size_t once = trial.answeredOnce();
        if (cause.empty() && once != trial.sent()) {
          cause = std::to_string(trial.sent() - once) + " of " + std::to_string(trial.sent()) +
                  " calls were not answered exactly once";
        }
        tally.sent += trial.sent();
        tally.once += once;
        if (!cause.empty()) log = m.busLogTail();
      }
      ++tally.run;
      tally.passed += cause.empty() ? 1 : 0;
      if (cause.empty()) {
        std::fprintf(stderr, "round %d %s: passed\n", round, kind.c_str());
      } else {
        std::fprintf(stderr, "round %d %s: FAILED: %s\n%s", round, kind.c_str(), cause.c_str(), log.c_str());
      }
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
