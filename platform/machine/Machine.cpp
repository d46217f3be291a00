/*
 * Keeps the current machine in one atomic pointer that Scope swaps in and restores, so scopes nest
 * and must end in reverse order. Each Machine maps absolute system paths under its root, with
 * mapPath() prefixes taking precedence, and holds the shared transport, service manager,
 * authorization agent and helper blessing. A getter for a part that was never set aborts the
 * process instead of returning null.
 */
#include "platform/machine/Machine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/machine/Launchd.h"
#include "platform/security/AuthorizationAgent.h"
#include "platform/security/HelperBlessing.h"
#include "platform/xpc/Transport.h"

namespace platform::machine {
namespace {
std::atomic<Machine*> currentMachine{nullptr};

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}
}  // namespace

Machine::Machine(std::filesystem::path root, std::filesystem::path mainBundle, uid_t privilegedUid)
    : root_(std::move(root)), mainBundle_(std::move(mainBundle)), privilegedUid_(privilegedUid) {}

Machine::~Machine() = default;

Machine& Machine::current() {
  // Acquire pairs with the release in Scope, so a thread that sees the pointer also sees the
  // machine as it was set up before it was installed.
  Machine* machine = currentMachine.load(std::memory_order_acquire);
  if (machine == nullptr) fatal("no machine installed");
  return *machine;
}

bool Machine::hasCurrent() { return currentMachine.load(std::memory_order_acquire) != nullptr; }

Machine::Scope::Scope(Machine& machine)
    : previous_(currentMachine.exchange(&machine, std::memory_order_acq_rel)) {}

Machine::Scope::~Scope() { currentMachine.store(previous_, std::memory_order_release); }

std::filesystem::path Machine::resolve(std::string_view absolutePath) const {
  std::filesystem::path path(absolutePath);
  std::filesystem::path inside = path.lexically_normal().relative_path();
  const bool climbsOut = !inside.empty() && *inside.begin() == "..";
  // Normalisation is lexical: "/a/../b" becomes "b" under the root, while "/../etc" keeps a
  // leading ".." and maps to root/.unreachable, as does a relative path; symbolic links are not
  // looked at.
  if (!path.is_absolute() || climbsOut) return root_ / ".unreachable";
  const std::string normal = ("/" / inside).string();
  const std::pair<std::string, std::filesystem::path>* best = nullptr;
  for (const auto& mapping : mappedPaths_) {
    const std::string& prefix = mapping.first;
    // A prefix matches the whole path or a path that goes on with "/", so "/opt" matches "/opt/x"
    // but not "/optical"; only a strictly longer prefix replaces the best, so of equal prefixes
    // the first mapped wins.
    const bool under = normal == prefix || (normal.rfind(prefix + "/", 0) == 0);
    if (under && (best == nullptr || prefix.size() > best->first.size())) best = &mapping;
  }
  if (best != nullptr) {
    std::string rest = normal.substr(best->first.size());
    // With "/opt" mapped onto M, "/opt" gives M and "/opt/x/y" gives M/x/y; rest starts with "/"
    // and is made relative, since appending an absolute path would replace M.
    return rest.empty() ? best->second : best->second / std::filesystem::path(rest).relative_path();
  }
  return root_ / inside;
}

void Machine::mapPath(std::string prefix, std::filesystem::path onto) {
  mappedPaths_.emplace_back(std::move(prefix), std::move(onto));
}

void Machine::setHelperBlessing(std::shared_ptr<security::HelperBlessing> blessing) { blessing_ = std::move(blessing); }

void Machine::setTransport(std::shared_ptr<xpc::Transport> transport, std::shared_ptr<Launchd> launchd) {
  transport_ = std::move(transport);
  launchd_ = std::move(launchd);
}

xpc::Transport& Machine::transport() const {
  if (!transport_) fatal("the machine has no XPC transport");
  return *transport_;
}

Launchd& Machine::launchd() const {
  if (!launchd_) fatal("the machine has no service manager");
  return *launchd_;
}

void Machine::setAuthorizationAgent(std::shared_ptr<security::AuthorizationAgent> agent) {
  agent_ = std::move(agent);
}

security::AuthorizationAgent& Machine::authorizationAgent() const {
  if (!agent_) fatal("the machine has no authorization agent");
  return *agent_;
}

}  // namespace platform::machine
