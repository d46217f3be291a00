// The reference privileged helper: a D-Bus service that implements the helper protocol and
// drives the tunnel core library found at `dylib`.
//
// It runs as root in real use, so it checks what a client cannot be trusted to check:
// - who the caller is (CallerGate): root, and on the private machine the users given with
//   --authorized-uid=N, on this system (--authorize-with-polkit) every user whom polkit allows to
//   use the VPN; anyone else gets AccessDenied saying why, and nothing runs;
// - the core library is opened once, from "/" one component at a time without following a
//   symbolic link; every folder on the way and the file must be owned by root (or this helper's
//   own user) and writable by nobody else. The descriptor so opened is what gets loaded. Every
//   refused path gets the same answer, and the reason goes to the log, escaped.
// The account token is never logged.
//
// Test knobs: the file named by VELTRANO_HELPER_KNOBS may hold lines "silent <member>"; messages
// to those members are received and never answered.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/CallerGate.h"
#include "helper/core/CoreApi.h"
#include "helperlink/HelperConstants.h"
#include "helperlink/HelperMessages.h"
#include "platform/foundation/SystemError.h"
#include "platform/foundation/TrustedPath.h"
#include "platform/xpc/DBusWire.h"

#ifndef VELTRANO_HELPER_VERSION
#error "VELTRANO_HELPER_VERSION must be defined by the build"
#endif
#ifndef VELTRANO_HELPER_BUILD
#error "VELTRANO_HELPER_BUILD must be defined by the build"
#endif

namespace {

using platform::foundation::FileDescriptor;
using platform::foundation::openTrusted;

// The text as one log line: control characters and backslashes escaped, so that nothing a
// caller sends can end a line or forge another.
std::string escapeForLog(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

struct Core {
  std::string path;
  // The descriptor the library was loaded by stays open while it is loaded, so that its
  // "/proc/self/fd/N" name is never given to another file meanwhile.
  FileDescriptor file;
  void* handle = nullptr;
  decltype(&veltrano_core_version) version = nullptr;
  decltype(&veltrano_core_init) init = nullptr;
  decltype(&veltrano_core_set_token) setToken = nullptr;
  decltype(&veltrano_core_set_hive) setHive = nullptr;
  decltype(&veltrano_core_set_force) setForce = nullptr;
  decltype(&veltrano_core_set_rules) setRules = nullptr;
  decltype(&veltrano_core_on) on = nullptr;
  decltype(&veltrano_core_off) off = nullptr;
};

// A setting as the core library takes it: every byte, NUL included.
veltrano_bytes bytes(const std::string& text) { return {text.data(), text.size()}; }

struct LoadFailure {
  std::string code;
  std::string name;
};

class ReferenceHelper final : public TRVHelperProtocol {
 public:
  void exitHelper() override {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  void getVersionWithCompletion(VersionReply reply) override {
    reply(std::string(VELTRANO_HELPER_VERSION), std::string(VELTRANO_HELPER_BUILD));
  }
  void access(const std::string& dylib, AccessReply reply) override {
    std::optional<LoadFailure> failure;
    load(dylib, failure);
    if (failure) {
      reply(false, failure->code, failure->name);
    } else {
      reply(true, std::nullopt, std::nullopt);
    }
  }
  void tunnelInit(const std::string& dylib, const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d, const std::string& e, EmptyReply reply) override {
    if (Core* core = use(dylib)) core->init(bytes(a), bytes(b), bytes(c), bytes(d), bytes(e));
    reply();
  }
  void getTunnelVersion(const std::string& dylib, TunnelVersionReply reply) override {
    Core* core = use(dylib);
    const char* version = core != nullptr ? core->version() : nullptr;
    reply(version != nullptr ? OptionalString(version) : std::nullopt);
  }
  void iosOn(const std::string& dylib, const std::string& tlsMode, EmptyReply reply) override {
    if (Core* core = use(dylib)) core->on(bytes(tlsMode));
    reply();
  }
  void iosOff(const std::string& dylib, EmptyReply reply) override {
    if (Core* core = use(dylib)) core->off();
    reply();
  }
  void setHive(const std::string& dylib, const std::string& ip, const std::string& port, const std::string& hive,
               const std::string& dnsProtocol, const std::string& ipv6Enable, EmptyReply reply) override {
    if (Core* core = use(dylib)) core->setHive(bytes(ip), bytes(port), bytes(hive), bytes(dnsProtocol), bytes(ipv6Enable));
    reply();
  }
  void setToken(const std::string& dylib, const std::string& app, const std::string& uid, const std::string& token,
                const std::string& device, const std::string& version, EmptyReply reply) override {
    if (Core* core = use(dylib)) core->setToken(bytes(app), bytes(uid), bytes(token), bytes(device), bytes(version));
    reply();
  }
  void setForce(const std::string& dylib, const std::string& state, EmptyReply reply) override {
    if (Core* core = use(dylib)) core->setForce(bytes(state));
    reply();
  }
  void setRule(const std::string& dylib, const std::string& rules, EmptyReply reply) override {
    if (Core* core = use(dylib)) core->setRules(bytes(rules));
    reply();
  }

 private:
  Core* use(const std::string& dylib) {
    std::optional<LoadFailure> failure;
    return load(dylib, failure);
  }

  Core* load(const std::string& dylib, std::optional<LoadFailure>& failure) {
    if (core_ && core_->path == dylib) return &*core_;
    // Every path that may not or cannot be loaded gets the same answer, so that a caller learns
    // nothing about files it could not read itself; the reason goes to the log only.
    std::string why;
    FileDescriptor file = openTrusted(dylib, why);
    void* handle = nullptr;
    if (file.fd >= 0) {
      // Load what was checked, by its descriptor: the name is never looked up again.
      std::string byDescriptor = "/proc/self/fd/" + std::to_string(file.fd);
      handle = ::dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* error = ::dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps it per thread
        why = std::string("not loadable: ") + (error != nullptr ? error : "unknown error");
      }
    }
    if (handle == nullptr) {
      std::fprintf(stderr, "helper: refusing core library %s: %s\n", escapeForLog(dylib).c_str(),
                   escapeForLog(why).c_str());
      failure = LoadFailure{"E_CORE_PATH", dylib};
      return nullptr;
    }
    Core core;
    core.path = dylib;
    core.file = std::move(file);
    core.handle = handle;
    void** slots[] = {reinterpret_cast<void**>(&core.version),  reinterpret_cast<void**>(&core.init),
                      reinterpret_cast<void**>(&core.setToken), reinterpret_cast<void**>(&core.setHive),
                      reinterpret_cast<void**>(&core.setForce), reinterpret_cast<void**>(&core.setRules),
                      reinterpret_cast<void**>(&core.on),       reinterpret_cast<void**>(&core.off)};
    for (size_t i = 0; i < std::size(kCoreSymbols); ++i) {
      *slots[i] = ::dlsym(handle, kCoreSymbols[i]);
      if (*slots[i] == nullptr) {
        ::dlclose(handle);
        failure = LoadFailure{"E_CORE_SYMBOL", kCoreSymbols[i]};
        return nullptr;
      }
    }
    if (core_) ::dlclose(core_->handle);
    core_ = std::move(core);
    return &*core_;
  }

  std::optional<Core> core_;
};

struct Service {
  sd_bus* bus = nullptr;
  ReferenceHelper helper;
  std::unique_ptr<helper::BusCallerAuthority> authority;
  std::unique_ptr<helper::CallerGate> gate;
};

bool isSilent(const std::string& member) {
  const char* knobs = std::getenv("VELTRANO_HELPER_KNOBS");  // NOLINT(concurrency-mt-unsafe): the helper runs one thread
  if (knobs == nullptr) return false;
  std::ifstream file(knobs);
  std::string word, name;
  while (file >> word >> name) {
    if (word == "silent" && name == member) return true;
  }
  return false;
}

using MessageRef = std::shared_ptr<sd_bus_message>;

// Runs the operation a message names, for a caller the gate let through.
void serveMessage(Service& service, const MessageRef& held) {
  sd_bus_message* message = held.get();
  auto arguments = platform::xpc::dbus::readArguments(message);
  if (!arguments) {
    sd_bus_reply_method_errorf(message, SD_BUS_ERROR_INVALID_ARGS, "arguments must be byte arrays");
    return;
  }
  platform::xpc::Message call{sd_bus_message_get_member(message), std::move(*arguments)};
  platform::xpc::ReplySink reply;
  if (sd_bus_message_get_expect_reply(message) && !isSilent(call.member)) {
    reply = [held](const platform::xpc::Reply& values) {
      sd_bus_message* answer = nullptr;
      if (sd_bus_message_new_method_return(held.get(), &answer) >= 0 &&
          platform::xpc::dbus::appendReply(answer, values) >= 0) {
        sd_bus_send(nullptr, answer, nullptr);
      }
      sd_bus_message_unref(answer);
    };
  }
  if (!serveHelperMessage(service.helper, call, reply)) {
    sd_bus_reply_method_errorf(message, SD_BUS_ERROR_UNKNOWN_METHOD, "no operation %s", call.member.c_str());
  }
}

int onMessage(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  auto& service = *static_cast<Service*>(userdata);
  if (sd_bus_message_is_method_call(message, nullptr, nullptr) <= 0) return 0;
  const char* interface = sd_bus_message_get_interface(message);
  if (interface == nullptr || std::strcmp(interface, kHelperMachServiceName) != 0) return 0;

  // Held until the gate has served or refused it, which may be after polkit's answer.
  MessageRef held(sd_bus_message_ref(message), sd_bus_message_unref);
  const char* sender = sd_bus_message_get_sender(message);
  helper::IncomingCall call;
  call.sender = sender != nullptr ? sender : "";
  call.expectsReply = sd_bus_message_get_expect_reply(message) > 0;
  call.serve = [&service, held] { serveMessage(service, held); };
  call.refuse = [held](const std::string& why) {
    sd_bus_reply_method_errorf(held.get(), SD_BUS_ERROR_ACCESS_DENIED, "%s", why.c_str());
  };
  service.gate->receive(std::move(call));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The token and the other settings pass through this process's memory: no core file, and no
  // reading of it by an unprivileged process of the same user.
  ::prctl(PR_SET_DUMPABLE, 0);
  Service service;
  // Who may call: root and the given uids (the private machine), or whom polkit allows (this system).
  auto rule = helper::CallerGate::Rule::AuthorizedUids;
  std::set<uid_t> authorizedUids;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    const std::string prefix = "--authorized-uid=";
    if (argument.rfind(prefix, 0) == 0) authorizedUids.insert(static_cast<uid_t>(std::stoul(argument.substr(prefix.size()))));
    if (argument == "--authorize-with-polkit") rule = helper::CallerGate::Rule::Polkit;
  }
  // The helper runs one thread.
  const char* address = std::getenv("DBUS_STARTER_ADDRESS");                // NOLINT(concurrency-mt-unsafe)
  if (address == nullptr) address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe)
  if (address == nullptr) {
    std::fputs("helper: no bus address (DBUS_STARTER_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS)\n", stderr);
    return 1;
  }
  int r = sd_bus_new(&service.bus);
  if (r >= 0) r = sd_bus_set_address(service.bus, address);
  if (r >= 0) r = sd_bus_set_bus_client(service.bus, 1);
  if (r >= 0) r = sd_bus_start(service.bus);
  if (r >= 0) {
    service.authority = std::make_unique<helper::BusCallerAuthority>(service.bus);
    service.gate = std::make_unique<helper::CallerGate>(rule, std::move(authorizedUids), *service.authority);
  }
  std::string path = platform::xpc::dbus::objectPathFor(kHelperMachServiceName);
  if (r >= 0) r = sd_bus_add_object(service.bus, nullptr, path.c_str(), onMessage, &service);
  if (r >= 0) r = sd_bus_request_name(service.bus, kHelperMachServiceName, 0);
  if (r < 0) {
    std::fprintf(stderr, "helper: cannot serve %s: %s\n", kHelperMachServiceName,
                 platform::foundation::systemErrorText(-r).c_str());
    return 1;
  }
  for (;;) {
    r = sd_bus_process(service.bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (sd_bus_wait(service.bus, UINT64_MAX) < 0) break;
  }
  sd_bus_flush_close_unref(service.bus);
  return 0;
}
