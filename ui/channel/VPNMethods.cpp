/*
 * Holds the VPN channel's method table (each method's name, the keys it takes and the keys it
 * needs as text) and checks calls against it. encodeCall turns a Call into the wire message, and
 * describeCall turns it into a readable line with token values masked. callHints uses the table to
 * say in advance what the host will do with a call: an unknown method, values that are not text,
 * missing required keys, or keys it ignores.
 */
#include "ui/channel/VPNMethods.h"

#include <algorithm>
#include <cctype>
#include <iomanip>
#include <sstream>

namespace vpnchannel {
namespace ui = platform::uiengine;

namespace {
bool sameIgnoringCase(const std::string& a, const std::string& b) {
  // Lengths are compared first, then each byte goes through tolower as unsigned char, so bytes
  // above 127 are valid input.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string joined(const std::vector<std::string>& words, const char* separator) {
  std::string text;
  // The separator goes only where text is already non-empty, so an empty first word makes the
  // second word follow without one.
  for (const auto& word : words) text += (text.empty() ? "" : separator) + word;
  return text;
}

// A text value as the console reads it back: a plain word when it can be one, else quoted.
std::string describeText(const std::string& text) {
  // Text is quoted when a plain word would read back as something else: empty, null, whitespace, a
  // quote, a backslash or a type prefix. The text int:5 therefore shows in quotes.
  const bool plain = !text.empty() && text != "null" && text.find_first_of(" \t\"\\") == std::string::npos &&
                     text.rfind("int:", 0) != 0 && text.rfind("bool:", 0) != 0 && text.rfind("double:", 0) != 0;
  if (plain) return text;
  std::string quoted = "\"";
  for (char c : text) {
    // Quotes and backslashes get a leading backslash, so a\b shows as "a\\b".
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

std::string describeArgument(const ui::Value& value) {
  if (value.isNull()) return "null";
  if (value.is<std::string>()) return describeText(value.as<std::string>());
  if (value.is<bool>()) return value.as<bool>() ? "bool:true" : "bool:false";
  if (value.is<int32_t>()) return "int:" + std::to_string(value.as<int32_t>());
  if (value.is<int64_t>()) return "int:" + std::to_string(value.as<int64_t>());
  if (value.is<double>()) {
    std::ostringstream text;
    // Seventeen significant digits make the printed double read back as the same value.
    text << "double:" << std::setprecision(17) << value.as<double>();
    return text.str();
  }
  return describeText(ui::describe(value));  // no console form: shown, not read back
}
}  // namespace

const std::vector<MethodInfo>& vpnMethods() {
  static const std::vector<MethodInfo> methods{
      {"print", {"message"}, {}},
      {"access", {}, {}},
      {"init", {"app", "device_name", "device_brand", "device_model", "device_os_version"}, {}},
      {"get_tunnel_version", {}, {}},
      {"get_status", {}, {}},
      {"on", {"tlsMode"}, {}},
      {"off", {}, {}},
      {"set_hive", {"ip", "port", "hive", "dnsProtocol", "ipv6Enable"}, {"ip", "port", "hive"}},
      {"set_token", {"app", "uid", "token", "device", "version"}, {"app", "uid", "token", "device", "version"}},
      {"set_force_routing", {"state"}, {"state"}},
      {"set_rules", {"rules"}, {"rules"}},
  };
  return methods;
}

const MethodInfo* findMethod(const std::string& name) {
  const auto& methods = vpnMethods();
  auto found = std::find_if(methods.begin(), methods.end(), [&](const MethodInfo& m) { return m.name == name; });
  return found == methods.end() ? nullptr : &*found;
}

bool isSecretKey(const std::string& key) { return sameIgnoringCase(key, "token"); }

ui::Bytes encodeCall(const Call& call) {
  ui::Value arguments;
  // A call without arguments carries a null value rather than an empty map. The map keeps the
  // call's key order.
  if (call.hasArguments) {
    ui::Map map;
    for (const auto& [key, value] : call.arguments) map.push_back({ui::Value(key), value});
    arguments = ui::Value(std::move(map));
  }
  return ui::StandardMethodCodec::encodeMethodCall({call.method, std::move(arguments)});
}

std::string describeCall(const Call& call) {
  std::string line = call.method;
  for (const auto& [key, value] : call.arguments) {
    // A token key is masked whatever its value and in any letter case.
    line += " " + key + "=" + (isSecretKey(key) ? std::string("********") : describeArgument(value));
  }
  return line;
}

std::optional<std::string> missingRequiredKeys(const Call& call) {
  const MethodInfo* method = findMethod(call.method);
  if (method == nullptr) return std::nullopt;
  std::vector<std::string> missing;
  for (const auto& key : method->required) {
    bool present = std::any_of(call.arguments.begin(), call.arguments.end(),
                               [&](const auto& entry) { return entry.first == key && entry.second.template is<std::string>(); });
    if (!present) missing.push_back(key);
  }
  if (missing.empty()) return std::nullopt;
  return joined(missing, ", ");
}

std::vector<std::string> callHints(const Call& call) {
  std::vector<std::string> hints;
  const MethodInfo* method = findMethod(call.method);
  if (method == nullptr) {
    hints.push_back("the channel has no method " + call.method + " (:help lists them)");
    return hints;
  }
  std::vector<std::string> illTyped;
  std::vector<std::string> unknown;
  for (const auto& argument : call.arguments) {
    const std::string& key = argument.first;
    // Null passes; any other value that is not text is flagged, even on a key the method does not
    // take.
    if (!argument.second.is<std::string>() && !argument.second.isNull()) illTyped.push_back(key);
    if (std::find(method->keys.begin(), method->keys.end(), key) != method->keys.end()) continue;
    auto meant = std::find_if(method->keys.begin(), method->keys.end(),
                              [&](const std::string& known) { return sameIgnoringCase(known, key); });
    // A key that matches a known one only in letter case gets a suggestion, so Token becomes
    // "Token (did you mean token?)".
    unknown.push_back(meant == method->keys.end() ? key : key + " (did you mean " + *meant + "?)");
  }
  const std::string why = (illTyped.size() == 1 ? illTyped.front() + " is" : joined(illTyped, ", ") + " are") +
                          " not text (a value that is neither text nor null drops all of a call's keys)";
  // At most one hint about values is given. A method with required keys is skipped, a method with
  // only optional keys loses them all, and otherwise any missing required keys are named. For
  // example, set_hive with port=int:443 is reported as skipped because port is not text.
  if (!illTyped.empty() && !method->required.empty()) {
    hints.push_back(call.method + " was skipped by the host: " + why);
  } else if (!illTyped.empty() && !method->keys.empty()) {
    hints.push_back("the host dropped all of " + call.method + "'s keys: " + why);
  } else if (auto missing = missingRequiredKeys(call)) {
    hints.push_back(call.method + " was skipped by the host: it needs " + *missing + " as text");
  }
  // For a method that takes no keys, such as off, every key given is named as ignored.
  if (!unknown.empty() && method->keys.empty()) {
    hints.push_back(call.method + " takes no keys; the host ignores " + joined(unknown, ", "));
  } else if (!unknown.empty()) {
    hints.push_back(call.method + " has no key " + joined(unknown, ", ") + "; the host ignores " +
                    (unknown.size() == 1 ? "it" : "them") + " (its keys: " + joined(method->keys, ", ") + ")");
  }
  return hints;
}

}  // namespace vpnchannel
