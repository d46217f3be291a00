// The machine's authorization agent: the party that answers an administrator prompt. It also
// keeps the machine's ledger of authorization references, so that a test can see every call
// and that every reference obtained was freed.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/Authorization.h"

namespace platform::security {

struct AuthorizationRequest {
  std::vector<std::string> rights;
  AuthorizationFlags flags = 0;
};

enum class AuthorizationVerdict { Allow, Deny, Cancel };

class AuthorizationAgent {
 public:
  virtual ~AuthorizationAgent() = default;

  // Asked, on the calling thread, when rights are to be extended with interaction allowed.
  virtual AuthorizationVerdict ask(const AuthorizationRequest& request) = 0;
  // The status of a create call that asks for no rights; success unless a test says otherwise.
  virtual OSStatus emptyRequestStatus() { return errAuthorizationSuccess; }

  // The ledger, kept by AuthorizationCreate and AuthorizationFree.
  struct CreateRecord {
    AuthorizationRequest request;
    OSStatus status;
  };
  void recordCreate(const AuthorizationRequest& request, OSStatus status, bool referenceReturned);
  void recordFree(AuthorizationFlags flags);
  [[nodiscard]] std::vector<CreateRecord> creates() const;
  [[nodiscard]] std::vector<AuthorizationFlags> frees() const;
  [[nodiscard]] int liveReferences() const;

 private:
  mutable std::mutex mutex_;  // guards the ledger
  std::vector<CreateRecord> creates_;
  std::vector<AuthorizationFlags> frees_;
  int live_ = 0;
};

// An agent a test programs: verdicts to give in turn (then the default), a failing status for
// empty requests, and the record of what it was asked.
class ProgrammedAuthorizationAgent final : public AuthorizationAgent {
 public:
  AuthorizationVerdict ask(const AuthorizationRequest& request) override;
  OSStatus emptyRequestStatus() override;

  void setDefaultVerdict(AuthorizationVerdict verdict);
  void queueVerdict(AuthorizationVerdict verdict);
  void failEmptyRequests(OSStatus status);
  [[nodiscard]] std::vector<AuthorizationRequest> asked() const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  AuthorizationVerdict default_ = AuthorizationVerdict::Allow;
  std::deque<AuthorizationVerdict> queued_;
  OSStatus emptyStatus_ = errAuthorizationSuccess;
  std::vector<AuthorizationRequest> asked_;
};

}  // namespace platform::security
