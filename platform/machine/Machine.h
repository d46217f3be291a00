// The simulated machine: what the operating system would keep for the application. A root
// folder under which absolute system paths live, the main bundle, the privileged user, the
// XPC transport with its service manager, and the authorization agent.
//
// Exactly one machine is current at a time: a test makes a fresh one per case, the
// application makes one from the environment at start. The system never reads this class;
// the platform stand-ins do.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::xpc {
class Transport;
}
namespace platform::security {
class AuthorizationAgent;
class HelperBlessing;
}

namespace platform::machine {

class Launchd;

class Machine {
 public:
  Machine(std::filesystem::path root, std::filesystem::path mainBundle, uid_t privilegedUid);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine this process runs on, chosen by VELTRANO_MACHINE: "private" (the default; a
  // folder and a bus named by VELTRANO_MACHINE_ROOT and DBUS_SYSTEM_BUS_ADDRESS) or "system"
  // (this Linux system: its system bus, polkit, uid 0; see SystemMachine.h). Nothing, with the
  // reason in `why`, when the environment names no usable machine.
  static std::unique_ptr<Machine> boot(const std::filesystem::path& mainBundle, std::string& why);

  // The current machine. Aborts when none is installed.
  static Machine& current();
  static bool hasCurrent();

  // Installs a machine as current for the lifetime of the scope.
  class Scope {
   public:
    explicit Scope(Machine& machine);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Machine* previous_;
  };

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // Maps an absolute system path to its place under the root. Relative paths and paths that
  // climb out of the root map to a path that never exists.
  // A mapped prefix (see mapPath) takes precedence over the root.
  [[nodiscard]] std::filesystem::path resolve(std::string_view absolutePath) const;
  // Places the system folder `prefix` (absolute, no trailing slash) at `onto`; the longest
  // mapped prefix of a path wins.
  void mapPath(std::string prefix, std::filesystem::path onto);
  [[nodiscard]] const std::filesystem::path& mainBundlePath() const { return mainBundle_; }
  [[nodiscard]] uid_t privilegedUid() const { return privilegedUid_; }

  void setTransport(std::shared_ptr<xpc::Transport> transport, std::shared_ptr<Launchd> launchd);
  [[nodiscard]] xpc::Transport& transport() const;
  [[nodiscard]] Launchd& launchd() const;

  void setAuthorizationAgent(std::shared_ptr<security::AuthorizationAgent> agent);
  [[nodiscard]] security::AuthorizationAgent& authorizationAgent() const;

  // Who places a blessed helper: nobody by default (the blessing process copies it itself under
  // the root), a privileged service on a real system.
  void setHelperBlessing(std::shared_ptr<security::HelperBlessing> blessing);
  [[nodiscard]] security::HelperBlessing* helperBlessing() const { return blessing_.get(); }

  // What a refusal by the helper means on this machine and what to do about it, in a person's
  // words, given the helper's own words; nothing when there is no more to say. Once the
  // application is gone (applicationGone), that is what it means.
  using RefusalAdvice = std::function<std::optional<std::string>(const std::string& refusal)>;
  void setRefusalAdvice(RefusalAdvice advice) { refusalAdvice_ = std::move(advice); }
  [[nodiscard]] std::optional<std::string> adviseOnRefusal(const std::string& refusal) const {
    if (auto gone = applicationGone()) return gone;
    return refusalAdvice_ ? refusalAdvice_(refusal) : std::nullopt;
  }

  // Whether the application has been taken off this machine while the host runs (this system:
  // its package was removed), in a person's words, said in place of any other reason why the
  // helper cannot be reached or installed; nothing while it is there (always, by default).
  // Asked on any thread, when a failure is told.
  using ApplicationGone = std::function<std::optional<std::string>()>;
  void setApplicationGone(ApplicationGone gone) { applicationGone_ = std::move(gone); }
  [[nodiscard]] std::optional<std::string> applicationGone() const {
    return applicationGone_ ? applicationGone_() : std::nullopt;
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path mainBundle_;
  uid_t privilegedUid_;
  std::shared_ptr<xpc::Transport> transport_;
  std::shared_ptr<Launchd> launchd_;
  std::shared_ptr<security::AuthorizationAgent> agent_;
  std::vector<std::pair<std::string, std::filesystem::path>> mappedPaths_;
  std::shared_ptr<security::HelperBlessing> blessing_;
  RefusalAdvice refusalAdvice_;
  ApplicationGone applicationGone_;
};

}  // namespace platform::machine
