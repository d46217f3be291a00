/*
 * Implements a simulated Authorization Services on the current machine's authorization agent.
 * AuthorizationCreate turns the item set into an AuthorizationRequest and takes its status from
 * the agent. On success it allocates a heap reference and registers it in a process-wide live set.
 * AuthorizationFree and authorizationHoldsRight accept only references found in that set. Every
 * create, and each successful free, is also written to the agent's ledger.
 * ProgrammedAuthorizationAgent answers from a queue of verdicts, then from a default.
 */
#include "platform/security/Authorization.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/machine/Machine.h"
#include "platform/security/AuthorizationAgent.h"

namespace platform::security {

struct AuthorizationOpaqueRef {
  // The rights that were extended. This list is empty unless the create call carried
  // kAuthorizationFlagExtendRights.
  std::vector<std::string> rights;
};

namespace {
std::mutex liveMutex;
// The set lets a free reject a pointer that was never returned or was already freed, instead of
// deleting it again.
std::set<AuthorizationRef>& liveReferences() {  // guarded by liveMutex
  static std::set<AuthorizationRef> live;
  return live;
}

OSStatus statusFor(AuthorizationVerdict verdict) {
  switch (verdict) {
    case AuthorizationVerdict::Allow:
      return errAuthorizationSuccess;
    case AuthorizationVerdict::Deny:
      return errAuthorizationDenied;
    case AuthorizationVerdict::Cancel:
      return errAuthorizationCanceled;
  }
  // Reached only by a value outside the three enumerators.
  return errAuthorizationInternal;
}
}  // namespace

OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* /*environment*/,
                             AuthorizationFlags flags, AuthorizationRef* authorization) {
  auto& agent = machine::Machine::current().authorizationAgent();
  AuthorizationRequest request{{}, flags};
  if (rights != nullptr) {
    // Null rights count as an empty request, but a nonzero count with null items is refused before
    // the agent sees anything.
    if (rights->count > 0 && rights->items == nullptr) return errAuthorizationInvalidSet;
    for (uint32_t i = 0; i < rights->count; ++i) {
      if (rights->items[i].name == nullptr) return errAuthorizationInvalidSet;
      request.rights.emplace_back(rights->items[i].name);
    }
  }

  OSStatus status = errAuthorizationSuccess;
  // An empty request takes the agent's status whatever the flags are.
  if (request.rights.empty()) {
    status = agent.emptyRequestStatus();
  } else if ((flags & kAuthorizationFlagExtendRights) != 0) {
    status = (flags & kAuthorizationFlagInteractionAllowed) != 0 ? statusFor(agent.ask(request))
                                                                 : errAuthorizationInteractionNotAllowed;
  }
  // A null out-pointer still returns success, but no reference is made and the ledger's live count
  // is unchanged.
  const bool returned = status == errAuthorizationSuccess && authorization != nullptr;
  if (returned) {
    auto* ref = new AuthorizationOpaqueRef{(flags & kAuthorizationFlagExtendRights) != 0 ? request.rights
                                                                                       : std::vector<std::string>{}};
    {
      std::lock_guard lock(liveMutex);
      liveReferences().insert(ref);
    }
    *authorization = ref;
  }
  // Every create is recorded, failures included.
  agent.recordCreate(request, status, returned);
  return status;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) {
  {
    std::lock_guard lock(liveMutex);
    // The reference is erased under the lock before it is deleted. A second concurrent free of the
    // same pointer then finds it gone and returns errAuthorizationInvalidRef.
    if (authorization == nullptr || liveReferences().erase(authorization) == 0) return errAuthorizationInvalidRef;
  }
  delete authorization;
  // Only successful frees reach the ledger and lower its live count.
  machine::Machine::current().authorizationAgent().recordFree(flags);
  return errAuthorizationSuccess;
}

bool authorizationHoldsRight(AuthorizationRef authorization, std::string_view right) {
  // The lock is held while the rights are read, so a free cannot erase and then delete the
  // reference in the middle of the search.
  std::lock_guard lock(liveMutex);
  if (authorization == nullptr || liveReferences().count(authorization) == 0) return false;
  return std::find(authorization->rights.begin(), authorization->rights.end(), right) != authorization->rights.end();
}

// --- AuthorizationAgent ledger ---

void AuthorizationAgent::recordCreate(const AuthorizationRequest& request, OSStatus status, bool referenceReturned) {
  std::lock_guard lock(mutex_);
  creates_.push_back({request, status});
  // live_ rises once per returned reference and falls once per successful free. After balanced use
  // it is 0.
  if (referenceReturned) ++live_;
}

void AuthorizationAgent::recordFree(AuthorizationFlags flags) {
  std::lock_guard lock(mutex_);
  frees_.push_back(flags);
  --live_;
}

std::vector<AuthorizationAgent::CreateRecord> AuthorizationAgent::creates() const {
  std::lock_guard lock(mutex_);
  return creates_;
}

std::vector<AuthorizationFlags> AuthorizationAgent::frees() const {
  std::lock_guard lock(mutex_);
  return frees_;
}

int AuthorizationAgent::liveReferences() const {
  std::lock_guard lock(mutex_);
  return live_;
}

// --- ProgrammedAuthorizationAgent ---

AuthorizationVerdict ProgrammedAuthorizationAgent::ask(const AuthorizationRequest& request) {
  std::lock_guard lock(mutex_);
  asked_.push_back(request);
  // Queued verdicts are used in order, then the default: with Deny and Cancel queued, the asks
  // give Deny, Cancel, then Allow.
  if (queued_.empty()) return default_;
  auto verdict = queued_.front();
  queued_.pop_front();
  return verdict;
}

OSStatus ProgrammedAuthorizationAgent::emptyRequestStatus() {
  std::lock_guard lock(mutex_);
  return emptyStatus_;
}

void ProgrammedAuthorizationAgent::setDefaultVerdict(AuthorizationVerdict verdict) {
  std::lock_guard lock(mutex_);
  default_ = verdict;
}

void ProgrammedAuthorizationAgent::queueVerdict(AuthorizationVerdict verdict) {
  std::lock_guard lock(mutex_);
  queued_.push_back(verdict);
}

void ProgrammedAuthorizationAgent::failEmptyRequests(OSStatus status) {
  std::lock_guard lock(mutex_);
  emptyStatus_ = status;
}

std::vector<AuthorizationRequest> ProgrammedAuthorizationAgent::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace platform::security
