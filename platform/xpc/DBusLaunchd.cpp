// The service-manager side of the D-Bus transport: a job is an activation file in the bus's
// service directory.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/xpc/DBus.h"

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

}  // namespace

bool DBusServices::submitJob(const machine::LaunchJob& job, std::string& error) {
  namespace fs = std::filesystem;
  if (job.user != privilegedUid_) {
    error = "this bus runs services only as uid " + std::to_string(privilegedUid_);
    return false;
  }
  std::error_code ec;
  fs::create_directories(serviceDirectory_, ec);
  fs::path file = serviceDirectory_ / (job.label + ".service");
  fs::path temporary = file;
  temporary += ".new-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "[D-BUS Service]\nName=" << job.label << "\nExec=" << quoteExecArgument(job.program.string());
    for (const auto& argument : job.arguments) out << ' ' << quoteExecArgument(argument);
    out << "\n";
    if (!out.flush()) {
      error = "cannot write " + temporary.string();
      fs::remove(temporary, ec);
      return false;
    }
  }
  fs::rename(temporary, file, ec);
  if (ec) {
    error = "cannot write " + file.string() + ": " + ec.message();
    fs::remove(temporary, ec);
    return false;
  }

  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, busAddress_.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  BusError busError;
  if (r >= 0) r = sd_bus_call_method(bus, kBusName, kBusPath, kBusName, "ReloadConfig", &busError.error, nullptr, "");
  sd_bus_flush_close_unref(bus);
  if (r < 0) {
    error = "the bus did not reload its services: " +
            std::string(busError.error.message != nullptr ? busError.error.message : std::strerror(-r));
    return false;
  }
  return true;
}

}  // namespace platform::xpc
