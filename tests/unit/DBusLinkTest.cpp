// The D-Bus transport's links when they cannot get their own resources, its reply window, and its
// bus addresses. Nothing here reaches a bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include "platform/xpc/DBus.h"
#include "platform/xpc/ReplyWindow.h"

namespace {

namespace xpc = platform::xpc;

// One way a link can lack its own resources: a LinkResources with a single failing factory, and
// the cause expected in the invalidation text.
struct ResourceFailure {
  const char* name;
  xpc::LinkResources resources;
  std::string cause;
};

std::vector<ResourceFailure> resourceFailures() {
  // The first case supplies only a wake-up descriptor factory that fails with EMFILE. The second
  // supplies only a thread starter that throws a system_error. Each cause quotes the system's
  // error text and, for the thread, the exception's what().
  return {
      {"no wake-up descriptor",
       {[] {
          // errno is set before returning -1 so the link can report the system's reason, here "Too
          // many open files".
          errno = EMFILE;
          return -1;
        },
        {}},
       "no wake-up descriptor for its reply thread (Too many open files)"},
      {"no thread",
       {{},
        [](const std::function<void()>&) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
        }},
       "its reply thread cannot be started (thread: Resource temporarily unavailable)"},
  };
}

TEST(DBusLink, LinkWithoutItsResourcesIsInvalidWithTheCause) {
  for (auto& c : resourceFailures()) {
    SCOPED_TRACE(c.name);
    // The bus address and services path do not exist, and nothing here connects to a bus; only the
    // failing resources are exercised.
    xpc::DBusServices services("unix:path=/nonexistent/bus", "/nonexistent/services", ::getuid(), c.resources);
    std::vector<std::string> events;
    auto opened = services.open("com.veltrano.app.helper", true,
                                {[&] { events.push_back("interrupted"); }, [&] { events.push_back("invalidated"); }});
    ASSERT_TRUE(opened.link) << "the connection is made; its messages fail";
    auto& link = *opened.link;

    // An empty reply handler makes the message one-way, and its error handler is never called even
    // though the link is unusable.
    link.send({"exitHelper", {}}, {}, [&](const auto&) { events.push_back("one-way error"); });
    EXPECT_TRUE(events.empty()) << "a one-way message reports nothing";

    // Two messages that want replies: the first fails with the cause, then the invalidation
    // handler runs once, then the second fails with the same text.
    for (int i = 0; i < 2; ++i) {
      link.send(
          {"getTunnelVersion", {"x"}}, [&](const xpc::Reply&) { events.push_back("reply"); },
          [&](const platform::foundation::Error& error) {
            EXPECT_EQ(error.code, xpc::kConnectionInvalid);
            events.push_back(error.localizedDescription);
          });
    }
    const std::string invalid =
        "The connection to service named com.veltrano.app.helper was invalidated: " + c.cause + ".";
    EXPECT_EQ(events, (std::vector<std::string>{invalid, "invalidated", invalid}))
        << "the message that found out fails, then the invalidation, once";
  }
}

// A link's reply window with the bus played here: messages go out, or wait, and replies come
// in the order the messages went out.
class WindowedLink {
 public:
  // The capacity is the number of messages that may await replies at once.
  explicit WindowedLink(size_t capacity) : window_(capacity) {}

  // wantsReply false leaves the reply handler null, which makes the message one-way. letsOut is
  // given how many replies are outstanding and decides between sending now and holding.
  void send(const std::string& member, bool wantsReply = true) {
    xpc::Outgoing message{{member, {}}, wantsReply ? xpc::ReplyHandler([](const xpc::Reply&) {}) : nullptr, {}};
    if (window_.letsOut(message, awaiting.size())) {
      out(std::move(message));
    } else {
      window_.hold(std::move(message));
    }
  }
  // The oldest message awaiting its reply gets it; what the window held may go out.
  void reply() {
    ASSERT_FALSE(awaiting.empty());
    // Replies arrive in send order, so the front of the queue gets its reply. Held messages are
    // then released one at a time, with the count re-read after each, since a released message may
    // fill the window again.
    awaiting.pop_front();
    while (auto message = window_.release(awaiting.size())) out(std::move(*message));
  }
  // Drains everything the window held, in hold order, leaving it empty.
  std::vector<std::string> takeHeld() {
    std::vector<std::string> members;
    for (auto& message : window_.takeAll()) members.push_back(message.message.member);
    return members;
  }

  std::vector<std::string> sent;      // in the order the messages went out
  std::deque<std::string> awaiting;   // on the bus, awaiting their replies

 private:
  // Every message out is recorded in sent, but only one that wants a reply takes a place in
  // awaiting.
  void out(xpc::Outgoing message) {
    sent.push_back(message.message.member);
    if (message.onReply) awaiting.push_back(message.message.member);
  }
  xpc::ReplyWindow window_;
};

using Members = std::vector<std::string>;

TEST(DBusLink, WindowLetsOutItsCapacityAndTheRestOneByOneAsRepliesCome) {
  // With capacity 3, m1 to m3 go out and m4 and m5 are held. One reply lets m4 out, and two more
  // let m5 out, leaving m4 and m5 awaiting. m6 then goes at once because 2 < 3 and nothing is
  // held.
  WindowedLink link(3);
  for (const char* member : {"m1", "m2", "m3", "m4", "m5"}) link.send(member);
  EXPECT_EQ(link.sent, (Members{"m1", "m2", "m3"}));
  link.reply();
  EXPECT_EQ(link.sent, (Members{"m1", "m2", "m3", "m4"}));
  link.reply();
  link.reply();
  EXPECT_EQ(link.sent, (Members{"m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(link.awaiting.size(), 2u);
  link.send("m6");
  EXPECT_EQ(link.sent.back(), "m6") << "with room in the window and nothing held, a message goes at once";
}

TEST(DBusLink, OneWayMessagesTakeNoRoomButKeepTheirPlace) {
  // With capacity 2, r1 and r2 fill the window, yet o3 passes because it needs no reply. r4 is
  // held, and o5 and o6 wait behind it so order is kept. One reply lets r4 fill the window again,
  // and the one-way messages follow it out.
  WindowedLink link(2);
  link.send("r1");
  link.send("r2");
  link.send("o3", false);
  EXPECT_EQ(link.sent, (Members{"r1", "r2", "o3"})) << "a full window lets a one-way message through";
  link.send("r4");
  link.send("o5", false);
  link.send("o6", false);
  EXPECT_EQ(link.sent.size(), 3u) << "behind a held message, one-way ones wait too";
  link.reply();
  EXPECT_EQ(link.sent, (Members{"r1", "r2", "o3", "r4", "o5", "o6"}));
}

TEST(DBusLink, HeldMessagesAreTakenAllInTheirOrder) {
  // With capacity 1, r1 goes and r2, o3 and r4 are held. Taking them empties the hold, but r1
  // still awaits. So o5, needing no reply, goes out, r6 is held, and r1's reply releases r6.
  WindowedLink link(1);
  link.send("r1");
  link.send("r2");
  link.send("o3", false);
  link.send("r4");
  EXPECT_EQ(link.takeHeld(), (Members{"r2", "o3", "r4"}));
  EXPECT_TRUE(link.takeHeld().empty()) << "taken once";
  link.send("o5", false);
  link.send("r6");
  EXPECT_EQ(link.sent, (Members{"r1", "o5"})) << "the window is still full";
  link.reply();
  EXPECT_EQ(link.sent, (Members{"r1", "o5", "r6"}));
}

TEST(DBusLink, BusAddressLosesOnlyItsGuid) {
  // The guid key is removed from each semicolon-separated address, wherever it sits among the
  // keys. "guid=" inside a path value is not a key and stays.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"unix:path=/tmp/m/bus.socket,guid=0123456789abcdef", "unix:path=/tmp/m/bus.socket"},
      {"unix:guid=ab,path=/run/bus", "unix:path=/run/bus"},
      {"unix:path=/run/bus", "unix:path=/run/bus"},
      {"unix:path=/a,guid=1;tcp:host=localhost,port=7,guid=2", "unix:path=/a;tcp:host=localhost,port=7"},
      {"unix:path=/run/guid=x", "unix:path=/run/guid=x"},
  };
  for (const auto& [address, expected] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(xpc::busAddressWithoutGuid(address), expected);
    // The DBusServices constructor keeps the stripped form as its bus address.
    EXPECT_EQ(xpc::DBusServices(address, "/nonexistent", 0).busAddress(), expected);
  }
}

}  // namespace
