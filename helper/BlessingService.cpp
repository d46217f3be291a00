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
// that proves it is the sender. The bus names the sender's uid reliably, but its pid only as it
// was when the connection was made, and pids are reused: a process that kept a connection from
// before could otherwise spend another process's authorization. So the request carries one end
// of a socket pair that the sender made for it, and the kernel names the pair's maker with a
// pidfd that never moves to another process (CallerProcess::madeBy; on kernels without that,
// the process now at the bus's pid must hold the very open file the request carries). Then the
// service asks polkit, without interaction, about that process (pid and start time), and acts
// only if the process is still there when the answer comes. The question is asked without
// waiting, so one slow answer holds up no other caller; installations themselves run one at a
// time.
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
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/SystemError.h"
#include "platform/foundation/TrustedPath.h"
#include "platform/machine/SystemMachine.h"
#include "platform/security/CallerProcess.h"
#include "platform/security/Polkit.h"
#include "platform/security/SystemBlessing.h"

namespace {
namespace polkit = platform::security::polkit;
namespace fs = std::filesystem;
using platform::foundation::FileDescriptor;
using platform::security::CallerProcess;

// Each helper this service installs, with its systemd unit (the package's).
struct KnownHelper {
  const char* label;
  const char* unit;
};
constexpr KnownHelper kKnownHelpers[] = {{"com.veltrano.app.helper", "veltrano-helper.service"}};
constexpr off_t kLargestHelper = off_t{64} * 1024 * 1024;
constexpr uint64_t kIdleExitUs = 60ULL * 1000 * 1000;
constexpr const char* kNotAuthorized = "the caller is not authorized to install the helper";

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

// One Bless call between its checks and polkit's answer.
struct Request {
  sd_bus_message* message = nullptr;  // referenced until answered
  std::string label;
  int carried = -1;  // owned by the message
  FileDescriptor genuine;  // the same file, as the service opened it
  CallerProcess caller;
  bool byDescriptor = false;  // found by the file it holds, not by the socket it made

  Request(sd_bus_message* call, std::string name, int fd, FileDescriptor checked, CallerProcess process, bool held)
      : message(sd_bus_message_ref(call)),
        label(std::move(name)),
        carried(fd),
        genuine(std::move(checked)),
        caller(std::move(process)),
        byDescriptor(held) {
    ++inFlight;
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() {
    sd_bus_message_unref(message);
    --inFlight;
  }

  // Requests waiting for the authority: the service does not leave while there are any.
  static inline int inFlight = 0;
};

void install(Request& request, polkit::Answer answer, const std::string& authorityWhy) {
  sd_bus_message* message = request.message;
  const unsigned uid = request.caller.uid();
  if (answer != polkit::Answer::Authorized) {
    std::fprintf(stderr, "blessing: uid %u (process %d) is not authorized to install %s%s%s\n", uid,
                 static_cast<int>(request.caller.pid()), request.label.c_str(), authorityWhy.empty() ? "" : ": ",
                 authorityWhy.c_str());
    sd_bus_reply_method_errorf(message, SD_BUS_ERROR_ACCESS_DENIED, "%s", kNotAuthorized);
    return;
  }
  // The authority judged the process at this pid with this start time: act only if the pinned
  // process is still the one there.
  if (!request.caller.alive() || (request.byDescriptor && !request.caller.holds(request.carried))) {
    std::fprintf(stderr, "blessing: process %d left before its installation\n", static_cast<int>(request.caller.pid()));
    sd_bus_reply_method_errorf(message, SD_BUS_ERROR_ACCESS_DENIED, "%s", kNotAuthorized);
    return;
  }
  std::string why;
  std::string bytes;
  if (!readCarried(request.genuine.fd, bytes, why)) {
    sd_bus_reply_method_errorf(message, SD_BUS_ERROR_INVALID_ARGS, "%s", why.c_str());
    return;
  }
  const std::string& name = request.label;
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
  std::fprintf(stderr, "blessing: installed %s for uid %u\n", name.c_str(), uid);
  sd_bus_reply_method_return(message, "");
}

int bless(sd_bus_message* message, void* /*userdata*/, sd_bus_error* error) {
  sd_bus* bus = sd_bus_message_get_bus(message);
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

  // The uid the bus gives is the connection's own; the pid only where the connection began.
  const char* sender = sd_bus_message_get_sender(message);
  sd_bus_creds* creds = nullptr;
  uid_t uid = 0;
  pid_t pid = 0;
  r = sender != nullptr ? sd_bus_get_name_creds(bus, sender, SD_BUS_CREDS_EUID | SD_BUS_CREDS_PID, &creds) : -ENXIO;
  if (r >= 0) r = sd_bus_creds_get_euid(creds, &uid);
  if (r >= 0) r = sd_bus_creds_get_pid(creds, &pid);
  sd_bus_creds_unref(creds);
  std::string why;
  std::optional<CallerProcess> caller;
  bool unsupported = false;
  if (r >= 0) caller = CallerProcess::madeBy(proof, uid, unsupported, why);
  const bool byDescriptor = !caller && unsupported;
  if (byDescriptor) {
    caller = CallerProcess::pin(pid, uid, why);
    if (caller && !caller->holds(fd)) {
      why = "process " + std::to_string(pid) + " does not hold the file that came with the request";
      caller.reset();
    }
  }
  if (!caller) {
    std::fprintf(stderr, "blessing: refusing %s from %s (uid %u): %s\n", label, sender != nullptr ? sender : "?",
                 static_cast<unsigned>(uid), why.empty() ? "the bus did not identify it" : why.c_str());
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "the caller cannot be identified");
  }
  FileDescriptor genuine = carriedByTheApplication(fd, name, why);
  if (!genuine.valid()) {
    std::fprintf(stderr, "blessing: refusing %s from uid %u: %s\n", label, static_cast<unsigned>(uid), why.c_str());
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, why.c_str());
  }

  auto request =
      std::make_shared<Request>(message, std::move(name), fd, std::move(genuine), std::move(*caller), byDescriptor);
  const auto subject =
      polkit::Subject::process(request->caller.pid(), request->caller.startTime(), request->caller.uid());
  if (!polkit::checkAuthorizationAsync(
          bus, subject, polkit::kBlessHelperAction,
          [request](const polkit::Verdict& verdict) { install(*request, verdict.answer, verdict.why); }, why)) {
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, why.c_str());
  }
  return 1;  // answered when the authority has answered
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
  int r = sd_bus_new(&connection);
  if (r >= 0) r = sd_bus_set_address(connection, bus.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(connection, 1);
  if (r >= 0) r = sd_bus_negotiate_fds(connection, 1);
  if (r >= 0) r = sd_bus_start(connection);
  if (r >= 0) {
    r = sd_bus_add_object_vtable(connection, nullptr, platform::security::kBlessingServicePath,
                                 platform::security::kBlessingServiceName, kVtable, nullptr);
  }
  if (r >= 0) r = sd_bus_request_name(connection, platform::security::kBlessingServiceName, 0);
  if (r < 0) {
    std::fprintf(stderr, "blessing: cannot serve %s: %s\n", platform::security::kBlessingServiceName,
                 platform::foundation::systemErrorText(-r).c_str());
    return 1;
  }
  for (;;) {
    r = sd_bus_process(connection, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    r = sd_bus_wait(connection, kIdleExitUs);
    if (r < 0) break;  // the bus is gone
    // Idle for a minute, unless a question to the authority is still out: its time-out is
    // processed like an answer.
    if (r == 0 && Request::inFlight == 0) break;
  }
  sd_bus_flush_close_unref(connection);
  return 0;
}
