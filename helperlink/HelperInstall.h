// Installs (or replaces) the privileged helper under an administrator's authorization.
#pragma once

namespace platform::dispatch {
class SerialThread;
}

// Throws XPCError::helperInstallation on failure. Synchronous: the authorization prompt holds
// the calling thread. Frees every authorization reference it obtained before it returns.
void installHelper();

// The thread on which the version check installs the carried helper, so that neither the main
// queue nor a connection's reply thread waits for the administrator. Made on first use (throws
// std::system_error when it cannot start) and kept for the life of the process: it is never
// joined, so an unanswered prompt cannot hold up the process's exit.
platform::dispatch::SerialThread& helperInstallThread();
