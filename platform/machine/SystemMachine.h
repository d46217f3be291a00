// This Linux system as the machine (VELTRANO_MACHINE=system).
//
//   privileged services, launchd   the system bus (DBUS_SYSTEM_BUS_ADDRESS, or its standard
//                                  socket) and its activation; only uid 0 may serve the helper
//   authorization agent            polkit (the session's agent, or a textual one; PolkitAgent.h)
//   SMJobBless                     the root blessing service com.veltrano.app.Blessing
//   system paths                   the file system itself, except the table below
//
// The table of system paths (the host checks, and the helper runs from, the same file):
//   /Library/PrivilegedHelperTools/<label>   /usr/local/libexec/veltrano/<label>
// What the blessing service writes for the helper:
//   activation   /usr/local/share/dbus-1/system-services/<label>.service (User=root)
//   bus policy   /etc/dbus-1/system.d/<label>.conf (root owns the name; root and the
//                authorising user may send to it)
//   record       /etc/dbus-1/system.d/com.veltrano.app.Blessing.folders: the folders it created
//                (the bus reads only *.conf there); the package's purge removes them, if empty
// The application and the blessing service are the Debian package's files, under /usr; what the
// blessing service writes is not the package's (/usr/local and /etc). A host that runs from the
// installed application and finds it gone (the package was removed meanwhile) asks nobody for
// an installation any more, and tells every failure to reach or install the helper as
// "Veltrano was removed from this system" (Machine::applicationGone).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/machine/Machine.h"

namespace platform::machine {

inline constexpr const char* kSystemBusSocket = "unix:path=/run/dbus/system_bus_socket";
inline constexpr const char* kSystemHelperFolder = "/usr/local/libexec/veltrano";
inline constexpr const char* kSystemServiceFolder = "/usr/local/share/dbus-1/system-services";
inline constexpr const char* kSystemBusPolicyFolder = "/etc/dbus-1/system.d";
inline constexpr const char* kSystemCreatedFoldersRecord = "/etc/dbus-1/system.d/com.veltrano.app.Blessing.folders";
// The application as the package installs it, root-owned: the only helper the blessing service
// installs is the one this bundle carries.
inline constexpr const char* kSystemApplication = "/usr/lib/veltrano/Veltrano.app";

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS when set, else the standard socket.
std::string systemBusAddress();

std::unique_ptr<Machine> makeSystemMachine(const std::filesystem::path& mainBundle, const std::string& busAddress);

}  // namespace platform::machine
