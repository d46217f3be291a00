// The blessing service of this Linux system: the root service that installs the privileged
// helper, in place of SMJobBless. Installed once, system-wide, by the Debian package (at
// /usr/libexec/veltrano/veltrano-blessing); the system bus activates it on demand as root.
//
//   name    com.veltrano.app.Blessing     object /com/veltrano/app/Blessing
//   method  Bless(s label, h helper, h proof)
//           label: a helper this service knows (the table below); helper: the carried helper,
//           open for reading; proof: one end of a socket pair the caller made for this request
//
// Who may install: a process that an administrator authorized (polkit's
// com.veltrano.app.helper.bless, asked by that process itself with interaction beforehand) and
// that proves it is the sender, with one end of a socket pair it made for the request: the
// decision is BlessingGate's (helper/BlessingGate.h), which asks polkit without waiting, with at
// most a few questions per user out at once ("busy" beyond), and installs only on polkit's yes
// for a process that is still there. The service answers "not authorized" for polkit's refusal
// only; a question polkit never answered is "polkit could not be asked". Installations
// themselves run one at a time.
//
// What may be installed: only the helper that the root-owned application on this system carries
// (kSystemApplication), the same file, as the helper's code signature is checked on macOS. It is
// read through the descriptor it was given (a regular file, at most 64 MiB) and placed, each
// file root-owned by temporary file, flush and rename (StagedFile, which also removes what a
// killed writer left), in folders that nobody but root can change from "/" down:
//   /usr/local/libexec/veltrano/<label>                       the helper, mode 0755
//   /usr/local/share/dbus-1/system-services/<label>.service   its activation, run as root
//   /etc/dbus-1/system.d/<label>.conf                         its bus policy: root owns the name,
//                                                             anyone may send (the helper asks
//                                                             polkit who may use it)
// and the bus is asked to reload its configuration. The folders it creates on the way are
// recorded, each before it is created, in kSystemCreatedFoldersRecord: the package's purge
// removes them (those still empty) with the three files, and a failed installation, or the end of
// a sandboxed service (--remove-unused-folders), those that hold nothing. It leaves after a
// minute without calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/BlessingGate.h"
#include "helper/CallerGate.h"
#include "helper/ServiceQueue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/ShownText.h"
#include "platform/foundation/SystemError.h"
#include "platform/foundation/TrustedPath.h"
#include "platform/machine/SystemMachine.h"
#include "platform/security/SystemBlessing.h"

namespace {
namespace fs = std::filesystem;
using platform::foundation::FileDescriptor;

// Each helper this service installs, with its systemd unit (the package's).
struct KnownHelper {
  const char* label;
  const char* unit;
};
constexpr KnownHelper kKnownHelpers[] = {{"com.veltrano.app.helper", "veltrano-helper.service"}};
constexpr off_t kLargestHelper = off_t{64} * 1024 * 1024;
constexpr auto kIdleExit = std::chrono::minutes(1);

const KnownHelper* known(const std::string& label) {
  for (const KnownHelper& helper : kKnownHelpers) {
    if (label == helper.label) return &helper;
  }
  return nullptr;
}

bool readCarried(int fd, std::string& bytes, std::string& why) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    why = "the carried helper is not a regular file";
    return false;
  }
  if (info.st_size <= 0 || info.st_size > kLargestHelper) {
    why = "the carried helper's size is out of bounds";
    return false;
  }
  bytes.resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "the carried helper could not be read";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The helper `label` that the installed application carries, open for reading, when `fd` is that
// very file (found from "/" through folders that only root can change); invalid otherwise. What
// is installed is read through this descriptor, so that it is the file that was checked.
FileDescriptor carriedByTheApplication(int fd, const std::string& label, std::string& why) {
  const std::string path = std::string(platform::machine::kSystemApplication) + "/Contents/Library/LaunchServices/" + label;
  FileDescriptor genuine = platform::foundation::openTrusted(path, why);
  struct stat expected {};
  struct stat given {};
  if (!genuine.valid() || ::fstat(genuine.fd, &expected) != 0) {
    why = "the installed application's helper " + path + " is not usable: " + why;
    return {};
  }
  if (::fstat(fd, &given) != 0 || given.st_dev != expected.st_dev || given.st_ino != expected.st_ino) {
    why = "the helper is not the one that the installed application carries (" + path + ")";
    return {};
  }
  FileDescriptor readable(::open(("/proc/self/fd/" + std::to_string(genuine.fd)).c_str(), O_RDONLY | O_CLOEXEC));
  if (!readable.valid()) why = "the installed application's helper cannot be read";
  return readable;
}

// The helper decides per caller, with polkit, who may use it: neither file names a user, so that
// no installation, by whichever administrator, locks anybody out. A bus that hands activation to
// systemd starts the helper's unit; one without systemd runs the program itself.
std::string serviceFile(const KnownHelper& helper, const std::string& program, uid_t /*caller*/) {
  return std::string("[D-BUS Service]\nName=") + helper.label + "\nExec=" + program +
         " --authorize-with-polkit\nUser=root\nSystemdService=" + helper.unit + "\n";
}

std::string policyFile(const std::string& label, uid_t /*caller*/) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<!-- Written by the Veltrano blessing service. -->\n"
         "<busconfig>\n"
         "  <policy user=\"root\">\n"
         "    <allow own=\"" + label + "\"/>\n"
         "  </policy>\n"
         "  <policy context=\"default\">\n"
         "    <deny own=\"" + label + "\"/>\n"
         "    <allow send_destination=\"" + label + "\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Places `bytes` as `folder`/`name`, root-owned with `mode`, whole or not at all. The folder
// has been checked (openTrustedFolder): only root can change what its path names.
bool place(const std::string& folder, const std::string& name, std::string_view bytes, fs::perms mode,
           std::string& why) {
  const std::string path = folder + "/" + name;
  if (auto failure = platform::foundation::writeFileWhole(path, bytes, mode)) {
    why = "cannot write " + path + ": " + failure->reason();
    return false;
  }
  return true;
}

// Adds `folder` to the record of the folders this service created, whole or not at all.
bool recordCreated(const std::string& folder, std::string& why) {
  const std::string record = platform::machine::kSystemCreatedFoldersRecord;
  std::string lines;
  {
    std::ifstream in(record, std::ios::binary);
    lines.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (("\n" + lines).find("\n" + folder + "\n") != std::string::npos) return true;
  if (!lines.empty() && lines.back() != '\n') lines += '\n';
  lines += folder + "\n";
  if (auto failure = platform::foundation::writeFileWhole(record, lines, fs::perms(0644))) {
    why = "cannot record the folder " + folder + " in " + record + ": " + failure->reason();
    return false;
  }
  return true;
}

// Checks, and creates where missing, the folders an installation writes into, before anything
// is written: a refusal leaves nothing behind. Each folder created is recorded first; those on
// the way to the record's own folder (which a system bus's package normally provides) once it
// is there.
bool checkFolders(std::string& why) {
  std::vector<std::string> beforeTheRecord;
  const auto remember = [&beforeTheRecord](const std::string& folder, std::string& /*why*/) {
    beforeTheRecord.push_back(folder);
    return true;
  };
  const auto record = [](const std::string& folder, std::string& reason) { return recordCreated(folder, reason); };
  for (const char* folder : {platform::machine::kSystemBusPolicyFolder, platform::machine::kSystemServiceFolder,
                             platform::machine::kSystemHelperFolder}) {
    const bool recordFolder = folder == std::string_view(platform::machine::kSystemBusPolicyFolder);
    if (!platform::foundation::openTrustedFolder(folder, true, why,
                                                 recordFolder ? platform::foundation::BeforeCreatingFolder(remember)
                                                              : platform::foundation::BeforeCreatingFolder(record))
             .valid()) {
      why.insert(0, std::string("refusing to install into ") + folder + ": ");
      return false;
    }
    if (recordFolder) {
      for (const auto& created : beforeTheRecord) {
        if (!recordCreated(created, why)) return false;
      }
    }
  }
  return true;
}

// Removes the folders on the record that hold nothing (made for an installation that was refused
// or failed, or by --prepare-folders for one that never came), deepest first, each through
// folders that only root can change, and takes them off the record; the record goes once it
// names none. What cannot be removed (not empty, or a folder on the way that someone else can
// change) stays on it, for the package's purge.
void removeUnusedFolders() {
  const std::string record = platform::machine::kSystemCreatedFoldersRecord;
  std::string why;
  struct stat info {};
  if (!platform::foundation::openTrustedFolder(platform::machine::kSystemBusPolicyFolder, false, why).valid() ||
      ::lstat(record.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return;
  }
  std::vector<std::string> folders;
  {
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) folders.push_back(line);
  }
  std::sort(folders.rbegin(), folders.rend());  // a folder sorts after the folder it is in
  std::vector<std::string> kept;
  for (const auto& folder : folders) {
    const auto slash = folder.rfind('/');
    const std::string name = slash == std::string::npos ? "" : folder.substr(slash + 1);
    if (folder.empty() || folder.front() != '/' || name.empty() || name == "." || name == ".." ||
        folder.find("/../") != std::string::npos) {
      kept.push_back(folder);
      continue;
    }
    FileDescriptor parent = platform::foundation::openTrustedFolder(slash == 0 ? "/" : folder.substr(0, slash), false, why);
    if (parent.valid() && (::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)) {
      std::fprintf(stderr, "blessing: removed the unused folder %s\n", folder.c_str());
      continue;
    }
    kept.push_back(folder);
  }
  if (kept.size() == folders.size()) return;
  if (kept.empty()) {
    ::unlink(record.c_str());
    return;
  }
  std::sort(kept.begin(), kept.end());
  std::string lines;
  for (const auto& folder : kept) lines += folder + "\n";
  if (auto failure = platform::foundation::writeFileWhole(record, lines, fs::perms(0644))) {
    std::fprintf(stderr, "blessing: cannot rewrite %s: %s\n", record.c_str(), failure->reason().c_str());
  }
}

using MessageRef = std::shared_ptr<sd_bus_message>;

// Places the helper read from `genuine` as `name` for the caller of `uid`, and answers `message`.
void install(sd_bus_message* message, const std::string& name, const FileDescriptor& genuine, uid_t uid) {
  std::string why;
  std::string bytes;
  if (!readCarried(genuine.fd, bytes, why)) {
    sd_bus_reply_method_errorf(message, SD_BUS_ERROR_INVALID_ARGS, "%s", why.c_str());
    return;
  }
  const KnownHelper* helper = known(name);  // checked when the request came
  const std::string program = std::string(platform::machine::kSystemHelperFolder) + "/" + name;
  // The helper's file goes into place last, once the bus has taken up its policy: the host
  // installs again while that file is missing, so a helper file that is present means a whole
  // installation.
  if (helper == nullptr || !checkFolders(why) ||
      !place(platform::machine::kSystemBusPolicyFolder, name + ".conf", policyFile(name, uid), fs::perms(0644), why) ||
      !place(platform::machine::kSystemServiceFolder, name + ".service", serviceFile(*helper, program, uid),
             fs::perms(0644), why)) {
    std::fprintf(stderr, "blessing: %s\n", why.c_str());
    removeUnusedFolders();
    sd_bus_reply_method_errorf(message, SD_BUS_ERROR_FAILED, "%s", why.c_str());
    return;
  }
  sd_bus_error reload{};  // all null, as SD_BUS_ERROR_NULL
  int r = sd_bus_call_method(sd_bus_message_get_bus(message), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReloadConfig", &reload, nullptr, "");
  if (r < 0) {
    why = std::string("the bus did not reload: ") +
          (reload.message ? reload.message : platform::foundation::systemErrorText(-r));
    sd_bus_error_free(&reload);
    sd_bus_reply_method_errorf(message, SD_BUS_ERROR_FAILED, "%s", why.c_str());
    return;
  }
  if (!place(platform::machine::kSystemHelperFolder, name, bytes, fs::perms(0755), why)) {
    std::fprintf(stderr, "blessing: %s\n", why.c_str());
    sd_bus_reply_method_errorf(message, SD_BUS_ERROR_FAILED, "%s", why.c_str());
    return;
  }
  std::fprintf(stderr, "blessing: installed %s for uid %u\n", name.c_str(), static_cast<unsigned>(uid));
  sd_bus_reply_method_return(message, "");
}

struct Service {
  helper::ServiceQueue queue;
  std::unique_ptr<helper::BusCallerAuthority> authority;
  std::unique_ptr<helper::BlessingGate> gate;
};

int bless(sd_bus_message* message, void* userdata, sd_bus_error* error) {
  auto& service = *static_cast<Service*>(userdata);
  const char* label = nullptr;
  int fd = -1;
  int proof = -1;
  int r = sd_bus_message_read(message, "shh", &label, &fd, &proof);
  if (r < 0) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS,
                            "expected a label, the helper's descriptor and a socket made for the request");
  }
  std::string name = label;
  if (!known(name)) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "%s is not a helper of ours", label);
  // Held, with the descriptors it carries, until one of the two answers has run.
  MessageRef held(sd_bus_message_ref(message), sd_bus_message_unref);
  const char* sender = sd_bus_message_get_sender(message);
  // The file the request sends, as this service opened it once it was found to be the genuine one.
  auto genuine = std::make_shared<FileDescriptor>();
  helper::BlessRequest request;
  request.sender = sender != nullptr ? sender : "";
  request.proof = proof;
  request.carried = fd;
  request.check = [fd, name, genuine]() -> std::optional<helper::Refusal> {
    std::string why;
    *genuine = carriedByTheApplication(fd, name, why);
    if (genuine->valid()) return std::nullopt;
    std::fprintf(stderr, "blessing: refusing %s: %s\n", name.c_str(), why.c_str());
    return helper::Refusal{SD_BUS_ERROR_INVALID_ARGS, why};
  };
  request.install = [held, name = std::move(name), genuine](uid_t uid) { install(held.get(), name, *genuine, uid); };
  request.refuse = [held](const helper::Refusal& refusal) {
    sd_bus_reply_method_errorf(held.get(), refusal.name, "%s", refusal.why.c_str());
  };
  service.gate->receive(std::move(request));
  return 1;  // answered by the gate, now or once polkit has answered
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Bless", "shh", "", bless, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  ::umask(022);
  // Run by systemd before the sandboxed service (the unit's ExecStartPre=+): the folders it may
  // write must exist for the sandbox to make them writable. The same checks and record as for an
  // installation; a refusal is the service's to report to its caller, so this always succeeds.
  if (argc == 2 && std::string_view(argv[1]) == "--prepare-folders") {
    std::string why;
    if (!checkFolders(why)) std::fprintf(stderr, "blessing: %s\n", why.c_str());
    return 0;
  }
  // Run by systemd once the sandboxed service has ended (the unit's ExecStopPost=+): the folders
  // prepared for it that no installation used go again, so that a refused one leaves none.
  if (argc == 2 && std::string_view(argv[1]) == "--remove-unused-folders") {
    removeUnusedFolders();
    return 0;
  }
  const char* address = std::getenv("DBUS_STARTER_ADDRESS");  // NOLINT(concurrency-mt-unsafe): before any thread
  std::string bus = address != nullptr ? address : platform::machine::systemBusAddress();
  sd_bus* connection = nullptr;
  Service service;
  int r = sd_bus_new(&connection);
  if (r >= 0) r = sd_bus_set_address(connection, bus.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(connection, 1);
  if (r >= 0) r = sd_bus_negotiate_fds(connection, 1);
  if (r >= 0) r = sd_bus_start(connection);
  if (r >= 0) {
    service.authority = std::make_unique<helper::BusCallerAuthority>(connection, service.queue);
    service.gate = std::make_unique<helper::BlessingGate>(*service.authority, service.queue);
    r = sd_bus_add_object_vtable(connection, nullptr, platform::security::kBlessingServicePath,
                                 platform::security::kBlessingServiceName, kVtable, &service);
  }
  if (r >= 0) r = sd_bus_request_name(connection, platform::security::kBlessingServiceName, 0);
  if (r < 0) {
    std::fprintf(stderr, "blessing: cannot serve %s: %s\n", platform::security::kBlessingServiceName,
                 platform::foundation::systemErrorText(-r).c_str());
    return 1;
  }
  auto lastActive = service.queue.now();
  for (;;) {
    const uint64_t untilTask = service.queue.runDue();
    r = sd_bus_process(connection, nullptr);
    if (r < 0) break;
    // Busy while it processes, and while a question to polkit is out (its time-out comes as an answer).
    if (r > 0 || service.gate->pending() > 0) lastActive = service.queue.now();
    if (r > 0) continue;
    const auto idle = service.queue.now() - lastActive;
    if (idle >= kIdleExit && service.queue.empty()) break;
    const auto untilIdle = std::chrono::ceil<std::chrono::microseconds>(kIdleExit - idle);
    if (sd_bus_wait(connection, std::min(untilTask, static_cast<uint64_t>(untilIdle.count()))) < 0) break;  // the bus is gone
  }
  sd_bus_flush_close_unref(connection);
  return 0;
}
