// Installs (or replaces) the privileged helper under an administrator's authorization.
#pragma once

// Throws XPCError::helperInstallation on failure. Synchronous: the authorization prompt holds
// the calling thread. Frees every authorization reference it obtained before it returns.
void installHelper();
