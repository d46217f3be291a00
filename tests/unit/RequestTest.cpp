// The request pattern: one answer per call, from the reply or from the 5-second time-out, and
// how the helper proxy is obtained.
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/unit/HostFixture.h"

namespace {

class RequestTest : public HostFixture {};

TEST_F(RequestTest, ReplyOrTimeOutAnswersExactlyOnce) {
  installHelper(kCarriedBuild);
  struct Case {
    const char* name;
    // When empty, the case scripts neverReply instead of a delayed reply.
    std::optional<platform::dispatch::Duration> replyAfter;  // nothing: never
    // In every case this is the earlier of replyAfter and the 5-second deadline.
    platform::dispatch::Duration answeredAt;
    Answer expected;
  };
  const std::vector<Case> cases{
      {"reply after 1 s", 1s, 1s, stringAnswer("core 2.7.1")},
      {"reply just before the deadline", 4999ms, 4999ms, stringAnswer("core 2.7.1")},
      // Both due at once: the reply was scheduled (by the helper) before the time-out was armed,
      // so it claims the call first; either way there is one answer.
      {"reply at the deadline", 5s, 5s, stringAnswer("core 2.7.1")},
      {"reply after 7 s", 7s, 5s, nullAnswer()},
      {"no reply", std::nullopt, 5s, nullAnswer()},
  };
  // All cases share one fixture and one clock. Each case ends 10 s after its answer, so its reply
  // and its time-out are both spent before the next call goes out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.replyAfter) {
      script_->replyAfter("getTunnelVersion", *c.replyAfter);
    } else {
      script_->neverReply("getTunnelVersion");
    }
    auto answer = call("get_tunnel_version");
    // Stopping 1 ms short of the expected moment shows that neither the reply nor the time-out
    // came early.
    advance(c.answeredAt - 1ms);
    EXPECT_FALSE(answer->answered());
    advance(1ms);
    EXPECT_EQ(answer->only(), c.expected);
    // Ten seconds covers both the deadline and the latest scripted reply at 7 s, so any second
    // answer would raise count().
    advance(10s);
    EXPECT_EQ(answer->count(), 1u);
  }
}

TEST_F(RequestTest, EachCallTimesOutFiveSecondsAfterItsOwnSendOnOneTimer) {
  installHelper(kCarriedBuild);
  script_->neverReply("iosOff");
  script_->replyAfter("iosOn", 3s);
  const std::vector<platform::dispatch::Duration> sentAt{0s, 1s, 1s, 2500ms};
  std::vector<std::shared_ptr<AnswerLog>> silent;
  for (size_t i = 0; i < sentAt.size(); ++i) {
    // Advances by the gap since the previous send, so the sends go out at 0 s, then +1 s, +0 s and
    // +1.5 s.
    advance(sentAt[i] - (i == 0 ? 0s : sentAt[i - 1]));
    silent.push_back(call("off"));
  }
  auto answeredByReply = call("on");  // at 2.5 s, answered at 5.5 s
  // Five calls are outstanding but only two tasks are queued: all five deadlines are served by a
  // single timer task.
  EXPECT_EQ(queue_.pendingTasks(), 2u) << "one time-out timer, and the helper's delayed reply";
  for (size_t i = 0; i < sentAt.size(); ++i) {
    SCOPED_TRACE(i);
    // The deadlines are 5 s, 6 s, 6 s and 7.5 s.
    const auto deadline = sentAt[i] + 5s;
    // For the second call sent at 1 s the clock already stands at 6 s, because the first call sent
    // at 1 s moved it there. Its unanswered check is skipped and only its null answer is checked.
    if (queue_.elapsed() < deadline) {
      advance(deadline - 1ms - queue_.elapsed());
      EXPECT_FALSE(silent[i]->answered());
      advance(1ms);
    }
    EXPECT_EQ(silent[i]->only(), nullAnswer());
    // A call sent later must still be waiting when the earlier one times out. Calls with the same
    // send time time out together, so they are not compared.
    if (i + 1 < sentAt.size() && sentAt[i + 1] > sentAt[i]) {
      EXPECT_FALSE(silent[i + 1]->answered());
    }
  }
  // The clock is now at 7.5 s, past the helper's reply at 5.5 s. That empty reply shows as null.
  EXPECT_EQ(answeredByReply->only(), nullAnswer());
  advance(10s);
  EXPECT_EQ(answeredByReply->count(), 1u);
  // Once every call is answered, no timer is left queued.
  EXPECT_EQ(queue_.pendingTasks(), 0u);
}

// The first call's reply is due at 7 s, but the call times out at 5 s. The second call, sent at 3
// s, gets its own reply at 4 s. At 7 s the first call's late reply arrives and must not become a
// second answer to either call.
TEST_F(RequestTest, LateReplyNeverAnswersAnotherCall) {
  installHelper(kCarriedBuild);
  script_->replyAfter("getTunnelVersion", 7s);
  auto first = call("get_tunnel_version");
  advance(3s);
  // This is scripted after the first send, and the first call still gets no answer before its
  // time-out; only the second call is answered after 1 s, with "second".
  script_->replyAfter("getTunnelVersion", 1s);
  script_->setTunnelVersion("second");
  auto second = call("get_tunnel_version");
  advance(1s);
  EXPECT_EQ(second->only(), stringAnswer("second"));
  // At 5 s the first call's own time-out answers it with null.
  advance(1s);
  EXPECT_EQ(first->only(), nullAnswer());
  // This moves the clock to 10 s, past the late reply at 7 s.
  advance(5s);
  EXPECT_EQ(first->count(), 1u);
  EXPECT_EQ(second->count(), 1u);
}

// Three calls go through one proxy. The helper's service is launched once, and no authorization is
// created because installHelper already put the helper in place.
TEST_F(RequestTest, ConnectionIsMadeOnceAndReused) {
  installHelper(kCarriedBuild);
  call("get_tunnel_version");
  // The proxy is kept after the first call, and the later calls must find the very same object.
  auto proxy = plugin().remote;
  ASSERT_TRUE(proxy);
  call("on");
  call("off");
  EXPECT_EQ(plugin().remote, proxy);
  EXPECT_EQ(services_->launches(kHelperMachServiceName), 1);
  EXPECT_TRUE(agent_->creates().empty()) << "an installed helper needs no authorization";
}

// There is no installHelper here, so the call needs an installation. The queued Cancel verdict
// makes that installation fail before anything is sent.
TEST_F(RequestTest, FailedInstallationAnswersConnectionErrorAndIsRetried) {
  agent_->queueVerdict(platform::security::AuthorizationVerdict::Cancel);
  auto first = call("get_tunnel_version");
  EXPECT_EQ(first->only(),
            errorAnswer("xpc_connection_error",
                        "Helper installation error. Unable to get a valid loading authorization reference to load "
                        "Helper daemon"));
  EXPECT_FALSE(plugin().remote);
  EXPECT_EQ(queue_.pendingTasks(), 0u) << "nothing sent, no time-out";

  // The failed attempt left no proxy behind, so this call installs again. asked() grows to two and
  // this time the call gets its reply.
  auto second = call("get_tunnel_version");
  EXPECT_EQ(second->only(), stringAnswer("core 2.7.1"));
  EXPECT_EQ(agent_->asked().size(), 2u) << "the next call asked again";
  EXPECT_TRUE(plugin().remote);
}

TEST_F(RequestTest, NonConformingProxyIsAConnectionError) {
  installHelper(kCarriedBuild);
  struct Case {
    const char* name;
    std::optional<platform::foundation::Error> delivered;
    std::string message;
  };
  const std::vector<Case> cases{
      {"no error delivered", std::nullopt, "Helper connection error. Unknown error"},
      {"an error delivered", platform::foundation::Error{"NSCocoaErrorDomain", 4099, "The peer went away."},
       "Helper connection error. The peer went away."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case fails only the next proxy request, so every call is a fresh connection attempt.
    // The error's description becomes the message, or "Unknown error" when no error is delivered.
    services_->failNextProxy({c.delivered});
    EXPECT_EQ(call("on")->only(), errorAnswer("xpc_connection_error", c.message));
    EXPECT_FALSE(plugin().remote);
  }
  // Neither failed call reached the scripted helper.
  EXPECT_TRUE(script_->calls().empty());
  // With no failure queued, the call gets a proxy; "on" answers with its empty reply, shown as
  // null.
  EXPECT_EQ(call("on")->only(), nullAnswer()) << "the next call connects";
}

// A helper whose replies come from a thread of its own, free-running while the main queue
// fires the time-outs: nothing settles the two against each other.
class FreeRunningHelper final : public TRVHelperProtocol {
 public:
  // The worker starts in the constructor, so a reply can run as soon as iosOff queues it.
  FreeRunningHelper() : worker_([this] { run(); }) {}
  // stopping_ is set under the lock before the join. run() returns only once the queue is empty
  // and stopping_ is set, so every queued reply has run when the destructor finishes.
  ~FreeRunningHelper() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    worker_.join();
  }
  // Only iosOff answers: its reply is queued for the worker and never called on the caller's
  // thread. The other methods drop their replies.
  void iosOff(const std::string&, EmptyReply reply) override {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  void exitHelper() override {}
  void getVersionWithCompletion(VersionReply) override {}
  void access(const std::string&, AccessReply) override {}
  void tunnelInit(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
                  const std::string&, EmptyReply) override {}
  void getTunnelVersion(const std::string&, TunnelVersionReply) override {}
  void iosOn(const std::string&, const std::string&, EmptyReply) override {}
  void setHive(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
               const std::string&, EmptyReply) override {}
  void setToken(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
                const std::string&, EmptyReply) override {}
  void setForce(const std::string&, const std::string&, EmptyReply) override {}
  void setRule(const std::string&, const std::string&, EmptyReply) override {}

 private:
  // Busy loop. It takes one reply under the lock, calls it outside the lock, and yields when the
  // queue is empty.
  void run() {
    for (;;) {
      EmptyReply reply;
      {
        std::lock_guard lock(mutex_);
        if (replies_.empty()) {
          if (stopping_) return;
        } else {
          reply = std::move(replies_.front());
          replies_.pop_front();
        }
      }
      if (reply) {
        // Runs on the worker thread, at the same time as the time-outs that advance() fires on the
        // test thread.
        reply();
      } else {
        std::this_thread::yield();
      }
    }
  }
  std::mutex mutex_;  // guards replies_ and stopping_
  std::deque<EmptyReply> replies_;
  bool stopping_ = false;
  std::thread worker_;
};

// Run under ThreadSanitizer in CI: replies and time-outs race for many calls; each call is
// answered exactly once (a second answer is reported by the fixture's misuse check).
TEST_F(RequestTest, RepliesRacingTimeOutsAnswerEachCallOnce) {
  // Installed straight into plugin().remote, so no installation or launch takes place.
  auto helper = std::make_shared<FreeRunningHelper>();
  plugin().remote = helper;
  constexpr int kCalls = 2000;
  std::vector<std::shared_ptr<AnswerLog>> answers;
  for (int i = 0; i < kCalls; ++i) {
    // 2000 steps of 3 ms cover 6 s. The earliest calls reach their deadlines while replies to
    // later ones are still being run by the worker.
    answers.push_back(call("off"));
    advance(3ms);  // time-outs of earlier calls fall due while replies are in flight
  }
  // Another 6 s passes every deadline, the last one being 5 s after the final send.
  advance(6s);
  // Dropping the plugin's reference leaves helper as the last owner, so the reset below runs the
  // destructor and its join.
  plugin().remote.reset();
  helper.reset();  // joins the worker: every reply has run
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(answers[i]->count(), 1u) << "call " << i;
    // Whether the reply or the time-out wins, the answer is null, because the empty reply also
    // shows as null.
    EXPECT_EQ(answers[i]->only(), nullAnswer());
  }
}

// A proxy whose every send fails with something other than the link's own error, as when the
// transport cannot start a thread.
class FailingHelper final : public TRVHelperProtocol {
 public:
  void exitHelper() override { fail(); }
  void getVersionWithCompletion(VersionReply) override { fail(); }
  void access(const std::string&, AccessReply) override { fail(); }
  void tunnelInit(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
                  const std::string&, EmptyReply) override {
    fail();
  }
  void getTunnelVersion(const std::string&, TunnelVersionReply) override { fail(); }
  void iosOn(const std::string&, const std::string&, EmptyReply) override { fail(); }
  void iosOff(const std::string&, EmptyReply) override { fail(); }
  void setHive(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
               const std::string&, EmptyReply) override {
    fail();
  }
  void setToken(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
                const std::string&, EmptyReply) override {
    fail();
  }
  void setForce(const std::string&, const std::string&, EmptyReply) override { fail(); }
  void setRule(const std::string&, const std::string&, EmptyReply) override { fail(); }

 private:
  // Every method throws before it stores or calls its reply.
  [[noreturn]] static void fail() { throw std::runtime_error("could not start a thread"); }
};

TEST_F(RequestTest, FailureOtherThanTheLinksIsAnsweredOnceAndPrinted) {
  // Set directly, so each send goes to the failing proxy without an installation.
  plugin().remote = std::make_shared<FailingHelper>();
  for (const char* method : {"off", "get_tunnel_version"}) {
    SCOPED_TRACE(method);
    // The exception's message becomes the error's message under the connection-error code.
    EXPECT_EQ(call(method)->only(), errorAnswer("xpc_connection_error", "could not start a thread"));
    EXPECT_EQ(queue_.pendingTasks(), 0u) << "nothing sent, no time-out";
  }
  // Each of the two failures is also printed once.
  EXPECT_EQ(output(), (std::vector<std::string>{"could not start a thread", "could not start a thread"}));

  // This call adds two printed lines, one for the check it sends and one for the call itself, and
  // no update verdict is recorded.
  EXPECT_EQ(call("access")->only(), errorAnswer("xpc_connection_error", "could not start a thread"));
  EXPECT_FALSE(plugin().hasUpdate.has_value()) << "the check that could not be sent leaves no verdict";
  EXPECT_EQ(output().size(), 4u) << "the check's failure and the call's";
}

}  // namespace
