// The bounds on the questions a root service asks polkit: per uid, in all, turns between uids,
// and what becomes of a question polkit never saw. On virtual time, against an authority that
// answers when the test says.
#include "helper/PolkitQuestions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/dispatch/VirtualQueue.h"

namespace {
namespace polkit = platform::security::polkit;
using helper::PolkitQuestions;
using Admission = PolkitQuestions::Admission;
using namespace std::chrono_literals;

class QuestionsFixture : public ::testing::Test {
 protected:
  struct Sent {
    polkit::Subject subject;
    std::function<void(const polkit::Verdict&)> answered;
  };

  std::unique_ptr<PolkitQuestions> make(PolkitQuestions::Limits limits) {
    return std::make_unique<PolkitQuestions>(
        limits, queue, [this](const polkit::Subject& subject, std::function<void(const polkit::Verdict&)> answered,
                              std::string& why) {
          sentPids.push_back(subject.pid);
          if (unsendable) {
            why = "out of memory";
            return false;
          }
          out.push_back({subject, std::move(answered)});
          return true;
        });
  }

  // Asks about process `pid` of `uid`; its answer goes to `answers` as "<pid> <answer>".
  Admission ask(uid_t uid, pid_t pid) {
    return questions->ask(uid, polkit::Subject::process(pid, 1, uid), [this, pid](const polkit::Verdict& verdict) {
      answers.push_back(std::to_string(pid) + (verdict.answer == polkit::Answer::Authorized ? " yes" : " failed"));
    });
  }

  // Answers the question out longest.
  void answer(polkit::Answer answer, const std::string& errorName = {}) {
    ASSERT_FALSE(out.empty());
    Sent sent = std::move(out.front());
    out.erase(out.begin());
    sent.answered(polkit::Verdict{answer, false, "why", errorName});
  }

  platform::dispatch::VirtualQueue queue;
  std::vector<pid_t> sentPids;
  std::vector<Sent> out;
  std::vector<std::string> answers;
  bool unsendable = false;
  std::unique_ptr<PolkitQuestions> questions = make({2, 3, 4, 2, 100ms});
};

TEST_F(QuestionsFixture, AUidsFloodTakesItsOwnShareAndWaitsOrIsBusyAlone) {
  std::vector<Admission> flood;
  for (pid_t pid = 1; pid <= 7; ++pid) flood.push_back(ask(10, pid));
  EXPECT_EQ(flood, (std::vector<Admission>{Admission::Asked, Admission::Asked, Admission::Waiting, Admission::Waiting,
                                           Admission::Waiting, Admission::Busy, Admission::Busy}));
  EXPECT_EQ(ask(20, 21), Admission::Asked) << "another uid has its own share";
  EXPECT_EQ(ask(30, 31), Admission::Asked);
  EXPECT_EQ(ask(40, 41), Admission::Waiting) << "all slots are out";
  EXPECT_EQ(sentPids, (std::vector<pid_t>{1, 2, 21, 31}));
  EXPECT_FALSE(questions->admits(10));
  EXPECT_TRUE(questions->admits(40));
}

TEST_F(QuestionsFixture, UidsWaitingForASlotTakeTurns) {
  for (pid_t pid = 1; pid <= 5; ++pid) ask(10, pid);  // 2 out, 3 waiting
  ask(20, 21);
  ask(20, 22);  // all 4 slots out
  ask(30, 31);
  ask(30, 32);
  ask(40, 41);
  // Each slot that frees goes to the next uid in turn, the uid that had it to the back; a uid
  // never has more than its share out (5 waits for one of 3 and 4).
  for (int i = 0; i < 6; ++i) answer(polkit::Answer::Authorized);
  EXPECT_EQ(sentPids, (std::vector<pid_t>{1, 2, 21, 22, 31, 41, 3, 32, 4}));
  answer(polkit::Answer::Authorized);
  EXPECT_EQ(sentPids.back(), 5);
}

TEST_F(QuestionsFixture, AQuestionTheBusTurnedAwayIsAskedAgainKeepingItsSlot) {
  questions = make({1, 1, 4, 2, 100ms});
  ask(10, 1);
  ask(10, 2);  // waits behind it
  answer(polkit::Answer::Failed, "org.freedesktop.DBus.Error.LimitsExceeded");
  EXPECT_TRUE(answers.empty());
  queue.advanceBy(99ms);
  EXPECT_EQ(sentPids, (std::vector<pid_t>{1})) << "not before its delay";
  queue.advanceBy(1ms);
  EXPECT_EQ(sentPids, (std::vector<pid_t>{1, 1})) << "again, and the one behind it still waits";
  answer(polkit::Answer::Failed, "org.freedesktop.DBus.Error.NoMemory");
  queue.advanceBy(200ms);
  EXPECT_EQ(sentPids, (std::vector<pid_t>{1, 1, 1}));
  answer(polkit::Answer::Failed, "org.freedesktop.DBus.Error.LimitsExceeded");
  EXPECT_EQ(answers, std::vector<std::string>{"1 failed"}) << "retries are bounded";
  EXPECT_EQ(sentPids, (std::vector<pid_t>{1, 1, 1, 2}));
}

TEST_F(QuestionsFixture, OtherFailuresAreAnsweredAtOnce) {
  for (const char* error : {"org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.ServiceUnknown", ""}) {
    SCOPED_TRACE(error);
    answers.clear();
    sentPids.clear();
    ask(10, 1);
    answer(polkit::Answer::Failed, error);
    EXPECT_EQ(answers, std::vector<std::string>{"1 failed"});
    EXPECT_EQ(sentPids.size(), 1u);
  }
}

TEST_F(QuestionsFixture, AQuestionThatCannotBeSentIsTriedAgainAndNeverAnsweredInsideAsk) {
  unsendable = true;
  {
    SCOPED_TRACE("no retries");
    questions = make({2, 3, 4, 0, 100ms});
    EXPECT_EQ(ask(10, 1), Admission::Asked);
    EXPECT_TRUE(answers.empty()) << "answered inside ask()";
    queue.runUntilIdle();
    EXPECT_EQ(answers, std::vector<std::string>{"1 failed"});
  }
  answers.clear();
  sentPids.clear();
  questions = make({2, 3, 4, 2, 100ms});
  EXPECT_EQ(ask(10, 1), Admission::Asked);
  EXPECT_TRUE(answers.empty());
  queue.advanceBy(1s);
  EXPECT_EQ(sentPids, (std::vector<pid_t>{1, 1, 1}));
  EXPECT_EQ(answers, std::vector<std::string>{"1 failed"});
  EXPECT_EQ(questions->outstanding(), 0u);
  EXPECT_EQ(questions->out(), 0u);
}

}  // namespace
