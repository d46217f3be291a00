// A sample tunnel core library. It runs no tunnel: it answers its version, answers every other
// operation at once with success, and appends every setting that reaches it to the record file
// named by VELTRANO_CORE_RECORD, one line a call:
//   <pid> TAB <operation> TAB <key>=<value> TAB ...
// with backslashes and control characters escaped ("\\", "\t", "\n", "\xNN", NUL as "\x00") and
// every other byte as it came. The account token is recorded only as "sha256:<hex>" of its
// bytes, never in the clear. The record holds settings: it is created readable and writable by
// its owner alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/core/CoreApi.h"
#include "helper/core/Sha256.h"

namespace {
std::mutex recordMutex;

std::string_view view(veltrano_bytes text) {
  return text.data != nullptr ? std::string_view(text.data, text.size) : std::string_view();
}

std::string escape(veltrano_bytes text) {
  std::string out;
  for (unsigned char c : view(text)) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

void record(const char* operation, const std::vector<std::pair<const char*, std::string>>& fields) {
  // Nothing in the helper writes its environment.
  const char* path = std::getenv("VELTRANO_CORE_RECORD");  // NOLINT(concurrency-mt-unsafe)
  if (path == nullptr || *path == '\0') return;
  std::string line = std::to_string(::getpid()) + "\t" + operation;
  for (const auto& [key, value] : fields) line += std::string("\t") + key + "=" + value;
  line += "\n";
  std::lock_guard lock(recordMutex);
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // An older record may have been created with a wider mode; settings are for its owner only.
  ::fchmod(fd, 0600);
  for (size_t written = 0; written < line.size();) {
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(fd);
}
}  // namespace

extern "C" {

const char* veltrano_core_version(void) { return "veltrano-core 2.7.1"; }

// Every operation is answered at once: nothing here can fail.
void veltrano_core_call_init(veltrano_bytes deviceApp, veltrano_bytes deviceName, veltrano_bytes deviceBrand,
                             veltrano_bytes deviceModel, veltrano_bytes deviceOsVersion, veltrano_reply reply,
                             void* context) {
  record("init", {{"deviceApp", escape(deviceApp)},
                  {"deviceName", escape(deviceName)},
                  {"deviceBrand", escape(deviceBrand)},
                  {"deviceModel", escape(deviceModel)},
                  {"deviceOsVersion", escape(deviceOsVersion)}});
  reply(context, nullptr);
}

void veltrano_core_call_set_token(veltrano_bytes app, veltrano_bytes uid, veltrano_bytes token, veltrano_bytes device,
                                  veltrano_bytes version, veltrano_reply reply, void* context) {
  record("set_token", {{"app", escape(app)},
                       {"uid", escape(uid)},
                       {"token", "sha256:" + sha256Hex(view(token))},
                       {"device", escape(device)},
                       {"version", escape(version)}});
  reply(context, nullptr);
}

void veltrano_core_call_set_hive(veltrano_bytes ip, veltrano_bytes port, veltrano_bytes hive,
                                 veltrano_bytes dnsProtocol, veltrano_bytes ipv6Enable, veltrano_reply reply,
                                 void* context) {
  record("set_hive", {{"ip", escape(ip)},
                      {"port", escape(port)},
                      {"hive", escape(hive)},
                      {"dnsProtocol", escape(dnsProtocol)},
                      {"ipv6Enable", escape(ipv6Enable)}});
  reply(context, nullptr);
}

void veltrano_core_call_set_force(veltrano_bytes state, veltrano_reply reply, void* context) {
  record("set_force", {{"state", escape(state)}});
  reply(context, nullptr);
}
void veltrano_core_call_set_rules(veltrano_bytes rules, veltrano_reply reply, void* context) {
  record("set_rules", {{"rules", escape(rules)}});
  reply(context, nullptr);
}
void veltrano_core_call_on(veltrano_bytes tlsMode, veltrano_reply reply, void* context) {
  record("on", {{"tlsMode", escape(tlsMode)}});
  reply(context, nullptr);
}
void veltrano_core_call_off(veltrano_reply reply, void* context) {
  record("off", {});
  reply(context, nullptr);
}
void veltrano_core_shutdown(void) {}

}  // extern "C"
