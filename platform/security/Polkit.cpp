#include "platform/security/Polkit.h"

#include <unistd.h>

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

Subject Subject::self() { return process(::getpid(), processStartTime(::getpid()), ::getuid()); }

uint64_t processStartTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces and parentheses; fields resume after the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22 && (fields >> field); ++index) {
    if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

Answer answerOf(int callResult, sd_bus_message* reply, const sd_bus_error& error, std::string* why) {
  if (callResult < 0) {
    if (error.name != nullptr && std::strcmp(error.name, kCancelledError) == 0) return Answer::Cancelled;  // by us
    if (why != nullptr) *why = error.message != nullptr ? error.message : foundation::systemErrorText(-callResult);
    return Answer::Failed;
  }
  int authorized = 0;
  int challenge = 0;
  bool dismissed = false;
  bool understood = sd_bus_message_enter_container(reply, 'r', "bba{ss}") >= 0 &&
                    sd_bus_message_read(reply, "bb", &authorized, &challenge) >= 0 &&
                    sd_bus_message_enter_container(reply, 'a', "{ss}") >= 0;
  // A dismissed dialog shows as the detail polkit.dismissed=true of a refusal.
  const char* key = nullptr;
  const char* value = nullptr;
  int r = 0;
  while (understood && (r = sd_bus_message_read(reply, "{ss}", &key, &value)) > 0) {
    if (std::strcmp(key, "polkit.dismissed") == 0 && std::strcmp(value, "true") == 0) dismissed = true;
  }
  if (!understood || r < 0) {
    if (why != nullptr) *why = "the authority's answer was not understood";
    return Answer::Failed;
  }
  return authorized ? Answer::Authorized : dismissed ? Answer::Cancelled : Answer::NotAuthorized;
}

Answer checkAuthorization(sd_bus* bus, const Subject& subject, const std::string& action, bool allowInteraction,
                          std::string* why) {
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
  int r = sd_bus_message_new_method_call(bus, &call, kAuthority, kAuthorityPath, kAuthorityInterface,
                                         "CheckAuthorization");
  if (r >= 0) {
    if (subject.kind == "unix-process") {
      r = sd_bus_message_append(call, "(sa{sv})", "unix-process", 3, "pid", "u", static_cast<uint32_t>(subject.pid),
                                "start-time", "t", subject.startTime, "uid", "i", static_cast<int32_t>(subject.uid));
    } else {
      r = sd_bus_message_append(call, "(sa{sv})", "system-bus-name", 1, "name", "s", subject.name.c_str());
    }
  }
  if (r >= 0) {
    r = sd_bus_message_append(call, "sa{ss}us", action.c_str(), 0, allowInteraction ? kAllowUserInteraction : 0u, "");
  }
  if (r >= 0) r = sd_bus_call(bus, call, allowInteraction ? kInteractiveTimeoutUs : 0, &error, &reply);
  const Answer answer = answerOf(r, reply, error, why);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return answer;
}

}  // namespace platform::security::polkit
