// The reference privileged helper: a D-Bus service that implements the helper protocol and
// drives the tunnel core library found at `dylib`.
//
// It runs as root in real use, so it checks what a client cannot be trusted to check:
// - who the caller is (CallerGate): root, and on the private machine the users given with
//   --authorized-uid=N, on this system (--authorize-with-polkit) every user whom polkit allows to
//   use the VPN, judged by the process each connection proved with Prove on the interface
//   com.veltrano.app.helper.Caller (platform/xpc/DBusWire.h); anyone else gets an error saying
//   why, and nothing runs (with --take-down-tunnel=<core library>, run by systemd after the
//   helper's unit stopped, it serves nobody: the core only takes down what a killed helper left
//   of its tunnel);
// - the core library is opened once, from "/" one component at a time without following a
//   symbolic link; every folder on the way and the file must be owned by root (or this helper's
//   own user) and writable by nobody else (platform/foundation/TrustedPath.h says exactly), and
//   the caller itself must be allowed to reach and read it, so that it learns nothing of files
//   it could not read itself. On this system (--authorize-with-polkit), whatever path a caller
//   names, the file must also be one that the installed application carries: a regular file in
//   its Frameworks folder (kSystemApplication), that folder opened from "/" through folders only
//   root can change, compared by device and inode. The descriptor so opened is what gets loaded,
//   and the helper makes sure that the library mapped is that file. Every refused path gets the
//   same answer, and the reason goes to the log, escaped;
// - it keeps only the capabilities a tunnel needs (keepOnlyTunnelCapabilities).
// The account token is never logged.
//
// Test knobs: the file named by VELTRANO_HELPER_KNOBS may hold lines "silent <member>"; messages
// to those members are received and never answered.
#include <cap-ng.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "helper/CallerGate.h"
#include "helper/LibraryMapping.h"
#include "helper/ServiceQueue.h"
#include "helper/core/CoreApi.h"
#include "helperlink/HelperConstants.h"
#include "helperlink/HelperMessages.h"
#include "platform/foundation/ShownText.h"
#include "platform/foundation/SystemError.h"
#include "platform/foundation/TrustedPath.h"
#include "platform/machine/SystemMachine.h"
#include "platform/xpc/DBusWire.h"

#ifndef VELTRANO_HELPER_VERSION
#error "VELTRANO_HELPER_VERSION must be defined by the build"
#endif
#ifndef VELTRANO_HELPER_BUILD
#error "VELTRANO_HELPER_BUILD must be defined by the build"
#endif

namespace {

using platform::foundation::CallerIdentity;
using platform::foundation::FileDescriptor;
using platform::foundation::openTrusted;
using platform::foundation::openTrustedFolder;

// The text as one log line, shown as text from outside is (ShownText.h), so that nothing a
// caller sends can end a line or forge another.
std::string escapeForLog(std::string_view text) { return platform::foundation::shownText(text); }

// A file, as the kernel knows it.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  explicit FileId(const struct stat& info) : device(info.st_dev), inode(info.st_ino) {}
  auto operator<=>(const FileId&) const = default;
};

// The names libraries are loaded by: "/proc/self/fd/N" of a descriptor of the checked file.
// The dynamic loader knows a loaded library by the names it was loaded by, and hands it back for
// such a name without opening anything; and a library may stay mapped after dlclose (unique C++
// symbols make it "nodelete"). So a descriptor whose name a library was loaded by stays open,
// and its number is given to no other file, as long as a library may answer to that name; the
// same file is loaded again by the same name.
class LibraryNames {
 public:
  // The name to load the file `id` by: the one it already has, or that of `file`, kept from now.
  std::string nameFor(FileDescriptor file, FileId id) {
    auto kept = descriptors_.try_emplace(id, std::move(file)).first;
    return nameOf(kept->second);
  }

  // After dlclose: the name of `id` is given up unless a library still answers to it.
  void release(FileId id) {
    auto kept = descriptors_.find(id);
    if (kept == descriptors_.end()) return;
    if (void* still = ::dlopen(nameOf(kept->second).c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
      ::dlclose(still);
      return;
    }
    descriptors_.erase(kept);
  }

 private:
  static std::string nameOf(const FileDescriptor& file) { return "/proc/self/fd/" + std::to_string(file.fd); }

  std::map<FileId, FileDescriptor> descriptors_;
};

// Whether the library of `handle` is mapped from the file `checked`: the mapping that holds its
// dynamic section, with the device and inode that /proc/self/maps gives for it.
bool isMappedFrom(void* handle, const struct stat& checked) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
  const auto address = reinterpret_cast<uintptr_t>(map->l_ld);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (auto mapped = helper::mappingAt(line, address, checked)) return *mapped;
  }
  return false;
}

// Whether the file `checked` is one of the regular files directly in `folder` (not a link, not
// in a subfolder): the same device and inode. The folder is opened from "/" through folders that
// only root can change, and listed through that descriptor. Says why not in `why`.
bool isCarriedIn(const std::string& folder, const struct stat& checked, std::string& why) {
  FileDescriptor opened = openTrustedFolder(folder, false, why);
  if (!opened.valid()) {
    why = "the installed application's core libraries cannot be listed: " + why;
    return false;
  }
  const int listing = ::openat(opened.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (entries == nullptr) {
    if (listing >= 0) ::close(listing);
    why = "the installed application's core libraries cannot be listed: " + platform::foundation::systemErrorText(errno);
    return false;
  }
  bool carried = false;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the helper runs one thread, and the stream is its own
  while (const dirent* entry = ::readdir(entries)) {
    struct stat info {};
    if (::fstatat(::dirfd(entries), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        FileId(info) == FileId(checked)) {
      carried = true;
      break;
    }
  }
  ::closedir(entries);
  if (!carried) why = "not a core library that the installed application carries (" + folder + ")";
  return carried;
}

struct Core {
  FileId file;
  void* handle = nullptr;
  decltype(&veltrano_core_version) version = nullptr;
  decltype(&veltrano_core_call_init) init = nullptr;
  decltype(&veltrano_core_call_set_token) setToken = nullptr;
  decltype(&veltrano_core_call_set_hive) setHive = nullptr;
  decltype(&veltrano_core_call_set_force) setForce = nullptr;
  decltype(&veltrano_core_call_set_rules) setRules = nullptr;
  decltype(&veltrano_core_call_on) on = nullptr;
  decltype(&veltrano_core_call_off) off = nullptr;
  decltype(&veltrano_core_shutdown) shutdown = nullptr;
};

using MessageRef = std::shared_ptr<sd_bus_message>;

// The message being served, for an operation whose core answers with a failure: the failure
// goes back as a D-Bus error with the core's words.
struct Served {
  MessageRef message;
  std::string member;
  bool answers = false;  // the caller waits for a reply, and the knobs do not silence it
};

constexpr const char* kCoreFailure = "com.veltrano.app.helper.Error.Core";

// The core's answers, handed to the bus thread: the core answers on its own threads when an
// operation takes time (a tunnel connecting), and only the bus thread sends on the bus.
class CoreReplies {
 public:
  struct Pending {
    TRVHelperProtocol::EmptyReply reply;
    Served served;
  };

  CoreReplies() : eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), busThread_(std::this_thread::get_id()) {}
  ~CoreReplies() {
    if (eventFd_ >= 0) ::close(eventFd_);
  }
  CoreReplies(const CoreReplies&) = delete;
  CoreReplies& operator=(const CoreReplies&) = delete;

  [[nodiscard]] int fd() const { return eventFd_; }

  // The reply function the core calls, with a context made by context(): once, any thread.
  static void deliver(void* context, const char* failure) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(context));
    CoreReplies& replies = instance();
    std::optional<std::string> why;
    if (failure != nullptr) why = failure;
    if (std::this_thread::get_id() == replies.busThread_) {
      answer(*pending, why);
      return;
    }
    {
      std::lock_guard lock(replies.mutex_);
      replies.arrived_.emplace_back(std::move(pending), std::move(why));
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(replies.eventFd_, &one, sizeof one);
  }

  static void* context(TRVHelperProtocol::EmptyReply reply, Served served) {
    return new Pending{std::move(reply), std::move(served)};  // deliver() owns it
  }

  // Bus thread: answers what arrived.
  void answerArrived() {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t drained = ::read(eventFd_, &count, sizeof count);
    std::vector<std::pair<std::unique_ptr<Pending>, std::optional<std::string>>> arrived;
    {
      std::lock_guard lock(mutex_);
      arrived.swap(arrived_);
    }
    for (auto& [pending, why] : arrived) answer(*pending, why);
  }

  static CoreReplies& instance() {
    static CoreReplies replies;  // made on the bus thread, before the first message
    return replies;
  }

 private:
  static void answer(Pending& pending, const std::optional<std::string>& failure) {
    if (!failure) {
      pending.reply();
      return;
    }
    std::fprintf(stderr, "helper: %s: %s\n", pending.served.member.c_str(), escapeForLog(*failure).c_str());
    if (pending.served.answers) {
      sd_bus_reply_method_errorf(pending.served.message.get(), kCoreFailure, "%s", failure->c_str());
    }
  }

  int eventFd_;
  std::thread::id busThread_;
  std::mutex mutex_;
  std::vector<std::pair<std::unique_ptr<Pending>, std::optional<std::string>>> arrived_;
};

// A setting as the core library takes it: every byte, NUL included.
veltrano_bytes bytes(const std::string& text) { return {text.data(), text.size()}; }

struct LoadFailure {
  std::string code;
  std::string name;
};

class ReferenceHelper final : public TRVHelperProtocol {
 public:
  // The uid, as the bus reports it, of the caller whose message is served next.
  void setCaller(uid_t uid) { caller_ = uid; }
  // From now on only the files directly in `folder` are loaded, whatever path a caller names.
  void loadOnlyFilesIn(std::string folder) { carriedIn_ = std::move(folder); }

  // The message served next, for the core's failures.
  void setServed(Served served) { served_ = std::move(served); }

  void exitHelper() override {
    // The tunnel goes down first, and what it owes is answered.
    if (core_) core_->shutdown();
    CoreReplies::instance().answerArrived();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // The core's tunnel goes down: before the process ends on a signal.
  void shutdownCore() {
    if (core_) core_->shutdown();
  }
  // Only has the core at `dylib` take down what a helper that was killed left of its tunnel.
  bool takeDownLeftTunnel(const std::string& dylib) {
    std::optional<LoadFailure> failure;
    Core* core = load(dylib, failure);
    if (core != nullptr) core->shutdown();
    return core != nullptr;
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
    if (Core* core = use(dylib)) {
      core->init(bytes(a), bytes(b), bytes(c), bytes(d), bytes(e), &CoreReplies::deliver, context(std::move(reply)));
      return;
    }
    reply();
  }
  void getTunnelVersion(const std::string& dylib, TunnelVersionReply reply) override {
    Core* core = use(dylib);
    const char* version = core != nullptr ? core->version() : nullptr;
    reply(version != nullptr ? OptionalString(version) : std::nullopt);
  }
  void iosOn(const std::string& dylib, const std::string& tlsMode, EmptyReply reply) override {
    if (Core* core = use(dylib)) {
      core->on(bytes(tlsMode), &CoreReplies::deliver, context(std::move(reply)));
      return;
    }
    reply();
  }
  void iosOff(const std::string& dylib, EmptyReply reply) override {
    if (Core* core = use(dylib)) {
      core->off(&CoreReplies::deliver, context(std::move(reply)));
      return;
    }
    reply();
  }
  void setHive(const std::string& dylib, const std::string& ip, const std::string& port, const std::string& hive,
               const std::string& dnsProtocol, const std::string& ipv6Enable, EmptyReply reply) override {
    if (Core* core = use(dylib)) {
      core->setHive(bytes(ip), bytes(port), bytes(hive), bytes(dnsProtocol), bytes(ipv6Enable), &CoreReplies::deliver,
                    context(std::move(reply)));
      return;
    }
    reply();
  }
  void setToken(const std::string& dylib, const std::string& app, const std::string& uid, const std::string& token,
                const std::string& device, const std::string& version, EmptyReply reply) override {
    if (Core* core = use(dylib)) {
      core->setToken(bytes(app), bytes(uid), bytes(token), bytes(device), bytes(version), &CoreReplies::deliver,
                     context(std::move(reply)));
      return;
    }
    reply();
  }
  void setForce(const std::string& dylib, const std::string& state, EmptyReply reply) override {
    if (Core* core = use(dylib)) {
      core->setForce(bytes(state), &CoreReplies::deliver, context(std::move(reply)));
      return;
    }
    reply();
  }
  void setRule(const std::string& dylib, const std::string& rules, EmptyReply reply) override {
    if (Core* core = use(dylib)) {
      core->setRules(bytes(rules), &CoreReplies::deliver, context(std::move(reply)));
      return;
    }
    reply();
  }

 private:
  void* context(EmptyReply reply) { return CoreReplies::context(std::move(reply), served_); }

  Core* use(const std::string& dylib) {
    std::optional<LoadFailure> failure;
    return load(dylib, failure);
  }

  // The core library at `dylib`, checked for the current caller; loaded unless it already is.
  Core* load(const std::string& dylib, std::optional<LoadFailure>& failure) {
    // Every path that may not or cannot be loaded gets the same answer, so that a caller learns
    // nothing about files it could not read itself; the reason goes to the log only.
    std::string why;
    const CallerIdentity caller = CallerIdentity::ofUser(caller_);
    FileDescriptor file = openTrusted(dylib, why, &caller);
    struct stat checked {};
    if (file.valid() && ::fstat(file.fd, &checked) != 0) {
      why = "cannot inspect the file";
      file.reset();
    }
    if (file.valid() && carriedIn_ && !isCarriedIn(*carriedIn_, checked, why)) file.reset();
    if (file.valid() && core_ && core_->file == FileId(checked)) return &*core_;
    void* handle = nullptr;
    if (file.valid()) {
      // Load what was checked, by its descriptor: the path is never looked up again.
      handle = ::dlopen(names_.nameFor(std::move(file), FileId(checked)).c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* error = ::dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps it per thread
        why = std::string("not loadable: ") + (error != nullptr ? error : "unknown error");
      } else if (!isMappedFrom(handle, checked)) {
        ::dlclose(handle);
        handle = nullptr;
        why = "the library loaded is not the file that was checked";
      }
      if (handle == nullptr) names_.release(FileId(checked));
    }
    if (handle == nullptr) {
      std::fprintf(stderr, "helper: refusing core library %s: %s\n", escapeForLog(dylib).c_str(),
                   escapeForLog(why).c_str());
      failure = LoadFailure{"E_CORE_PATH", dylib};
      return nullptr;
    }
    Core core{FileId(checked)};
    core.handle = handle;
    void** slots[] = {reinterpret_cast<void**>(&core.version),  reinterpret_cast<void**>(&core.init),
                      reinterpret_cast<void**>(&core.setToken), reinterpret_cast<void**>(&core.setHive),
                      reinterpret_cast<void**>(&core.setForce), reinterpret_cast<void**>(&core.setRules),
                      reinterpret_cast<void**>(&core.on),       reinterpret_cast<void**>(&core.off),
                      reinterpret_cast<void**>(&core.shutdown)};
    for (size_t i = 0; i < std::size(kCoreSymbols); ++i) {
      *slots[i] = ::dlsym(handle, kCoreSymbols[i]);
      if (*slots[i] == nullptr) {
        ::dlclose(handle);
        names_.release(core.file);
        failure = LoadFailure{"E_CORE_SYMBOL", kCoreSymbols[i]};
        return nullptr;
      }
    }
    if (core_) {
      // Another core takes over: the old one's tunnel goes down first.
      core_->shutdown();
      ::dlclose(core_->handle);
      names_.release(core_->file);
    }
    core_ = core;
    return &*core_;
  }

  // Until a message says otherwise, a caller with no rights but what everyone has.
  uid_t caller_ = static_cast<uid_t>(-1);
  Served served_;
  // On this system: the folder whose files alone are loaded.
  std::optional<std::string> carriedIn_;
  LibraryNames names_;
  std::optional<Core> core_;
};

struct Service {
  sd_bus* bus = nullptr;
  ReferenceHelper helper;
  helper::ServiceQueue queue;
  std::unique_ptr<helper::BusCallerAuthority> authority;
  std::unique_ptr<helper::CallerGate> gate;
  const std::string proofInterface = platform::xpc::dbus::proofInterfaceFor(kHelperMachServiceName);
};

bool isSilent(const std::string& member) {
  const char* knobs = std::getenv("VELTRANO_HELPER_KNOBS");  // NOLINT(concurrency-mt-unsafe): nothing here writes the environment
  if (knobs == nullptr) return false;
  std::ifstream file(knobs);
  std::string word, name;
  while (file >> word >> name) {
    if (word == "silent" && name == member) return true;
  }
  return false;
}

// Runs the operation a message names, for a caller the gate let through: the connection of
// `uid`, as the bus says (never /proc).
void serveMessage(Service& service, const MessageRef& held, uid_t uid) {
  sd_bus_message* message = held.get();
  // The core library is opened with this caller's own rights.
  service.helper.setCaller(uid);
  auto arguments = platform::xpc::dbus::readArguments(message);
  if (!arguments) {
    sd_bus_reply_method_errorf(message, SD_BUS_ERROR_INVALID_ARGS, "arguments must be byte arrays");
    return;
  }
  platform::xpc::Message call{sd_bus_message_get_member(message), std::move(*arguments)};
  platform::xpc::ReplySink reply;
  const bool answers = sd_bus_message_get_expect_reply(message) && !isSilent(call.member);
  service.helper.setServed(Served{held, call.member, answers});
  if (answers) {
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

// A connection proves its process (CallerGate::prove); answered when the caller expects it.
void proveCaller(Service& service, sd_bus_message* message) {
  const char* sender = sd_bus_message_get_sender(message);
  int socket = -1;
  std::optional<std::string> refused;
  if (sd_bus_message_read(message, "h", &socket) < 0) {
    refused = "expected one socket, made for this proof";
  } else {
    refused = service.gate->prove(sender != nullptr ? sender : "", socket);
  }
  if (sd_bus_message_get_expect_reply(message) <= 0) return;
  if (refused) {
    sd_bus_reply_method_errorf(message, SD_BUS_ERROR_ACCESS_DENIED, "%s", refused->c_str());
  } else {
    sd_bus_reply_method_return(message, "");
  }
}

int onMessage(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  auto& service = *static_cast<Service*>(userdata);
  if (sd_bus_message_is_method_call(message, nullptr, nullptr) <= 0) return 0;
  const char* interface = sd_bus_message_get_interface(message);
  if (interface == nullptr) return 0;
  if (service.proofInterface == interface) {
    if (std::strcmp(sd_bus_message_get_member(message), platform::xpc::dbus::kProofMember) != 0) return 0;
    proveCaller(service, message);
    return 1;
  }
  if (std::strcmp(interface, kHelperMachServiceName) != 0) return 0;
  // The protocol's arguments are byte arrays. Anything else is refused at once, before the gate
  // could hold it: a held message would keep whatever descriptors it carries open.
  if (!platform::xpc::dbus::isArgumentsSignature(sd_bus_message_get_signature(message, 1))) {
    if (sd_bus_message_get_expect_reply(message) > 0) {
      sd_bus_reply_method_errorf(message, SD_BUS_ERROR_INVALID_ARGS, "arguments must be byte arrays");
    }
    return 1;
  }

  // Held until the gate has served or refused it, which may be after polkit's answer.
  MessageRef held(sd_bus_message_ref(message), sd_bus_message_unref);
  const char* sender = sd_bus_message_get_sender(message);
  helper::IncomingCall call;
  call.sender = sender != nullptr ? sender : "";
  call.expectsReply = sd_bus_message_get_expect_reply(message) > 0;
  call.serve = [&service, held](uid_t uid) { serveMessage(service, held, uid); };
  call.refuse = [held](const helper::Refusal& refusal) {
    sd_bus_reply_method_errorf(held.get(), refusal.name, "%s", refusal.why.c_str());
  };
  service.gate->receive(std::move(call));
  return 1;
}

// A connection has left the bus: what was kept for it goes.
int onNameOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  auto& service = *static_cast<Service*>(userdata);
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
  if (name[0] == ':' && newOwner[0] == '\0') service.gate->forget(name);
  return 0;
}

// Keeps of root's privileges what a tunnel's core needs, and nothing more, for this process and
// whatever it might start: CAP_NET_ADMIN alone (tun devices, addresses, routes, firewall rules),
// effective and permitted, and alone in the bounding set; nothing inheritable or ambient; and,
// through libcap-ng's lock, no new privileges on exec and no root privileges regained by one.
// The helper's own work needs no capability: every folder it accepts on a library's path is
// root's, a caller's rights are computed from mode bits rather than tried as the caller, and the
// bus and polkit know the helper by its uid. A helper without capabilities (the private
// machine's, running as the machine's user) only gets no-new-privileges. False when
// capabilities were held and could not be given up.
bool keepOnlyTunnelCapabilities() {
  capng_get_caps_process();
  const bool privileged = capng_have_capabilities(CAPNG_SELECT_CAPS) != CAPNG_NONE;
  const bool keepsTunnel = capng_have_capability(CAPNG_PERMITTED, CAP_NET_ADMIN) != 0;
  const bool boundable = capng_have_capability(CAPNG_EFFECTIVE, CAP_SETPCAP) != 0;
  // Sets no-new-privileges, and with CAP_SETPCAP root's securebits (it fails without, which
  // leaves the bits to a process that cannot change them anyway).
  capng_lock();
  // libcap-ng older than 0.8 left no-new-privileges alone.
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (!privileged) return true;
  const capng_select_t sets = boundable ? CAPNG_SELECT_BOTH : CAPNG_SELECT_CAPS;
  capng_clear(sets);
  if (keepsTunnel) {
    const int where = CAPNG_EFFECTIVE | CAPNG_PERMITTED | (boundable ? CAPNG_BOUNDING_SET : 0);
    if (capng_update(CAPNG_ADD, static_cast<capng_type_t>(where), CAP_NET_ADMIN) != 0) return false;
  }
  return capng_apply(sets) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!keepOnlyTunnelCapabilities()) {
    std::fputs("helper: cannot give up the capabilities a tunnel does not need\n", stderr);
    return 1;
  }
  // The token and the other settings pass through this process's memory: no core file, and no
  // reading of it by an unprivileged process of the same user.
  ::prctl(PR_SET_DUMPABLE, 0);
  Service service;
  // After the helper's unit stopped (systemd's ExecStopPost): a helper that was killed could not
  // take its tunnel down; the application's core takes down what it left, and that is all.
  const std::string takeDown = "--take-down-tunnel=";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(takeDown, 0) != 0) continue;
    service.helper.setCaller(0);
    return service.helper.takeDownLeftTunnel(argument.substr(takeDown.size())) ? 0 : 1;
  }
  // Who may call: root and the given uids (the private machine), or whom polkit allows (this system).
  auto rule = helper::CallerGate::Rule::AuthorizedUids;
  std::set<uid_t> authorizedUids;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    const std::string prefix = "--authorized-uid=";
    if (argument.rfind(prefix, 0) == 0) authorizedUids.insert(static_cast<uid_t>(std::stoul(argument.substr(prefix.size()))));
    if (argument == "--authorize-with-polkit") rule = helper::CallerGate::Rule::Polkit;
  }
  // On this system, the core libraries are those of the installed application, whoever asks.
  if (rule == helper::CallerGate::Rule::Polkit) {
    service.helper.loadOnlyFilesIn(std::string(platform::machine::kSystemApplication) + "/Contents/Frameworks");
  }
  // Nothing in the helper writes its environment.
  const char* address = std::getenv("DBUS_STARTER_ADDRESS");                // NOLINT(concurrency-mt-unsafe)
  if (address == nullptr) address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe)
  if (address == nullptr) {
    std::fputs("helper: no bus address (DBUS_STARTER_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS)\n", stderr);
    return 1;
  }
  int r = sd_bus_new(&service.bus);
  if (r >= 0) r = sd_bus_set_address(service.bus, address);
  if (r >= 0) r = sd_bus_set_bus_client(service.bus, 1);
  // A connection's proof comes as a descriptor. (The helper protocol carries none: a message of
  // it with any is refused before it is held.)
  if (r >= 0) r = sd_bus_negotiate_fds(service.bus, 1);
  if (r >= 0) r = sd_bus_start(service.bus);
  if (r >= 0) {
    service.authority = std::make_unique<helper::BusCallerAuthority>(service.bus, service.queue);
    service.gate =
        std::make_unique<helper::CallerGate>(rule, std::move(authorizedUids), *service.authority, service.queue);
    r = sd_bus_match_signal(service.bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", onNameOwnerChanged, &service);
  }
  std::string path = platform::xpc::dbus::objectPathFor(kHelperMachServiceName);
  if (r >= 0) r = sd_bus_add_object(service.bus, nullptr, path.c_str(), onMessage, &service);
  if (r >= 0) r = sd_bus_request_name(service.bus, kHelperMachServiceName, 0);
  if (r < 0) {
    std::fprintf(stderr, "helper: cannot serve %s: %s\n", kHelperMachServiceName,
                 platform::foundation::systemErrorText(-r).c_str());
    return 1;
  }
  // The loop serves the bus, the core's answers from its threads, and the signals that end the
  // helper (which take the tunnel down first).
  CoreReplies& replies = CoreReplies::instance();
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, signal);
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  const int signals = ::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
  for (;;) {
    const uint64_t untilTask = service.queue.runDue();
    r = sd_bus_process(service.bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    std::array<pollfd, 3> watched{{{sd_bus_get_fd(service.bus), static_cast<short>(sd_bus_get_events(service.bus)), 0},
                                   {replies.fd(), POLLIN, 0},
                                   {signals, POLLIN, 0}}};
    // The wait ends at the bus's own deadline or the next task's, whichever comes first.
    uint64_t waitUs = untilTask;
    uint64_t until = UINT64_MAX;
    if (sd_bus_get_timeout(service.bus, &until) >= 0 && until != UINT64_MAX) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000U + static_cast<uint64_t>(now.tv_nsec) / 1000U;
      waitUs = std::min(waitUs, until <= nowUs ? 0 : until - nowUs);
    }
    const int wait = waitUs == UINT64_MAX ? -1 : static_cast<int>(std::min<uint64_t>((waitUs + 999) / 1000, 60000));
    if (::poll(watched.data(), signals >= 0 ? 3 : 2, wait) < 0 && errno != EINTR) break;
    if ((watched[1].revents & POLLIN) != 0) replies.answerArrived();
    if (signals >= 0 && (watched[2].revents & POLLIN) != 0) break;
  }
  // Stopped, or the bus is gone (nobody could reach this helper again; the next one is started
  // anew): the tunnel goes down with it, its answers sent where they still can be.
  service.helper.shutdownCore();
  replies.answerArrived();
  sd_bus_flush_close_unref(service.bus);
  return 0;
}
