// The request pattern: one answer per call, from the reply or from the 5-second time-out, and
// how the helper proxy is obtained.
#include <atomic>
#include <thread>

#include "tests/unit/HostFixture.h"

namespace {

class RequestTest : public HostFixture {};

TEST_F(RequestTest, ReplyOrTimeOutAnswersExactlyOnce) {
  installHelper(kCarriedBuild);
  struct Case {
    const char* name;
    std::optional<platform::dispatch::Duration> replyAfter;  // nothing: never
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.replyAfter) {
      script_->replyAfter("getTunnelVersion", *c.replyAfter);
    } else {
      script_->neverReply("getTunnelVersion");
    }
    auto answer = call("get_tunnel_version");
    advance(c.answeredAt - 1ms);
    EXPECT_FALSE(answer->answered());
    advance(1ms);
    EXPECT_EQ(answer->only(), c.expected);
    advance(10s);
    EXPECT_EQ(answer->count(), 1u);
  }
}

TEST_F(RequestTest, LateReplyNeverAnswersAnotherCall) {
  installHelper(kCarriedBuild);
  script_->replyAfter("getTunnelVersion", 7s);
  auto first = call("get_tunnel_version");
  advance(3s);
  script_->replyAfter("getTunnelVersion", 1s);
  script_->setTunnelVersion("second");
  auto second = call("get_tunnel_version");
  advance(1s);
  EXPECT_EQ(second->only(), stringAnswer("second"));
  advance(1s);
  EXPECT_EQ(first->only(), nullAnswer());
  advance(5s);
  EXPECT_EQ(first->count(), 1u);
  EXPECT_EQ(second->count(), 1u);
}

TEST_F(RequestTest, ConnectionIsMadeOnceAndReused) {
  installHelper(kCarriedBuild);
  call("get_tunnel_version");
  auto proxy = plugin().remote;
  ASSERT_TRUE(proxy);
  call("on");
  call("off");
  EXPECT_EQ(plugin().remote, proxy);
  EXPECT_EQ(services_->launches(kHelperMachServiceName), 1);
  EXPECT_TRUE(agent_->creates().empty()) << "an installed helper needs no authorization";
}

TEST_F(RequestTest, FailedInstallationAnswersConnectionErrorAndIsRetried) {
  agent_->queueVerdict(platform::security::AuthorizationVerdict::Cancel);
  auto first = call("get_tunnel_version");
  EXPECT_EQ(first->only(),
            errorAnswer("xpc_connection_error",
                        "Helper installation error. Unable to get a valid loading authorization reference to load "
                        "Helper daemon"));
  EXPECT_FALSE(plugin().remote);
  EXPECT_EQ(queue_.pendingTasks(), 0u) << "nothing sent, no time-out";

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
    services_->failNextProxy({c.delivered});
    EXPECT_EQ(call("on")->only(), errorAnswer("xpc_connection_error", c.message));
    EXPECT_FALSE(plugin().remote);
  }
  EXPECT_TRUE(script_->calls().empty());
  EXPECT_EQ(call("on")->only(), nullAnswer()) << "the next call connects";
}

// Many calls whose replies arrive from another thread around their deadlines: each is answered
// exactly once. Run under ThreadSanitizer in CI.
TEST_F(RequestTest, RepliesRacingDeadlinesAnswerEachCallOnce) {
  installHelper(kCarriedBuild);
  constexpr int kCalls = 300;
  std::vector<std::shared_ptr<AnswerLog>> answers;
  for (int i = 0; i < kCalls; ++i) {
    // Replies land on either side of the deadline: 4.998 s to 5.002 s after the send.
    script_->replyAfter("iosOff", 4998ms + std::chrono::milliseconds(i % 5));
    answers.push_back(call("off"));
  }
  // Let another thread deliver the replies while the main queue runs the time-outs.
  std::atomic<bool> done{false};
  std::thread noise([&] {
    while (!done.load()) services_->runOnReplyThread([] {});
  });
  for (int step = 0; step < 60; ++step) advance(100ms);
  done = true;
  noise.join();
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i]->only(), nullAnswer());
  }
}

}  // namespace
