// Who may install the helper: the blessing service's decision for each Bless request.
//
// The bus names a request's sender by its uid reliably, but by its pid only as it was when the
// connection was made, and pids are reused: a process that kept a connection from before could
// otherwise spend another process's authorization. So a request carries one end of a socket pair
// that the sender made for it, and the kernel names the pair's maker with a pidfd that never
// moves to another process (CallerAuthority::makerOf, SO_PEERPIDFD). Only where the kernel cannot
// name a socket's maker at all is the process now at the bus's pid taken instead, and then only if
// it holds the very open file that came with the request; a maker that cannot be identified on a
// kernel that names makers is refused, never looked for by its pid.
//
// Polkit is then asked, without interaction and without waiting, whether that process (pid and
// start time) may install (com.veltrano.app.helper.bless, which the process obtained beforehand by
// an administrator's authentication, kept briefly). The questions go through PolkitQuestions: at
// most kQuestionsPerUid of one uid out or waiting, "busy" beyond, kMostQuestions in all, the uids
// waiting taking turns; so no user's flood of requests delays another's installation. When the
// answer comes the request is taken up again with it at hand: it installs only on Authorized, and
// only if the process has not exited meanwhile (its pid could then be another's); polkit's
// refusal is "not authorized"; a question polkit never answered is "polkit could not be asked",
// which is no refusal and never reported as one.
//
// One thread: the service's bus loop, where the authority's answers and the queue's tasks come too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "helper/CallerGate.h"
#include "helper/PolkitQuestions.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/UniqueFunction.h"

namespace helper {

// One Bless call, as the gate takes it. Its descriptors belong to the call's message, which the
// two answers hold until one of them runs.
struct BlessRequest {
  std::string sender;  // the connection's unique name
  int proof = -1;      // one end of a socket pair that the sender made for this request
  int carried = -1;    // the helper to install, open for reading
  // Checks what the request carries, once the gate has let it in (so that a flood turned away
  // as busy costs no look at its files): nothing when it may go on, else its refusal.
  platform::UniqueFunction<std::optional<Refusal>()> check;
  // Installs for the caller of `uid` and answers the call.
  platform::UniqueFunction<void(uid_t uid)> install;
  // Answers the call with an error.
  platform::UniqueFunction<void(const Refusal& refusal)> refuse;
};

class BlessingGate {
 public:
  using Log = std::function<void(const std::string& line)>;

  // The authority and the queue outlive the gate; the queue runs on the gate's thread.
  BlessingGate(CallerAuthority& authority, platform::dispatch::Queue& queue, Log log = nullptr);
  BlessingGate(const BlessingGate&) = delete;
  BlessingGate& operator=(const BlessingGate&) = delete;

  // Installs, refuses, or asks polkit and does either once it has answered.
  void receive(BlessRequest request);

  // Requests waiting for polkit: the service does not leave while there are any.
  [[nodiscard]] size_t pending() const { return questions_.outstanding(); }

  // An installer asks once at a time; a few more allow a second window or a retry.
  static constexpr size_t kQuestionsPerUid = 4;
  // Below the bus's 128 calls waiting per connection.
  static constexpr size_t kMostQuestions = 64;
  static constexpr int kRetries = 2;
  static constexpr std::chrono::milliseconds kRetryDelay{100};

 private:
  // What the bus said of a connection. It is asked once per connection (a unique name is never
  // given to another), so that a flood of requests on a few connections costs no round trip
  // to the bus each; and without waiting.
  struct Connection {
    uid_t uid = 0;
    pid_t pid = 0;  // recorded when it connected: for kernels without proofs only
  };
  struct Asked;
  void decide(BlessRequest request, const Connection& connection);
  void concluded(Asked& asked, const platform::security::polkit::Verdict& verdict);

  CallerAuthority& authority_;
  Log log_;
  PolkitQuestions questions_;
  std::map<std::string, Connection> connections_;  // at most kMostCallers, then forgotten all at once
  static constexpr size_t kMostCallers = 4096;
};

}  // namespace helper
