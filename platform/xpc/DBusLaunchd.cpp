// The service-manager side of the D-Bus transport: a job is an activation file in the bus's
// service directory.
#include "platform/xpc/DBus.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/SystemError.h"

namespace platform::xpc {
namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

struct BusError {
  sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
  ~BusError() { sd_bus_error_free(&error); }
};

std::string quoteExecArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// A line break or other control character would end the entry early and let the rest be read
// as keys of the file.
bool fitsOnOneLine(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> activationFile(const machine::LaunchJob& job) {
  bool ok = fitsOnOneLine(job.label) && fitsOnOneLine(job.program.string());
  std::string text = "[D-BUS Service]\nName=" + job.label + "\nExec=" + quoteExecArgument(job.program.string());
  for (const auto& argument : job.arguments) {
    ok = ok && fitsOnOneLine(argument);
    text += ' ' + quoteExecArgument(argument);
  }
  if (!ok) return std::nullopt;
  return text + "\n";
}

std::optional<std::string> readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the bus read its service directory again, and waits until it has.
bool reloadServices(const std::string& busAddress, std::string& error) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, busAddress.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  BusError busError;
  if (r >= 0) r = sd_bus_call_method(bus, kBusName, kBusPath, kBusName, "ReloadConfig", &busError.error, nullptr, "");
  sd_bus_flush_close_unref(bus);
  if (r < 0) {
    error = "the bus did not take the new launch command: " +
            std::string(busError.error.message != nullptr ? busError.error.message : foundation::systemErrorText(-r));
    return false;
  }
  return true;
}

}  // namespace

// The bus finds a new activation file by itself: a name it does not know makes it read its
// service directory again. A rewritten file is another matter: the bus keeps the entry it read
// until its directory watch reloads, or until the file's modification time, counted in whole
// seconds, moves on, so an activation right after the rename can still run the old command.
// So when a job's file changes, and only then, the bus is told to reload, and waited for.
//
// A new file is renamed into place before its contents reach the disk, and both then go in one
// wait (StagedFile::commitNew): the service manager's caller relies on the file only once this
// returns (the helper takes its name after its registration), and a file that a crash left
// behind, not whole, is written again by the next installation, the helper being absent then.
bool DBusServices::submitJob(const machine::LaunchJob& job, std::string& error) {
  namespace fs = std::filesystem;
  if (job.user != privilegedUid_) {
    error = "this bus runs services only as uid " + std::to_string(privilegedUid_);
    return false;
  }
  auto contents = activationFile(job);
  if (!contents) {
    error = "the launch command holds a line break or another control character";
    return false;
  }
  std::error_code ec;
  fs::create_directories(serviceDirectory_, ec);
  fs::path file = serviceDirectory_ / (job.label + ".service");
  auto previous = readWhole(file);
  const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  if (auto failure = foundation::writeFileWhole(file, *contents, mode, !previous)) {
    error = serviceDirectory_.string() + ": " + failure->reason();
    return false;
  }
  if (previous && *previous != *contents) return reloadServices(busAddress_, error);
  return true;
}

namespace {
// Asks the bus at `busAddress` to activate `name`, on a connection of its own, and leaves once the
// request is written.
void requestStart(const std::string& busAddress, const std::string& name) {
  sd_bus* bus = nullptr;
  sd_bus_message* call = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, busAddress.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) r = sd_bus_message_new_method_call(bus, &call, kBusName, kBusPath, kBusName, "StartServiceByName");
  if (r >= 0) r = sd_bus_message_append(call, "su", name.c_str(), 0U);
  if (r >= 0) r = sd_bus_message_set_expect_reply(call, 0);
  if (r >= 0) sd_bus_send(bus, call, nullptr);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);  // the bus goes on with the activation whoever asked for it
}
}  // namespace

// The connection's handshake with the bus is not waited for: the request goes out from a thread
// of its own, which holds nothing of this object. Without a thread to spare, the first request
// starts the job.
void DBusServices::startJob(const std::string& label) {
  try {
    std::thread(requestStart, busAddress_, label).detach();
  } catch (const std::exception&) {  // no thread, or no memory for one
  }
}

}  // namespace platform::xpc
