/*
 * Turns a HelperScript into a helper program that runs in process: each launch builds a FakeHelper
 * wrapped in a HelperService, which decodes wire messages through serveHelperMessage and calls the
 * fake. Every operation first records its member and string arguments, tagged with the launch's
 * instance number, in the shared script. It then hands its reply to respond, where the script's
 * plan for that member decides whether the reply runs inline, is posted on the main queue after a
 * delay, or is dropped. Reply values are read from the script when the call arrives, not when the
 * reply runs.
 */
#include "tests/unit/FakeHelper.h"

#include "helperlink/HelperMessages.h"

namespace {
// Serves a helper implementation as an in-process service object, through the wire encoding.
class HelperService final : public platform::xpc::ServiceObject {
 public:
  explicit HelperService(std::shared_ptr<TRVHelperProtocol> helper) : helper_(std::move(helper)) {}
  void receive(const platform::xpc::Message& message, platform::xpc::ReplySink reply) override {
    serveHelperMessage(*helper_, message, reply);
  }

 private:
  std::shared_ptr<TRVHelperProtocol> helper_;
};

class FakeHelper final : public TRVHelperProtocol {
 public:
  // instance_ is declared after script_, so script_ is already set when nextInstance() runs here.
  // Each launch takes the next number, counted over every build that shares the script.
  FakeHelper(std::shared_ptr<HelperScript> script, std::string build, platform::xpc::ExitProcess exit)
      : script_(std::move(script)), build_(std::move(build)), exit_(std::move(exit)), instance_(script_->nextInstance()) {}

  void exitHelper() override {
    record("exitHelper", {});
    exit_();
  }
  void getVersionWithCompletion(VersionReply reply) override {
    record("getVersionWithCompletion", {});
    // The override is read at call time; with none, the build this program was registered under is
    // reported, e.g. build "42" replies ("v42", "42").
    OptionalString build = script_->buildOverride();
    if (!build) build = build_;
    respond("getVersionWithCompletion", [reply = std::move(reply), build]() mutable { reply("v" + build.value_or(""), build); });
  }
  void access(const std::string& dylib, AccessReply reply) override {
    record("access", {dylib});
    // The answer is copied now, so changing the script afterwards does not alter a reply already
    // waiting on a delay.
    auto answer = script_->accessReply();
    respond("access", [reply = std::move(reply), answer]() mutable { reply(answer.flag, answer.code, answer.name); });
  }
  void tunnelInit(const std::string& dylib, const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d, const std::string& e, EmptyReply reply) override {
    record("tunnelInit", {dylib, a, b, c, d, e});
    respond("tunnelInit", std::move(reply));
  }
  void getTunnelVersion(const std::string& dylib, TunnelVersionReply reply) override {
    record("getTunnelVersion", {dylib});
    respond("getTunnelVersion", [reply = std::move(reply), version = script_->tunnelVersion()]() mutable { reply(version); });
  }
  void iosOn(const std::string& dylib, const std::string& tlsMode, EmptyReply reply) override {
    record("iosOn", {dylib, tlsMode});
    respond("iosOn", std::move(reply));
  }
  void iosOff(const std::string& dylib, EmptyReply reply) override {
    record("iosOff", {dylib});
    respond("iosOff", std::move(reply));
  }
  void setHive(const std::string& dylib, const std::string& ip, const std::string& port, const std::string& hive,
               const std::string& dnsProtocol, const std::string& ipv6Enable, EmptyReply reply) override {
    record("setHive", {dylib, ip, port, hive, dnsProtocol, ipv6Enable});
    respond("setHive", std::move(reply));
  }
  void setToken(const std::string& dylib, const std::string& app, const std::string& uid, const std::string& token,
                const std::string& device, const std::string& version, EmptyReply reply) override {
    record("setToken", {dylib, app, uid, token, device, version});
    respond("setToken", std::move(reply));
  }
  void setForce(const std::string& dylib, const std::string& state, EmptyReply reply) override {
    record("setForce", {dylib, state});
    respond("setForce", std::move(reply));
  }
  void setRule(const std::string& dylib, const std::string& rules, EmptyReply reply) override {
    record("setRule", {dylib, rules});
    respond("setRule", std::move(reply));
  }

 private:
  void record(const std::string& member, std::vector<std::string> arguments) {
    script_->record({instance_, member, std::move(arguments)});
  }
  // Every operation records before calling this, so a call shows in the script even when its reply
  // is delayed or never sent.
  void respond(const std::string& member, platform::UniqueFunction<void()> reply) {
    auto plan = script_->planFor(member);
    switch (plan.timing) {
      case HelperScript::Timing::Immediate:
        reply();
        break;
      case HelperScript::Timing::Delayed: {
        auto& queue = platform::dispatch::mainQueue();
        // A Delayed reply runs only once the main queue's virtual clock reaches now + delay, e.g.
        // when the test advances it by that much.
        queue.asyncAfter(queue.now() + plan.delay, std::move(reply));
        break;
      }
      // The reply is destroyed without ever being called.
      case HelperScript::Timing::Never:
        break;
    }
  }

  std::shared_ptr<HelperScript> script_;
  std::string build_;
  platform::xpc::ExitProcess exit_;
  int instance_;
};
}  // namespace

HelperScript::Plan HelperScript::planFor(const std::string& member) const {
  std::lock_guard lock(mutex_);
  // Lookup order is the member's own plan, then the catch-all stored under "", then an immediate
  // reply. E.g. replyAfter("", 1s) plus replyAtOnce("access") makes access answer at once and
  // every other operation after 1s.
  if (auto found = plans_.find(member); found != plans_.end()) return found->second;
  if (auto found = plans_.find(""); found != plans_.end()) return found->second;
  return {};
}

std::vector<std::string> HelperScript::members() const {
  std::vector<std::string> names;
  // Works on the copy calls() returns, so the script's lock is not held while the list is built.
  for (const auto& call : calls()) names.push_back(call.member);
  return names;
}

std::vector<HelperCall> HelperScript::callsTo(const std::string& member) const {
  std::vector<HelperCall> found;
  for (const auto& call : calls()) {
    if (call.member == member) found.push_back(call);
  }
  return found;
}

std::string fakeHelperProgramName(const std::string& build) { return "helper-build:" + build; }

void addFakeHelperProgram(platform::xpc::InProcessServices& services, const std::string& build,
                          std::shared_ptr<HelperScript> script) {
  // Each launch calls this factory with its own exit action and gets a fresh FakeHelper; every
  // launch and build shares the one script.
  services.addProgram(fakeHelperProgramName(build),
                      [script = std::move(script), build](platform::xpc::ExitProcess exit) {
                        auto helper = std::make_shared<FakeHelper>(script, build, std::move(exit));
                        return std::make_shared<HelperService>(std::move(helper));
                      });
}
