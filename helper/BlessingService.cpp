// The blessing service of this Linux system: the root service that installs the privileged
// helper, in place of SMJobBless. Installed once, system-wide, by scripts/install-system; the
// system bus activates it on demand as root.
//
//   name    com.veltrano.app.Blessing     object /com/veltrano/app/Blessing
//   method  Bless(s label, h helper)      label: a helper this service knows (the table below)
//
// For each call it asks polkit again, without interaction, whether the caller (its bus name)
// may perform com.veltrano.app.helper.bless: the grant the caller has just obtained is what lets
// it through. Then it reads the carried helper through the descriptor it was given (a regular
// file, at most 64 MiB), and installs, each root-owned by temporary file, flush and rename:
//   /usr/local/libexec/veltrano/<label>                       the helper, mode 0755
//   /usr/local/share/dbus-1/system-services/<label>.service   run as root for the caller's uid
//   /etc/dbus-1/system.d/<label>.conf                         root owns the name; root and the
//                                                             caller may send to it
// and asks the bus to reload its configuration. It leaves after a minute without calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/foundation/SystemError.h"
#include "platform/machine/SystemMachine.h"
#include "platform/security/Polkit.h"
#include "platform/security/SystemBlessing.h"

namespace {
namespace polkit = platform::security::polkit;

constexpr const char* kKnownHelpers[] = {"com.veltrano.app.helper"};
constexpr off_t kLargestHelper = off_t{64} * 1024 * 1024;
constexpr uint64_t kIdleExitUs = 60ULL * 1000 * 1000;

bool known(const std::string& label) {
  for (const char* helper : kKnownHelpers) {
    if (label == helper) return true;
  }
  return false;
}

// Creates `folder` and its parents as root-owned 0755 folders where missing.
bool makeFolders(const std::string& folder) {
  std::string path;
  size_t from = 1;
  while (from <= folder.size()) {
    size_t slash = folder.find('/', from);
    if (slash == std::string::npos) slash = folder.size();
    path = folder.substr(0, slash);
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    from = slash + 1;
  }
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Writes `bytes` to `path` (root-owned, `mode`) through a temporary file in the same folder,
// flushed to disk before the rename and the folder after it.
bool writeInPlace(const std::string& path, const std::string& bytes, mode_t mode, std::string& why) {
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!makeFolders(folder)) {
    why = "cannot create " + folder + ": " + platform::foundation::systemErrorText(errno);
    return false;
  }
  const std::string temporary = path + ".blessing-" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = "cannot create " + temporary + ": " + platform::foundation::systemErrorText(errno);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    why = "cannot write " + path + ": " + platform::foundation::systemErrorText(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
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

// The helper decides per caller, with polkit, who may use it: neither file names a user, so that
// no installation, by whichever administrator, locks anybody out.
std::string serviceFile(const std::string& label, const std::string& program, uid_t /*caller*/) {
  return "[D-BUS Service]\nName=" + label + "\nExec=" + program + " --authorize-with-polkit\nUser=root\n";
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

int bless(sd_bus_message* message, void* /*userdata*/, sd_bus_error* error) {
  sd_bus* bus = sd_bus_message_get_bus(message);
  const char* label = nullptr;
  int fd = -1;
  int r = sd_bus_message_read(message, "sh", &label, &fd);
  if (r < 0) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "expected a label and a descriptor");
  std::string name = label;
  if (!known(name)) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "%s is not a helper of ours", label);

  const char* sender = sd_bus_message_get_sender(message);
  sd_bus_creds* creds = nullptr;
  uid_t caller = 0;
  r = sender != nullptr ? sd_bus_get_name_creds(bus, sender, SD_BUS_CREDS_EUID, &creds) : -ENXIO;
  if (r >= 0) r = sd_bus_creds_get_euid(creds, &caller);
  sd_bus_creds_unref(creds);
  if (r < 0) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "the caller cannot be identified");

  std::string why;
  polkit::Answer answer =
      polkit::checkAuthorization(bus, polkit::Subject::busName(sender), polkit::kBlessHelperAction, false, &why);
  if (answer != polkit::Answer::Authorized) {
    std::fprintf(stderr, "blessing: uid %u is not authorized to install %s%s%s\n", static_cast<unsigned>(caller),
                 label, why.empty() ? "" : ": ", why.c_str());
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "the caller is not authorized to install the helper");
  }

  std::string bytes;
  if (!readCarried(fd, bytes, why)) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, why.c_str());
  const std::string program = std::string(platform::machine::kSystemHelperFolder) + "/" + name;
  const std::string service = std::string(platform::machine::kSystemServiceFolder) + "/" + name + ".service";
  const std::string policy = std::string(platform::machine::kSystemBusPolicyFolder) + "/" + name + ".conf";
  // The helper's file goes into place last, once the bus has taken up its policy: the host
  // installs again while that file is missing, so a helper file that is present means a whole
  // installation.
  if (!writeInPlace(policy, policyFile(name, caller), 0644, why) ||
      !writeInPlace(service, serviceFile(name, program, caller), 0644, why)) {
    std::fprintf(stderr, "blessing: %s\n", why.c_str());
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, why.c_str());
  }
  sd_bus_error reload{};  // all null, as SD_BUS_ERROR_NULL
  r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig",
                         &reload, nullptr, "");
  if (r < 0) {
    std::string message = std::string("the bus did not reload: ") +
                          (reload.message ? reload.message : platform::foundation::systemErrorText(-r));
    sd_bus_error_free(&reload);
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, message.c_str());
  }
  if (!writeInPlace(program, bytes, 0755, why)) {
    std::fprintf(stderr, "blessing: %s\n", why.c_str());
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, why.c_str());
  }
  std::fprintf(stderr, "blessing: installed %s for uid %u\n", label, static_cast<unsigned>(caller));
  return sd_bus_reply_method_return(message, "");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Bless", "sh", "", bless, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main() {
  ::umask(022);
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
    if (r <= 0) break;  // idle for a minute, or the bus is gone
  }
  sd_bus_flush_close_unref(connection);
  return 0;
}
