#include "ui/console/ConsoleSyntax.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "platform/foundation/URL.h"

namespace console {
namespace ui = platform::uiengine;

namespace {
// splitWords marks a word that had quotes with this byte, so that parseValue keeps "null" and
// "int:4" as text.
constexpr char kQuotedMark = '\x01';

std::string trim(const std::string& text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string joined(const std::vector<std::string>& words, const char* separator) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : separator) + word;
  return text;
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

const std::vector<EventInfo>& consoleEvents() {
  static const std::vector<EventInfo> events{
      {":help", "", "this text"},
      {":reopen", "", "a click on the Dock icon"},
      {":close", "", "close the main window"},
      {":link", "URL", "a universal link, as a user activity"},
      {":windows", "", "each window's visibility, key status and frame"},
      {":helper-pid", "", "the process id of this machine's helper (to kill it and watch it come back)"},
      {":quit", "", "quit the application"},
      {":wait", "", "wait until every call is answered (for scripts)"},
      {":sleep", "MS", "pause the input for MS milliseconds, at most 60000 (for scripts)"},
  };
  return events;
}

std::optional<std::vector<std::string>> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        word.push_back(line[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        word.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
      inWord = true;
      word.push_back(kQuotedMark);
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (quoted) return std::nullopt;
  if (inWord) words.push_back(word);
  return words;
}

std::optional<ui::Value> parseValue(const std::string& text) {
  if (text.find(kQuotedMark) != std::string::npos) {
    std::string plain;
    for (char c : text) {
      if (c != kQuotedMark) plain.push_back(c);
    }
    return ui::Value(plain);
  }
  if (text == "null") return ui::Value();
  try {
    if (text.rfind("int:", 0) == 0) {
      size_t used = 0;
      long long n = std::stoll(text.substr(4), &used);
      if (used != text.size() - 4) return std::nullopt;
      if (n >= INT32_MIN && n <= INT32_MAX) return ui::Value(static_cast<int32_t>(n));
      return ui::Value(static_cast<int64_t>(n));
    }
    if (text.rfind("double:", 0) == 0) {
      size_t used = 0;
      double d = std::stod(text.substr(7), &used);
      if (used != text.size() - 7) return std::nullopt;
      return ui::Value(d);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (text == "bool:true") return ui::Value(true);
  if (text == "bool:false") return ui::Value(false);
  if (text.rfind("bool:", 0) == 0) return std::nullopt;
  return ui::Value(text);
}

std::optional<long> parseSleep(const std::string& argument) {
  if (argument.empty() || argument.size() > 6) return std::nullopt;
  if (!std::all_of(argument.begin(), argument.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long ms = std::stol(argument);
  if (ms > kMaxSleepMilliseconds) return std::nullopt;
  return ms;
}

namespace {
Line parseEvent(const std::string& line) {
  auto space = line.find_first_of(" \t");
  EventLine event{line.substr(0, space), space == std::string::npos ? "" : trim(line.substr(space))};
  const auto& events = consoleEvents();
  auto info = std::find_if(events.begin(), events.end(), [&](const EventInfo& e) { return e.name == event.name; });
  if (info == events.end()) return SyntaxError{"unknown event " + event.name + " (try :help)"};
  if (info->argument.empty() && !event.argument.empty()) {
    return SyntaxError{event.name + " takes no argument"};
  }
  if (event.name == ":link") {
    if (event.argument.empty()) return SyntaxError{"usage: :link URL"};
    if (!platform::foundation::URL::URLWithString(event.argument)) {
      return SyntaxError{"not a URL: " + event.argument + " (a universal link is absolute, like "
                         "https://veltrano.app/open?invite=7)"};
    }
  }
  if (event.name == ":sleep" && !parseSleep(event.argument)) {
    return SyntaxError{"usage: :sleep MS, a whole number of milliseconds from 0 to " +
                       std::to_string(kMaxSleepMilliseconds)};
  }
  return event;
}
}  // namespace

Line parseLine(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::string text = trim(line);
  if (text.empty() || text.front() == '#') return BlankLine{};
  if (text.front() == ':') return parseEvent(text);
  auto words = splitWords(text);
  if (!words) return SyntaxError{"unbalanced quotes"};
  CallLine call;
  call.method = words->front();
  if (call.method.find(kQuotedMark) != std::string::npos) {
    return SyntaxError{"a method name is a plain word (try :help)"};
  }
  call.hasArguments = words->size() > 1;
  for (size_t i = 1; i < words->size(); ++i) {
    const std::string& word = (*words)[i];
    auto equals = word.find('=');
    auto quote = word.find(kQuotedMark);
    if (equals == std::string::npos || equals == 0) {
      return SyntaxError{"expected key=value, not '" + maskSecrets(word) + "' (try :help)"};
    }
    if (quote < equals) {
      std::string key;
      for (char c : word.substr(0, equals)) {
        if (c != kQuotedMark) key.push_back(c);
      }
      return SyntaxError{"a key is a plain word: write " + key + "=\"...\", quoting the value only"};
    }
    std::string key = word.substr(0, equals);
    for (const auto& [given, value] : call.arguments) {
      if (given == key) return SyntaxError{"the key " + key + " is given twice"};
    }
    auto value = parseValue(word.substr(equals + 1));
    if (!value) return SyntaxError{"cannot read the value of '" + key + "' (try :help)"};
    call.arguments.emplace_back(key, *value);
  }
  return call;
}

std::optional<std::string> missingRequiredKeys(const CallLine& call) {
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

std::string maskSecrets(const std::string& line) {
  static const std::string name = "token";
  std::string masked;
  size_t i = 0;
  while (i < line.size()) {
    // A token key starts a word: at the line's start or after a blank (or a quote, when a person
    // quoted the whole word or the key alone).
    bool wordStart = i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t' || line[i - 1] == '"';
    bool named = wordStart && line.compare(i, name.size(), name) == 0;
    bool quoted = named && i > 0 && line[i - 1] == '"';  // a quote before the key opened one
    size_t valueStart = i + name.size();
    if (quoted && valueStart < line.size() && line[valueStart] == '"') {
      quoted = false;  // "token"=...
      ++valueStart;
    }
    if (named && valueStart < line.size() && line[valueStart] == '=') {
      ++valueStart;
      masked += line.substr(i, valueStart - i) + "********";
      i = valueStart;
      // Skip the value: up to the next blank outside quotes.
      while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
        if (line[i] == '\\' && quoted && i + 1 < line.size()) {
          i += 2;
          continue;
        }
        if (line[i] == '"') quoted = !quoted;
        ++i;
      }
      continue;
    }
    masked.push_back(line[i++]);
  }
  return masked;
}

std::string helpText() {
  std::string text = "VPN methods, on the channel com.tovrelix.app/vpn (keys in the order they are read; "
                     "* required, as text):\n";
  for (const auto& method : vpnMethods()) {
    text += "  " + method.name;
    for (const auto& key : method.keys) {
      bool required = std::find(method.required.begin(), method.required.end(), key) != method.required.end();
      text += " " + key + (required ? "*" : "");
    }
    text += "\n";
  }
  text +=
      "  e.g.  set_hive ip=10.0.0.1 port=443 hive=eu-1\n"
      "A call without its required keys is skipped by the host and answered null at once.\n"
      "Values: a word or \"quoted text\" is a string; null is null; int:N, bool:true, double:X send\n"
      "other kinds (to send ill-typed arguments on purpose). A method with no key=value sends no\n"
      "arguments at all. A call's answer that is null after 5 s is a time-out: the helper did not reply.\n"
      "Events and console commands:\n";
  for (const auto& event : consoleEvents()) {
    std::string head = event.name + (event.argument.empty() ? "" : " " + event.argument);
    head.resize(std::max<size_t>(head.size() + 2, 13), ' ');
    text += "  " + head + event.description + "\n";
  }
  text += "Tab completes methods, keys and events.";
  return text;
}

}  // namespace console
