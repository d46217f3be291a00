// The in-process transport's links: what a message the service never answers keeps, with and
// without a reply limit; a reply reaches only its own message; replies keep their order against
// the link's failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/InProcess.h"

namespace {

namespace fs = std::filesystem;
namespace xpc = platform::xpc;
using namespace std::chrono_literals;

constexpr const char* kService = "com.veltrano.test.quiet";

// Keeps the reply sinks of "keep" messages for the test to answer; lets go of every other
// message's sink without answering.
class QuietService final : public xpc::ServiceObject {
 public:
  void receive(const xpc::Message& message, xpc::ReplySink reply) override {
    if (message.member != "keep") return;
    std::lock_guard lock(mutex);
    kept.push_back(std::move(reply));
  }
  std::mutex mutex;
  std::vector<xpc::ReplySink> kept;
};

class InProcessLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "veltrano-link-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::ofstream(root_ / "program") << "quiet\n";
    services->addProgram("quiet", [this](const xpc::ExitProcess&) { return service; });
    std::string error;
    ASSERT_TRUE(services->submitJob({kService, root_ / "program", ::getuid(), {}}, error)) << error;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::shared_ptr<QuietService> service = std::make_shared<QuietService>();
  std::shared_ptr<xpc::InProcessServices> services = std::make_shared<xpc::InProcessServices>(::getuid());

 private:
  fs::path root_;
};

TEST_F(InProcessLinkTest, MessageItsServiceLetsGoOfIsKeptOnlyWithoutAReplyLimit) {
  struct Case {
    const char* name;
    std::chrono::microseconds limit;
    long heldPerDropped;  // handlers still holding the token for each message let go of
    int errorsOnCrash;
  };
  for (const Case& c : {Case{"no limit: the link waits for as long as it stays up", 0us, 2, 3},
                        Case{"with a limit: given up at once, nothing kept", 5s, 0, 0}}) {
    SCOPED_TRACE(c.name);
    service->kept.clear();
    auto opened = services->open(kService, false, {{}, {}, c.limit});
    ASSERT_TRUE(opened.link);
    auto token = std::make_shared<int>(0);
    std::atomic<int> replies{0};
    std::atomic<int> errors{0};
    auto send = [&](const char* member) {
      opened.link->send({member, {}}, [token, &replies](const xpc::Reply&) { ++replies; },
                        [token, &errors](const platform::foundation::Error&) { ++errors; });
    };
    for (int i = 0; i < 3; ++i) send("drop");
    send("keep");
    services->settle();
    EXPECT_EQ(token.use_count(), 1 + 3 * c.heldPerDropped + 2);

    // A kept message is still answered, once.
    ASSERT_EQ(service->kept.size(), 1u);
    service->kept.front()(xpc::Reply{std::string("answer")});
    services->settle();
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(token.use_count(), 1 + 3 * c.heldPerDropped);
    service->kept.clear();

    services->crash(kService);
    services->settle();
    EXPECT_EQ(errors, c.errorsOnCrash);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(token.use_count(), 1);
  }
}

// A sink answered a second time, after its message's place went to a later message, reaches
// nothing: the later message gets its own reply only.
TEST_F(InProcessLinkTest, SecondAnswerOfASinkNeverReachesALaterMessage) {
  for (auto limit : {0us, std::chrono::microseconds(5s)}) {
    SCOPED_TRACE(limit.count() == 0 ? "no limit" : "with a limit");
    service->kept.clear();
    auto opened = services->open(kService, false, {{}, {}, limit});
    ASSERT_TRUE(opened.link);
    std::mutex mutex;
    std::vector<std::string> got;  // "<message>: <reply>"
    auto send = [&](const std::string& name) {
      opened.link->send(
          {"keep", {}},
          [&, name](const xpc::Reply& reply) {
            std::lock_guard lock(mutex);
            got.push_back(name + ": " + std::get<std::string>(reply.at(0)));
          },
          [](const platform::foundation::Error&) {});
    };
    send("first");
    ASSERT_EQ(service->kept.size(), 1u);
    service->kept[0](xpc::Reply{std::string("one")});
    services->settle();

    send("second");
    send("third");
    ASSERT_EQ(service->kept.size(), 3u);
    service->kept[0](xpc::Reply{std::string("one again")});  // the first message's sink, once more
    service->kept[2](xpc::Reply{std::string("three")});
    service->kept[1](xpc::Reply{std::string("two")});
    services->settle();
    EXPECT_EQ(got, (std::vector<std::string>{"first: one", "third: three", "second: two"}));
    service->kept.clear();
  }
}

// A reply given before the service's process dies reaches its handler before the error of a
// message still waiting and before the interruption; replies given from many threads at once
// each reach their own handler once.
TEST_F(InProcessLinkTest, RepliesKeepTheirPlaceAgainstFailuresAndAcrossThreads) {
  std::mutex mutex;
  std::vector<std::string> events;
  auto record = [&](std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  };
  auto opened = services->open(kService, false, {[&] { record("interrupted"); }, {}, 0us});
  ASSERT_TRUE(opened.link);
  auto send = [&](const std::string& name) {
    opened.link->send(
        {"keep", {}}, [&, name](const xpc::Reply&) { record("reply " + name); },
        [&, name](const platform::foundation::Error&) { record("error " + name); });
  };
  send("a");
  send("b");
  ASSERT_EQ(service->kept.size(), 2u);
  service->kept[0](xpc::Reply{});
  services->crash(kService);
  services->settle();
  EXPECT_EQ(events, (std::vector<std::string>{"reply a", "error b", "interrupted"}));

  events.clear();
  service->kept.clear();
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) send(std::to_string(i));
  ASSERT_EQ(service->kept.size(), static_cast<size_t>(kThreads));
  std::vector<std::thread> answering;
  for (auto& sink : service->kept) answering.emplace_back([&sink] { sink(xpc::Reply{}); });
  for (auto& thread : answering) thread.join();
  services->settle();
  std::sort(events.begin(), events.end());
  std::vector<std::string> expected;
  expected.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) expected.push_back("reply " + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(events, expected);
}

}  // namespace
