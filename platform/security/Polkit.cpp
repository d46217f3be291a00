/*
 * Builds polkit CheckAuthorization calls on an sd-bus connection and turns their replies or errors
 * into a Verdict. A Subject names the one asked about, either a process by pid, start time and uid
 * (the start time read from /proc by processStartTime) or a bus connection by name. newCheckCall
 * and readVerdict are shared by the blocking check and the asynchronous one. answerOf and
 * checkAuthorization reduce a Verdict to its Answer and pass the reason on only when it failed.
 * The asynchronous path gives its callback to a floating slot that frees it when the slot is
 * destroyed.
 */
#include "platform/security/Polkit.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/foundation/SystemError.h"

namespace platform::security::polkit {
namespace {
constexpr const char* kAuthority = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr const char* kCancelledError = "org.freedesktop.PolicyKit1.Error.Cancelled";
// Sent as the flags argument of CheckAuthorization when interaction is allowed; 0 is sent
// otherwise.
constexpr uint32_t kAllowUserInteraction = 1;
// An administrator typing a password takes a while; the authority itself ends a dialog nobody answers.
constexpr uint64_t kInteractiveTimeoutUs = 10ULL * 60 * 1000 * 1000;
}  // namespace

Subject Subject::process(pid_t pid, uint64_t startTime, uid_t uid) {
  Subject subject;
  subject.kind = "unix-process";
  subject.pid = pid;
  subject.startTime = startTime;
  subject.uid = uid;
  return subject;
}

Subject Subject::busName(std::string uniqueName) {
  Subject subject;
  subject.kind = "system-bus-name";
  subject.name = std::move(uniqueName);
  return subject;
}

// If /proc cannot be read, the start time is 0, and polkit is asked with that value unchanged.
Subject Subject::self() { return process(::getpid(), processStartTime(::getpid()), ::getuid()); }

uint64_t processStartTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces and parentheses; fields resume after the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // index is the stat field number: the first token after the ')' is field 3, so the 20th token
  // read is field 22. For example, "7 (a) b) S 1 ..." resumes at "S", which is field 3. A stat
  // with fewer fields falls through to 0.
  for (int index = 3; index <= 22 && (fields >> field); ++index) {
    if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

namespace {
// The CheckAuthorization call for `subject` and `action`, ready to send.
int newCheckCall(sd_bus* bus, const Subject& subject, const std::string& action, bool allowInteraction,
                 sd_bus_message** call) {
  int r = sd_bus_message_new_method_call(bus, call, kAuthority, kAuthorityPath, kAuthorityInterface,
                                         "CheckAuthorization");
  if (r >= 0) {
    if (subject.kind == "unix-process") {
      // The subject's dictionary has 3 entries, with pid, start time and uid carried as the types
      // u, t and i.
      r = sd_bus_message_append(*call, "(sa{sv})", "unix-process", 3, "pid", "u", static_cast<uint32_t>(subject.pid),
                                "start-time", "t", subject.startTime, "uid", "i", static_cast<int32_t>(subject.uid));
    } else {
      r = sd_bus_message_append(*call, "(sa{sv})", "system-bus-name", 1, "name", "s", subject.name.c_str());
    }
  }
  if (r >= 0) {
    // After the subject come the action id, an empty details dictionary (0 entries), the flags and
    // an empty cancellation id.
    r = sd_bus_message_append(*call, "sa{ss}us", action.c_str(), 0, allowInteraction ? kAllowUserInteraction : 0u, "");
  }
  return r;
}

// The verdict in a reply (or error) to CheckAuthorization.
Verdict readVerdict(sd_bus_message* reply, int r, const sd_bus_error& error) {
  Verdict verdict;
  if (r >= 0) {
    int authorized = 0;
    int challenge = 0;
    bool dismissed = false;
    // The reply must be a struct of two booleans and a string dictionary; any step that does not
    // match leaves understood false and the answer Failed.
    bool understood = sd_bus_message_enter_container(reply, 'r', "bba{ss}") >= 0 &&
                      sd_bus_message_read(reply, "bb", &authorized, &challenge) >= 0 &&
                      sd_bus_message_enter_container(reply, 'a', "{ss}") >= 0;
    // A dismissed dialog shows as the detail polkit.dismissed=true of a refusal.
    const char* key = nullptr;
    const char* value = nullptr;
    while (understood && (r = sd_bus_message_read(reply, "{ss}", &key, &value)) > 0) {
      if (std::strcmp(key, "polkit.dismissed") == 0 && std::strcmp(value, "true") == 0) dismissed = true;
    }
    understood = understood && r >= 0;
    if (understood) {
      verdict.answer = authorized ? Answer::Authorized : dismissed ? Answer::Cancelled : Answer::NotAuthorized;
      // The challenge is kept only alongside a refusal; an authorized reply never reports one.
      verdict.challenge = !authorized && challenge;
    } else {
      verdict.why = "the authority's answer was not understood";
    }
  } else if (error.name != nullptr && std::strcmp(error.name, kCancelledError) == 0) {  // cancelled by us
    verdict.answer = Answer::Cancelled;
  } else {
    // The answer stays Failed (its default); the reason is the bus error's message if there is
    // one, else the text of the errno.
    verdict.why = error.message != nullptr ? error.message : foundation::systemErrorText(-r);
    if (error.name != nullptr) verdict.errorName = error.name;
  }
  return verdict;
}
}  // namespace

Answer answerOf(int callResult, sd_bus_message* reply, const sd_bus_error& error, std::string* why) {
  Verdict verdict = readVerdict(reply, callResult, error);
  // why is left untouched unless the answer is Failed.
  if (why != nullptr && verdict.answer == Answer::Failed) *why = verdict.why;
  return verdict.answer;
}

Answer checkAuthorization(sd_bus* bus, const Subject& subject, const std::string& action, bool allowInteraction,
                          std::string* why) {
  Verdict verdict = checkAuthorizationVerdict(bus, subject, action, allowInteraction);
  if (why != nullptr && verdict.answer == Answer::Failed) *why = verdict.why;
  return verdict.answer;
}

Verdict checkAuthorizationVerdict(sd_bus* bus, const Subject& subject, const std::string& action,
                                  bool allowInteraction) {
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
  int r = newCheckCall(bus, subject, action, allowInteraction, &call);
  // A timeout of 0 means sd-bus's default; only interactive questions wait up to ten minutes.
  if (r >= 0) r = sd_bus_call(bus, call, allowInteraction ? kInteractiveTimeoutUs : 0, &error, &reply);
  Verdict verdict = readVerdict(reply, r, error);
  // All three are released on every path, including when building the call failed before anything
  // was sent.
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return verdict;
}

bool checkAuthorizationAsync(sd_bus* bus, const Subject& subject, const std::string& action,
                             std::function<void(const Verdict&)> done, std::string& why) {
  sd_bus_message* call = nullptr;
  sd_bus_slot* slot = nullptr;
  int r = newCheckCall(bus, subject, action, false, &call);
  if (r >= 0) {
    // Owned by the slot: freed when the slot goes, whether or not the answer came.
    auto* pending = new std::function<void(const Verdict&)>(std::move(done));
    r = sd_bus_call_async(
        bus, &slot, call,
        [](sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
          const sd_bus_error* failure = sd_bus_message_get_error(reply);
          int errorNumber = sd_bus_message_get_errno(reply);
          // An error reply may give errno 0; EIO stands in so that r is negative and readVerdict
          // reads the error. For example, errno 0 gives r = -EIO.
          Verdict verdict = failure != nullptr ? readVerdict(nullptr, -(errorNumber > 0 ? errorNumber : EIO), *failure)
                                               : readVerdict(reply, 0, sd_bus_error{});
          (*static_cast<std::function<void(const Verdict&)>*>(userdata))(verdict);
          return 0;
        },
        pending, 0);
    if (r >= 0) {
      // The bus keeps the call until it is answered, then frees it and with it `done`.
      sd_bus_slot_set_destroy_callback(
          slot, [](void* userdata) { delete static_cast<std::function<void(const Verdict&)>*>(userdata); });
      // Once the slot floats, the bus owns it, so dropping this reference leaves the call pending
      // until it is answered.
      sd_bus_slot_set_floating(slot, 1);
      sd_bus_slot_unref(slot);
    } else {
      // No slot was made to own pending, so it is freed here and done never runs.
      delete pending;
    }
  }
  sd_bus_message_unref(call);
  if (r < 0) {
    why = "the authority cannot be asked: " + foundation::systemErrorText(-r);
    return false;
  }
  return true;
}

}  // namespace platform::security::polkit
