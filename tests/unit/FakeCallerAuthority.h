// The system as the helper's and the blessing service's gates see it, played by a test: the bus's
// word about each connection, the processes behind them (by the pid the bus recorded, or as the
// makers of the sockets that prove them), and polkit's answers, given when the test says.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "helper/CallerGate.h"
#include "platform/dispatch/Queue.h"

namespace helper::testing {

namespace polkit = platform::security::polkit;

constexpr uid_t kDesktopUser = 1000;
constexpr uid_t kOtherUser = 1001;

class FakeCallerAuthority final : public CallerAuthority {
 public:
  explicit FakeCallerAuthority(platform::dispatch::Queue& answers) : queue(&answers) {}

  struct Process {
    uid_t realUid = kDesktopUser;
    uid_t effectiveUid = kDesktopUser;
    uint64_t startTime = 4242;
    bool exited = false;
    std::set<int> holding;  // the open files it holds, by the test's descriptor numbers
  };
  struct Question {
    polkit::Subject subject;
    std::string action;
    std::function<void(const polkit::Verdict&)> answered;
  };

  void connect(const std::string& sender, uid_t uid, pid_t pid) { connections[sender] = {uid, pid}; }

  // Answered on `queue` (the bus's word as it was when asked), as the bus answers later.
  void lookUp(const std::string& sender,
              platform::UniqueFunction<void(std::optional<BusCredentials>)> done) override {
    ++lookedUp;
    std::optional<BusCredentials> credentials;
    if (auto found = connections.find(sender); found != connections.end()) {
      credentials.emplace();
      credentials->uid = found->second.first;
      credentials->pid = found->second.second;
    }
    queue->async([done = std::move(done), credentials = std::move(credentials)]() mutable {
      done(std::move(credentials));
    });
  }

  std::unique_ptr<ProcessHandle> openProcess(BusCredentials& credentials, std::string& why) override {
    openedByPid.push_back(credentials.pid);
    if (processes.count(credentials.pid) == 0) {
      why = "no such process";
      return nullptr;
    }
    return std::make_unique<Handle>(*this, credentials.pid);
  }

  // The maker of socket `socket` is the process makers[socket], if the kernel names makers.
  std::unique_ptr<ProcessHandle> makerOf(int socket, std::optional<uid_t> /*uid*/, bool& unsupported,
                                         std::string& why) override {
    unsupported = !proofs;
    auto maker = makers.find(socket);
    if (!proofs || maker == makers.end() || processes.count(maker->second) == 0) {
      why = proofs ? "the maker of the socket is gone" : "not supported";
      return nullptr;
    }
    return std::make_unique<Handle>(*this, maker->second);
  }

  bool proofsPossible() override { return proofs; }

  bool checkAuthorization(const polkit::Subject& subject, const std::string& action,
                          std::function<void(const polkit::Verdict&)> answered, std::string& why) override {
    ++asked;
    if (unreachable) {
      why = "no bus";
      return false;
    }
    questions.push_back({subject, action, std::move(answered)});
    return true;
  }

  // Answers the oldest question still open (or the one about `pid`).
  void answer(polkit::Answer answer, bool challenge = false, const std::string& errorName = {},
              std::optional<pid_t> pid = std::nullopt) {
    auto question = questions.begin();
    if (pid) {
      while (question != questions.end() && question->subject.pid != *pid) ++question;
    }
    ASSERT_NE(question, questions.end()) << "polkit was not asked";
    Question taken = std::move(*question);
    questions.erase(question);
    taken.answered(polkit::Verdict{answer, challenge, answer == polkit::Answer::Failed ? "timed out" : "", errorName});
  }

  platform::dispatch::Queue* queue;
  std::map<std::string, std::pair<uid_t, pid_t>> connections;
  std::map<pid_t, Process> processes;
  std::map<int, pid_t> makers;  // socket -> the process that made it
  std::vector<Question> questions;
  std::vector<pid_t> openedByPid;  // the pids a process was looked for by
  bool proofs = false;             // whether the kernel names a socket's maker
  bool unreachable = false;        // no question can be sent
  int asked = 0;                   // questions sent, retries included
  int lookedUp = 0;                // connections the bus was asked about

 private:
  // A handle that follows the fake process of its pid, as a pidfd follows its process.
  class Handle final : public ProcessHandle {
   public:
    Handle(FakeCallerAuthority& authority, pid_t pid) : authority_(authority), pid_(pid) {}
    [[nodiscard]] pid_t pid() const override { return pid_; }
    std::optional<Facts> facts() override {
      const Process& process = authority_.processes.at(pid_);
      if (process.exited) return std::nullopt;
      return Facts{process.realUid, process.effectiveUid, process.startTime};
    }
    bool exited() override { return authority_.processes.at(pid_).exited; }
    bool holds(int fd) override {
      const Process& process = authority_.processes.at(pid_);
      return !process.exited && process.holding.count(fd) != 0;
    }

   private:
    FakeCallerAuthority& authority_;
    pid_t pid_;
  };
};

}  // namespace helper::testing
