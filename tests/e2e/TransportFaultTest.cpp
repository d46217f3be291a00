// The D-Bus transport under faults, against real processes: the machine's bus stopped and
// started again, a link whose thread is stuck in activation, a burst larger than the bus lets
// one connection await, messages that cannot be built, handlers that throw.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>

#include "helperlink/HelperConstants.h"
#include "platform/xpc/Connection.h"
#include "tests/e2e/PrivateMachine.h"

namespace {

namespace xpc = platform::xpc;

constexpr auto kAnswerLimit = 15s;
constexpr const char* kCoreVersion = "success(\"veltrano-core 2.7.1\")";

template <typename Ready>
bool waitUntil(Ready ready, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool printed(const PrivateMachine& m, const std::string& line) {
  for (const auto& l : m.output()) {
    if (l.find(line) != std::string::npos) return true;
  }
  return false;
}

TEST(TransportFault, BurstBeyondTheBusLimitIsAllAnsweredByTheHelper) {
  constexpr int kBurst = 1000;
  PrivateMachine m;
  // The first command installs the helper; the rest of the burst piles up while the link
  // activates it, and then goes out at once.
  std::vector<std::shared_ptr<CallAnswer>> answers;
  answers.reserve(kBurst);
  for (int i = 0; i < kBurst; ++i) answers.push_back(m.call("get_tunnel_version"));
  int byHelper = 0;
  for (auto& answer : answers) {
    if (describeAnswer(answer->wait(kAnswerLimit)) == kCoreVersion) ++byHelper;
  }
  EXPECT_EQ(byHelper, kBurst);
  for (auto& answer : answers) EXPECT_EQ(answer->count(), 1u);
}

// Messages leave in the order they were sent, whether the link's thread sends them (while it
// activates the helper) or the sending thread puts them on the bus itself (once it is ready).
TEST(TransportFault, MessagesReachTheHelperInTheOrderSent) {
  constexpr int kCalls = 400;
  PrivateMachine m;
  std::vector<std::shared_ptr<CallAnswer>> answers;
  answers.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    answers.push_back(m.call("set_hive", args({{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", std::to_string(i)}})));
  }
  for (auto& answer : answers) ASSERT_TRUE(isNull(answer->wait(kAnswerLimit)));
  std::vector<int> hives;
  for (const auto& record : m.coreRecords()) {
    if (record.fields.count("hive") != 0) hives.push_back(std::stoi(record.fields.at("hive")));
  }
  ASSERT_EQ(hives.size(), static_cast<size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(hives[i], i) << "at " << i;
}

// Whether a process runs `program` with exactly `argument`.
bool processRuns(const std::string& program, const std::string& argument) {
  std::string wanted = program + '\0' + argument + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (cmdline == wanted) return true;
  }
  return false;
}

// Counts what reaches the handlers of one connection.
struct Observed {
  std::atomic<int> replies{0};
  std::atomic<int> errors{0};
  std::atomic<int> invalidations{0};
};

TEST(TransportFault, ReleasingALinkStuckInActivationDoesNotWaitForIt) {
  auto observed = std::make_shared<Observed>();
  {
    PrivateMachine m;
    // A service whose program never takes its name: activation hangs until its time-out.
    const std::string service = "com.veltrano.test.stuck";
    const std::string pause = "37.25";
    std::string error;
    ASSERT_TRUE(m.services().submitJob({service, "/bin/sleep", ::getuid(), {pause}}, error)) << error;

    auto connection = xpc::Connection::create(service, 0);
    connection->setInvalidationHandler([observed] { ++observed->invalidations; });
    connection->resume();
    auto proxy = connection->remoteObjectProxyWithErrorHandler([observed](const auto&) { ++observed->errors; });
    proxy->send({"getTunnelVersion", {"x"}}, [observed](const xpc::Reply&) { ++observed->replies; });
    ASSERT_TRUE(waitUntil([&] { return processRuns("/bin/sleep", pause); }, 10s)) << "the bus activates the service";
    std::this_thread::sleep_for(100ms);  // the link waits in its activation call

    auto started = std::chrono::steady_clock::now();
    m.onMain([&] {
      proxy.reset();
      connection.reset();
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the main queue does not wait for the link";
  }
  // The machine is gone and with it the link's thread: the released handlers never ran.
  EXPECT_EQ(observed->replies, 0);
  EXPECT_EQ(observed->errors, 0);
  EXPECT_EQ(observed->invalidations, 0);
}

TEST(TransportFault, UnansweredMessagesPastTheReplyLimitLeaveTheWindowAndRunNoHandler) {
  // The limit is the connection's, or each message's own on a connection that waits a minute.
  struct Case {
    const char* name;
    std::chrono::milliseconds connectionLimit;
    std::chrono::milliseconds messageLimit;
  };
  for (const Case& c : {Case{"the connection's limit", 300ms, 0ms}, Case{"the messages' own limit", 60s, 300ms}}) {
    SCOPED_TRACE(c.name);
    PrivateMachine m;
    ASSERT_TRUE(isNull(m.call("access")->wait(kAnswerLimit)));  // installs and launches the helper
    m.setSilent("access");
    auto observed = std::make_shared<Observed>();
    auto connection = xpc::Connection::create(kHelperMachServiceName, xpc::NSXPCConnectionPrivileged);
    connection->setReplyLimit(c.connectionLimit);
    connection->resume();
    auto proxy = connection->remoteObjectProxyWithErrorHandler([observed](const auto&) { ++observed->errors; });

    // More unanswered messages than the link lets wait for a reply at once (yet fewer than the
    // bus itself lets wait, as it still counts those given up): those behind them go out only
    // once the first are given up.
    for (int i = 0; i < 100; ++i) {
      proxy->send({"access", {m.dylib()}, c.messageLimit}, [observed](const xpc::Reply&) { ++observed->replies; });
    }
    std::promise<xpc::Reply> last;
    proxy->send({"getTunnelVersion", {m.dylib()}}, [&last](xpc::Reply reply) { last.set_value(std::move(reply)); });
    auto reply = last.get_future();
    ASSERT_EQ(reply.wait_for(kAnswerLimit), std::future_status::ready) << "the message behind them is answered";
    EXPECT_EQ(reply.get().size(), 1u);
    EXPECT_EQ(observed->replies, 0);
    EXPECT_EQ(observed->errors, 0) << "a message given up reports nothing";

    m.onMain([&] {
      proxy.reset();
      connection.reset();
    });
  }
}

// More messages than the reply window holds, to a helper that keeps them unanswered: the link
// keeps a window's worth awaiting replies on the bus (fewer than the bus lets one connection
// await) and holds the rest, whether its thread sends them while the link comes up or the
// sending thread puts them on the bus itself once it is up. Then the helper dies, and those on
// the bus fail while those held go to the next helper; or the bus goes, and every message fails,
// the held ones with the link's invalidation.
// Either way each message gets exactly one answer.
struct FullWindowCase {
  const char* name;
  bool linkUpFirst;  // a message answered before the burst
  bool busGoes;      // else the helper is killed
};
void PrintTo(const FullWindowCase& c, std::ostream* out) { *out << c.name; }

class FullWindowTest : public ::testing::TestWithParam<FullWindowCase> {};

TEST_P(FullWindowTest, EveryMessageIsAnsweredOnceAndNoneByTheBusLimit) {
  constexpr int kBurst = 300;  // more than twice what the bus lets one connection await
  const auto& c = GetParam();
  PrivateMachine m;
  ASSERT_TRUE(isNull(m.call("access")->wait(kAnswerLimit)));  // installs and launches the helper
  // The helper's core library records each iosOff it gets.
  auto offRecords = [](const std::vector<CoreRecord>& records) {
    return std::count_if(records.begin(), records.end(), [](const CoreRecord& r) { return r.operation == "off"; });
  };

  struct Answers {
    std::mutex mutex;  // guards everything below
    std::vector<int> times = std::vector<int>(kBurst);  // answers each message got
    int replies = 0;
    std::map<std::string, int> errors;  // by kind
  };
  auto answers = std::make_shared<Answers>();
  auto observed = std::make_shared<Observed>();
  auto connection = xpc::Connection::create(kHelperMachServiceName, xpc::NSXPCConnectionPrivileged);
  connection->setInvalidationHandler([observed] { ++observed->invalidations; });
  connection->resume();
  auto proxy = connection->remoteObjectProxyWithErrorHandler([](const auto&) {});
  if (c.linkUpFirst) {
    std::promise<xpc::Reply> first;
    proxy->send({"getTunnelVersion", {m.dylib()}}, [&first](xpc::Reply reply) { first.set_value(std::move(reply)); });
    auto reply = first.get_future();
    ASSERT_EQ(reply.wait_for(kAnswerLimit), std::future_status::ready);
  }

  m.setSilent("iosOff");
  for (int i = 0; i < kBurst; ++i) {
    auto each = connection->remoteObjectProxyWithErrorHandler([answers, i](const platform::foundation::Error& error) {
      std::lock_guard lock(answers->mutex);
      ++answers->times[i];
      ++answers->errors[error.code == xpc::kConnectionInterrupted ? "interrupted"
                        : error.code == xpc::kConnectionInvalid   ? "invalid"
                                                                  : error.domain];
    });
    each->send({"iosOff", {m.dylib()}}, [answers, i](const xpc::Reply&) {
      std::lock_guard lock(answers->mutex);
      ++answers->times[i];
      ++answers->replies;
    });
  }
  ASSERT_TRUE(m.waitForRecords(
      [&](const auto& records) { return offRecords(records) >= static_cast<long>(xpc::kReplyWindow); },
      kAnswerLimit))
      << "a window's worth reaches the helper";

  if (c.busGoes) {
    m.restartBus();
  } else {
    std::filesystem::remove(m.root() / "helper-knobs");  // the next helper answers
    auto pid = m.helperPid();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
  }
  auto answered = [&] {
    std::lock_guard lock(answers->mutex);
    return std::all_of(answers->times.begin(), answers->times.end(), [](int n) { return n > 0; });
  };
  ASSERT_TRUE(waitUntil(answered, 30s));
  std::this_thread::sleep_for(200ms);  // a second answer would come by now

  std::lock_guard lock(answers->mutex);
  EXPECT_EQ(std::count(answers->times.begin(), answers->times.end(), 1), kBurst) << "each answered once";
  const int window = static_cast<int>(xpc::kReplyWindow);
  if (c.busGoes) {
    // Those on the bus may learn first that the helper went with it.
    EXPECT_EQ(answers->errors["interrupted"] + answers->errors["invalid"], kBurst);
    EXPECT_LE(answers->errors["interrupted"], window);
    EXPECT_EQ(answers->errors.size(), 2u) << "no error of another kind";
    EXPECT_EQ(answers->replies, 0);
    EXPECT_EQ(observed->invalidations, 1);
  } else {
    EXPECT_EQ(answers->errors, (std::map<std::string, int>{{"interrupted", window}})) << "those on the bus";
    EXPECT_EQ(answers->replies, kBurst - window) << "those held, by the next helper";
    EXPECT_EQ(observed->invalidations, 0);
  }
  m.onMain([&] {
    proxy.reset();
    connection.reset();
  });
}

INSTANTIATE_TEST_SUITE_P(
    TransportFault, FullWindowTest,
    ::testing::Values(FullWindowCase{"LinkComingUp_HelperKilled", false, false},
                      FullWindowCase{"LinkUp_HelperKilled", true, false},
                      FullWindowCase{"LinkComingUp_BusGoes", false, true},
                      FullWindowCase{"LinkUp_BusGoes", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransportFault, FailedMessagesAndThrowingHandlersLeaveTheLinkWorking) {
  PrivateMachine m;
  ASSERT_TRUE(isNull(m.call("access")->wait(kAnswerLimit)));
  auto observed = std::make_shared<Observed>();
  auto connection = xpc::Connection::create(kHelperMachServiceName, xpc::NSXPCConnectionPrivileged);
  connection->resume();
  auto proxy = connection->remoteObjectProxyWithErrorHandler([observed](const auto&) { ++observed->errors; });
  auto versionCall = [&] { return xpc::Message{"getTunnelVersion", {m.dylib()}}; };

  // A message that cannot be built: one-way, it reports nothing; with a reply, its error.
  proxy->send({"not a member!", {}}, {});
  EXPECT_EQ(observed->errors, 0);
  proxy->send({"not a member!", {}}, [observed](const xpc::Reply&) { ++observed->replies; });
  // A reply handler that throws.
  proxy->send(versionCall(), [](const xpc::Reply&) { throw std::runtime_error("reply handler gave up"); });

  std::promise<xpc::Reply> last;
  proxy->send(versionCall(), [&last](xpc::Reply reply) { last.set_value(std::move(reply)); });
  auto reply = last.get_future();
  ASSERT_EQ(reply.wait_for(kAnswerLimit), std::future_status::ready) << "the link still answers";
  ASSERT_EQ(reply.get().size(), 1u);
  EXPECT_EQ(observed->errors, 1) << "only the message with a reply reports its failure";
  EXPECT_EQ(observed->replies, 0);
  EXPECT_TRUE(printed(m, "a handler failed: reply handler gave up")) << ::testing::PrintToString(m.output());

  m.onMain([&] {
    proxy.reset();
    connection.reset();
  });
}

}  // namespace
