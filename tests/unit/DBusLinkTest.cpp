// The D-Bus transport's links when they cannot get their own resources, and its bus addresses.
// Nothing here reaches a bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/xpc/DBus.h"

namespace {

namespace xpc = platform::xpc;

struct ResourceFailure {
  const char* name;
  xpc::LinkResources resources;
  std::string cause;
};

std::vector<ResourceFailure> resourceFailures() {
  return {
      {"no wake-up descriptor",
       {[] {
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
    xpc::DBusServices services("unix:path=/nonexistent/bus", "/nonexistent/services", ::getuid(), c.resources);
    std::vector<std::string> events;
    auto opened = services.open("com.veltrano.app.helper", true,
                                {[&] { events.push_back("interrupted"); }, [&] { events.push_back("invalidated"); }});
    ASSERT_TRUE(opened.link) << "the connection is made; its messages fail";
    auto& link = *opened.link;

    link.send({"exitHelper", {}}, {}, [&](const auto&) { events.push_back("one-way error"); });
    EXPECT_TRUE(events.empty()) << "a one-way message reports nothing";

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

TEST(DBusLink, BusAddressLosesOnlyItsGuid) {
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
    EXPECT_EQ(xpc::DBusServices(address, "/nonexistent", 0).busAddress(), expected);
  }
}

}  // namespace
