// The OpenConnect core library through its C interface, where it can only refuse: no network is
// reached. Each case runs in a child process without privileges (dropped to `nobody` when the
// tests run as root), which loads the library as the helper does and reports each reply; the
// test's own process never loads it.
#include <dlfcn.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/core/CoreApi.h"

namespace {

// VELTRANO_BUNDLE_DIR is a string literal supplied by the build; the core is loaded from the
// bundle's Frameworks folder, as the helper loads it.
const std::string kCore = VELTRANO_BUNDLE_DIR "/Contents/Frameworks/openconnect-core.dylib";

// One operation's replies, as the helper's reply function sees them.
struct Replies {
  // Guards texts, which the core's callback may append to from a thread of its own; came wakes
  // one() on each reply.
  std::mutex mutex;
  std::condition_variable came;
  std::vector<std::string> texts;

  // context is the Replies passed along with the call; a null failure is a success and is recorded
  // as "ok", while any other value is recorded as its text.
  static void deliver(void* context, const char* failure) {
    auto& replies = *static_cast<Replies*>(context);
    std::lock_guard lock(replies.mutex);
    replies.texts.emplace_back(failure != nullptr ? failure : "ok");
    replies.came.notify_all();
  }
  // The one reply (and no second one), or "none".
  std::string one() {
    std::unique_lock lock(mutex);
    // Waits up to 10 s for the first reply and gives "none" if none comes; if two had arrived by
    // the time it woke, the result is "replied 2 times".
    if (!came.wait_for(lock, std::chrono::seconds(10), [this] { return !texts.empty(); })) return "none";
    return texts.size() == 1 ? texts.front() : "replied " + std::to_string(texts.size()) + " times";
  }
};

// The length comes from strlen, without the terminator, so "443" gives length 3.
veltrano_bytes bytes(const char* text) { return {text, std::strlen(text)}; }

// Runs `steps` in a child without privileges, with the core loaded; returns what it wrote.
template <typename Steps>
std::string inChild(Steps steps) {
  int pipeFds[2];
  // The pipe brings the child's result text back as bytes.
  if (::pipe(pipeFds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    // When run as root, the child drops its supplementary groups, then its gid, then its uid to
    // 65534; the uid goes last because after it the process may no longer change the others. On
    // failure it exits with 100 and writes nothing.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    // RTLD_NOW resolves every symbol at load time, so a missing dependency shows up here as
    // dlerror's text; RTLD_LOCAL keeps the core's symbols out of global lookup.
    void* core = ::dlopen(kCore.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::string out = core != nullptr ? steps(core) : std::string("not loadable: ") + ::dlerror();  // NOLINT(concurrency-mt-unsafe)
    // _exit skips the atexit handlers and static destructors copied from the test process.
    [[maybe_unused]] ssize_t written = ::write(pipeFds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buffer[1024];
  // read returns 0 only once every write end is closed; the parent closed its own copy above, so
  // end of file comes when the child exits.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

// Function is given as decltype of the function declared in CoreApi.h, so each call's arguments
// are checked against that declaration.
template <typename Function>
Function symbol(void* core, const char* name) {
  return reinterpret_cast<Function>(::dlsym(core, name));
}

std::string setServerAndAccount(void* core) {
  // Sets a server, then an account, each with its own Replies; the result joins both replies,
  // giving "ok ok" when both are accepted.
  Replies hive;
  symbol<decltype(&veltrano_core_call_set_hive)>(core, "veltrano_core_call_set_hive")(
      bytes("198.18.0.1"), bytes("443"), bytes("vpn.veltrano.test"), bytes("tls"), bytes("off"), &Replies::deliver, &hive);
  Replies token;
  symbol<decltype(&veltrano_core_call_set_token)>(core, "veltrano_core_call_set_token")(
      bytes("Veltrano"), bytes("veltrano"), bytes("secret"), bytes("desktop"), bytes("1.4.0"), &Replies::deliver, &token);
  return hive.one() + " " + token.one();
}

std::string on(void* core, const char* tlsMode) {
  Replies replies;
  // The tlsMode goes as text, for example "0" or "1", as the refusal below lists them.
  symbol<decltype(&veltrano_core_call_on)>(core, "veltrano_core_call_on")(bytes(tlsMode), &Replies::deliver, &replies);
  return replies.one();
}

TEST(OpenConnectCoreTest, EveryOperationOfItsInterfaceIsThere) {
  const std::string found = inChild([](void* core) {
    std::string missing;
    // Every name in kCoreSymbols that dlsym cannot find is appended after a space.
    for (const char* name : kCoreSymbols) {
      if (::dlsym(core, name) == nullptr) missing += std::string(" ") + name;
    }
    return std::string(symbol<decltype(&veltrano_core_version)>(core, "veltrano_core_version")()) + "; missing:" + missing;
  });
  // rfind at position 0 tests that the version text begins with this prefix.
  EXPECT_EQ(found.rfind("veltrano-core 3.0.0 (OpenConnect; libopenconnect v", 0), 0U) << found;
  EXPECT_NE(found.find("; missing:"), std::string::npos) << found;
  // The text from the marker onward is the bare marker only when no missing names were appended.
  EXPECT_EQ(found.substr(found.find("; missing:")), "; missing:") << found;
}

TEST(OpenConnectCoreTest, OnWithoutServerOrAccountSaysWhichIsMissing) {
  // With nothing set, on names the server as missing; once set_hive is accepted, the same call
  // names the account.
  EXPECT_EQ(inChild([](void* core) { return on(core, "0"); }),
            "the tunnel did not come up: no server: set_hive gives its address, port and name");
  EXPECT_EQ(inChild([](void* core) {
              Replies hive;
              symbol<decltype(&veltrano_core_call_set_hive)>(core, "veltrano_core_call_set_hive")(
                  bytes("198.18.0.1"), bytes("443"), bytes("vpn.veltrano.test"), bytes("tls"), bytes("off"),
                  &Replies::deliver, &hive);
              std::string out = hive.one();
              return out + " " + on(core, "0");
            }),
            "ok the tunnel did not come up: no account: set_token gives the user name (uid) and the token");
}

TEST(OpenConnectCoreTest, WithoutCapNetAdminOnSaysItMayNotCreateTheDevice) {
  // With server and account both set, on gets as far as creating the device, which fails because
  // the child runs without root.
  EXPECT_EQ(inChild([](void* core) {
              std::string out = setServerAndAccount(core);
              return out + " " + on(core, "0");
            }),
            "ok ok the tunnel did not come up: the helper may not create the tunnel's device veltrano0: it lacks the "
            "capability CAP_NET_ADMIN (it does not run as root)");
}

TEST(OpenConnectCoreTest, ARefusedSettingKeepsTheOneBefore) {
  EXPECT_EQ(inChild([](void* core) {
              std::string out = setServerAndAccount(core);
              Replies refused;
              // Port "0" is outside 1 to 65535 and is refused; the later on "1" still gets as far
              // as the device, so the accepted settings from before are still in force.
              symbol<decltype(&veltrano_core_call_set_hive)>(core, "veltrano_core_call_set_hive")(
                  bytes("198.18.0.1"), bytes("0"), bytes("vpn.veltrano.test"), bytes("tls"), bytes("off"),
                  &Replies::deliver, &refused);
              out += " | " + refused.one();
              // "9" is not a TLS mode and is refused before any device is tried; "1" then fails at
              // the device.
              out += " | " + on(core, "9");
              out += " | " + on(core, "1");
              Replies off;
              // off answers "ok" even though the tunnel never came up.
              symbol<decltype(&veltrano_core_call_off)>(core, "veltrano_core_call_off")(&Replies::deliver, &off);
              return out + " | " + off.one();
            }),
            "ok ok | set_hive refused: the server's port \"0\" is not a number from 1 to 65535 | on refused: tlsMode "
            "\"9\" is not a TLS mode of this core: \"0\" (DTLS over UDP, falling back to TLS) or \"1\" (TLS only) | the "
            "tunnel did not come up: the helper may not create the tunnel's device veltrano0: it lacks the capability "
            "CAP_NET_ADMIN (it does not run as root) | ok");
}

}  // namespace
