// A sample tunnel core library. It runs no tunnel: it answers its version and appends every
// setting that reaches it to the record file named by VELTRANO_CORE_RECORD, one line a call:
//   <pid> TAB <operation> TAB <key>=<value> TAB ...
// with tabs, line feeds and backslashes escaped. The account token is recorded only as
// "sha256:<hex>", never in the clear.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "helper/core/CoreApi.h"
#include "helper/core/Sha256.h"

namespace {
std::mutex recordMutex;

std::string escape(const char* text) {
  std::string out;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    switch (*p) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(*p);
    }
  }
  return out;
}

void record(const char* operation, std::vector<std::pair<const char*, std::string>> fields) {
  const char* path = std::getenv("VELTRANO_CORE_RECORD");
  if (path == nullptr || *path == '\0') return;
  std::string line = std::to_string(::getpid()) + "\t" + operation;
  for (auto& [key, value] : fields) line += std::string("\t") + key + "=" + value;
  line += "\n";
  std::lock_guard lock(recordMutex);
  if (FILE* file = std::fopen(path, "a")) {
    std::fputs(line.c_str(), file);
    std::fclose(file);
  }
}
}  // namespace

extern "C" {

const char* veltrano_core_version(void) { return "veltrano-core 2.7.1"; }

void veltrano_core_init(const char* deviceApp, const char* deviceName, const char* deviceBrand,
                        const char* deviceModel, const char* deviceOsVersion) {
  record("init", {{"deviceApp", escape(deviceApp)},
                  {"deviceName", escape(deviceName)},
                  {"deviceBrand", escape(deviceBrand)},
                  {"deviceModel", escape(deviceModel)},
                  {"deviceOsVersion", escape(deviceOsVersion)}});
}

void veltrano_core_set_token(const char* app, const char* uid, const char* token, const char* device,
                             const char* version) {
  record("set_token", {{"app", escape(app)},
                       {"uid", escape(uid)},
                       {"token", "sha256:" + sha256Hex(token != nullptr ? token : "")},
                       {"device", escape(device)},
                       {"version", escape(version)}});
}

void veltrano_core_set_hive(const char* ip, const char* port, const char* hive, const char* dnsProtocol,
                            const char* ipv6Enable) {
  record("set_hive", {{"ip", escape(ip)},
                      {"port", escape(port)},
                      {"hive", escape(hive)},
                      {"dnsProtocol", escape(dnsProtocol)},
                      {"ipv6Enable", escape(ipv6Enable)}});
}

void veltrano_core_set_force(const char* state) { record("set_force", {{"state", escape(state)}}); }
void veltrano_core_set_rules(const char* rules) { record("set_rules", {{"rules", escape(rules)}}); }
void veltrano_core_on(const char* tlsMode) { record("on", {{"tlsMode", escape(tlsMode)}}); }
void veltrano_core_off(void) { record("off", {}); }

}  // extern "C"
