// The kernel reader of the tunnel's state against a real device, in a network namespace of the
// test's own: a tun device named as the tunnel core names it, given an address from
// 198.18.0.0/15 and the core's alias with iproute2, then held by this process as the core holds
// it. Needs root (to make the namespace); exits 77, which ctest counts as skipped, without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "platform/foundation/SystemError.h"
#include "platform/foundation/TrustedPath.h"
#include "platform/network/TunnelState.h"

namespace {
namespace network = platform::network;
using platform::foundation::FileDescriptor;

// Runs a shell command of the test's setup; its failure fails the test.
::testing::AssertionResult run(const std::string& command) {
  // NOLINTNEXTLINE(cert-env33-c,concurrency-mt-unsafe): the test's own fixed commands, one thread
  const int status = std::system((command + " 2>&1").c_str());
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << command << " ended with " << status;
}

network::TunnelState readState() {
  auto reading = network::makeKernelTunnelStateSource()->read();
  if (const auto* failure = std::get_if<network::TunnelStateFailure>(&reading)) {
    ADD_FAILURE() << "the read failed: " << failure->describe();
    return {};
  }
  return std::get<network::TunnelState>(reading);
}

// Opens the persistent tun device `name` as the core does: from now on it has a carrier.
FileDescriptor holdTun(const char* name) {
  FileDescriptor tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!tun.valid()) {
    ADD_FAILURE() << "/dev/net/tun: " << platform::foundation::systemErrorText(errno);
    return tun;
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name);
  if (::ioctl(tun.fd, TUNSETIFF, &request) != 0) {
    ADD_FAILURE() << "TUNSETIFF " << name << ": " << platform::foundation::systemErrorText(errno);
    tun.reset();
  }
  return tun;
}

// An IPv4 header and `payload` bytes of UDP from 198.19.0.9 to 198.19.0.2 (the device's own
// address), as a server's packet comes out of the tunnel: `size` bytes in all.
std::string packetFromServer(size_t payload) {
  std::string packet(28 + payload, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(packet.data());  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  bytes[0] = 0x45;
  bytes[2] = static_cast<unsigned char>(packet.size() >> 8);
  bytes[3] = static_cast<unsigned char>(packet.size() & 0xff);
  bytes[8] = 64;  // time to live
  bytes[9] = IPPROTO_UDP;
  const std::array<unsigned char, 8> addresses{198, 19, 0, 9, 198, 19, 0, 2};
  std::memcpy(bytes + 12, addresses.data(), addresses.size());
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  while ((sum >> 16) != 0) sum = (sum & 0xffff) + (sum >> 16);
  bytes[10] = static_cast<unsigned char>(~sum >> 8);
  bytes[11] = static_cast<unsigned char>(~sum & 0xff);
  bytes[20] = 0x30, bytes[21] = 0x39, bytes[22] = 0x30, bytes[23] = 0x39;  // ports 12345
  bytes[24] = static_cast<unsigned char>((8 + payload) >> 8);
  bytes[25] = static_cast<unsigned char>((8 + payload) & 0xff);
  return packet;
}

class TunnelStateKernelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Either device may be gone already: what the removal says does not matter.
    if (std::system("ip link del veltrano0 >/dev/null 2>&1; ip link del other0 >/dev/null 2>&1") != 0) {  // NOLINT
    }
  }
};

TEST_F(TunnelStateKernelTest, NoDeviceIsNotConnectedAndNoFailure) {
  auto reading = network::makeKernelTunnelStateSource()->read();
  ASSERT_TRUE(std::holds_alternative<network::TunnelState>(reading))
      << std::get<network::TunnelStateFailure>(reading).describe();
  const auto& state = std::get<network::TunnelState>(reading);
  EXPECT_FALSE(state.exists);
  EXPECT_FALSE(state.up());
  EXPECT_TRUE(state.addresses.empty());
}

// The device as the core brings it up: down at first, then up but not yet held, then held
// (up), then let go and removed; its address and alias as set, another device's address not
// taken for its own, the bytes it moved counted.
TEST_F(TunnelStateKernelTest, ReadsTheDeviceThroughItsLife) {
  ASSERT_TRUE(run("ip tuntap add dev veltrano0 mode tun"));
  ASSERT_TRUE(run("ip tuntap add dev other0 mode tun && ip addr add 198.18.7.1/24 dev other0 && ip link set other0 up"));
  // No IPv6 on the device: the kernel's own solicitations would count towards its bytes.
  ASSERT_TRUE(run("echo 1 > /proc/sys/net/ipv6/conf/veltrano0/disable_ipv6 || true"));
  ASSERT_TRUE(run("ip addr add 198.19.0.2/24 dev veltrano0"));
  ASSERT_TRUE(run("ip link set dev veltrano0 alias 'server=198.18.0.1:443 since=1741948950'"));

  auto state = readState();
  EXPECT_TRUE(state.exists);
  EXPECT_FALSE(state.administrativelyUp);
  EXPECT_FALSE(state.up());
  EXPECT_EQ(state.addresses, (std::vector<network::InterfaceAddress>{{AF_INET, "198.19.0.2", 24}}));
  EXPECT_EQ(state.alias, (network::TunnelAlias{"198.18.0.1:443", 1741948950}));

  ASSERT_TRUE(run("ip link set veltrano0 up"));
  state = readState();
  EXPECT_TRUE(state.administrativelyUp);
  EXPECT_FALSE(state.running) << "nobody holds the tun device: no carrier";
  EXPECT_FALSE(state.up());

  {
    FileDescriptor tun = holdTun("veltrano0");
    ASSERT_TRUE(tun.valid());
    state = readState();
    EXPECT_TRUE(state.running);
    EXPECT_TRUE(state.up());
    EXPECT_EQ(state.addresses, (std::vector<network::InterfaceAddress>{{AF_INET, "198.19.0.2", 24}}));
    const uint64_t inBefore = state.bytesIn;
    const uint64_t outBefore = state.bytesOut;

    // From the server: a packet written into the tun device is received on it.
    const std::string packet = packetFromServer(100);
    ASSERT_EQ(::write(tun.fd, packet.data(), packet.size()), static_cast<ssize_t>(packet.size()))
        << platform::foundation::systemErrorText(errno);
    // To the server: a datagram routed through the device is sent on it (20 + 8 + 10 bytes, and
    // nothing else would be: the device has no IPv6).
    FileDescriptor udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl((198U << 24) | (19U << 16) | 9U);  // 198.19.0.9, through veltrano0
    ASSERT_EQ(::sendto(udp.fd, "0123456789", 10, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 10)  // NOLINT
        << platform::foundation::systemErrorText(errno);
    // The tun device counts what it sends once its holder has read it, as the core does.
    ASSERT_EQ(::fcntl(tun.fd, F_SETFL, O_NONBLOCK), 0);
    std::array<char, 2048> sent{};
    ssize_t size = 0;
    uint64_t read = 0;
    while ((size = ::read(tun.fd, sent.data(), sent.size())) > 0) read += static_cast<uint64_t>(size);
    EXPECT_GE(read, 38U);
    state = readState();
    EXPECT_EQ(state.bytesIn - inBefore, packet.size());
    EXPECT_EQ(state.bytesOut - outBefore, read);
  }
  state = readState();
  EXPECT_TRUE(state.exists);
  EXPECT_FALSE(state.running) << "let go: no carrier";
  EXPECT_FALSE(state.up());

  ASSERT_TRUE(run("ip link del veltrano0"));
  state = readState();
  EXPECT_FALSE(state.exists);
  EXPECT_FALSE(state.up());
}

// Whatever someone set as the alias, the state is read; what is garbled in it is unknown.
TEST_F(TunnelStateKernelTest, AGarbledAliasLeavesTheServerUnknown) {
  ASSERT_TRUE(run("ip tuntap add dev veltrano0 mode tun && ip link set veltrano0 up"));
  ASSERT_TRUE(run("ip link set dev veltrano0 alias \"server=$(printf 'h\\033[2J'):443 since=12\""));
  FileDescriptor tun = holdTun("veltrano0");
  const auto state = readState();
  EXPECT_TRUE(state.up());
  EXPECT_EQ(state.alias, (network::TunnelAlias{std::nullopt, 12}));
  EXPECT_TRUE(state.addresses.empty());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::geteuid() != 0) {
    std::printf("skipped: making a network namespace needs root\n");
    return 77;
  }
  // A namespace of the test's own, before any thread: nothing it does reaches the machine's.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::printf("skipped: no network namespace: %s\n", platform::foundation::systemErrorText(errno).c_str());
    return 77;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::printf("skipped: no /dev/net/tun\n");
    return 77;
  }
  return RUN_ALL_TESTS();
}
