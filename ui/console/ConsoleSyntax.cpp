/*
 * Reads typed console lines into calls, events, blank lines or syntax errors, hides token values
 * in text that will be shown, and builds the :help text. parseLine trims the line and hands ':'
 * lines to parseEvent, which checks them against consoleEvents. It splits other lines with
 * splitWords, which tags each quoted word with kQuotedMark so that parseValue later treats it as
 * text. Each key=value word is then checked for its shape, for duplicates and for a readable
 * value. maskSecrets works on the raw text apart from any parse, so even a line that fails to
 * parse is echoed with its token value hidden.
 */
#include "ui/console/ConsoleSyntax.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>

#include "platform/foundation/URL.h"

namespace console {
namespace ui = platform::uiengine;

namespace {
// splitWords marks a word that had quotes with this byte, so that parseValue keeps "null" and
// "int:4" as text.
constexpr char kQuotedMark = '\x01';

// Strips only spaces and tabs, which is why parseLine removes a trailing '\r' first; an all-blank
// line becomes empty.
std::string trim(const std::string& text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool identifierCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool blank(char c) { return c == ' ' || c == '\t'; }

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

using vpnchannel::isSecretKey;

// Whether a plain key=value starts at `at`: letters, digits or underscores, then '='.
bool keyValueAt(const std::string& line, size_t at) {
  size_t end = at;
  while (end < line.size() && identifierCharacter(line[end])) ++end;
  // False for an empty key ("=x"), for a word with no '=' ("X"), and for a key that runs to the
  // end of the line.
  return end > at && end < line.size() && line[end] == '=';
}
}  // namespace

const std::vector<EventInfo>& consoleEvents() {
  static const std::vector<EventInfo> events{
      {":help", "", "this text"},
      {":reopen", "", "a click on the Dock icon"},
      {":close", "", "close the main window"},
      {":link", "URL", "a universal link, as a user activity"},
      {":windows", "", "each window's visibility, key status and frame"},
      {":helper-pid", "", "the process id of this machine's helper (to kill it and watch it come back)"},
      {":status", "", "the tunnel's state, as the kernel shows it (device, addresses, server, bytes)"},
      {":quit", "", "quit the application"},
      {":wait", "", "wait until every call is answered (for scripts)"},
      {":sleep", "MS", "pause the input for MS milliseconds, at most 60000 (for scripts)"},
  };
  return events;
}

// A quote may open in the middle of a word and closing it does not end the word, so ip="a b"
// becomes one word holding ip=, the mark and then "a b". Outside quotes a backslash is kept as it
// is. A lone "" still makes a word, holding only the mark.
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
  // Any quoted part turns the whole value into text once the marks are removed, so "int:4" and
  // "null" are sent as strings.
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
      // Trailing text such as int:4x is refused; out-of-range or empty numbers throw, and the
      // catch below turns that into nothing.
      if (used != text.size() - 4) return std::nullopt;
      // Narrowest kind that holds it: int:7 is sent as a 32-bit value, int:3000000000 as a 64-bit
      // one.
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
  // Any other bool: spelling, such as bool:yes, is refused rather than sent as text.
  if (text.rfind("bool:", 0) == 0) return std::nullopt;
  return ui::Value(text);
}

std::optional<long> parseSleep(const std::string& argument) {
  // Six digits at most, so stol cannot overflow; "060000" passes as 60000, while "600000" is
  // refused by the limit below.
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
  // The name runs up to the first blank; the rest, trimmed, is the argument, which is empty when
  // there is no blank.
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
  // Checked here, so the reader can take the value of :sleep without checking it again.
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
  // A '#' counts only as the first non-blank character; one further along belongs to a value.
  if (text.empty() || text.front() == '#') return BlankLine{};
  if (text.front() == ':') return parseEvent(text);
  auto words = splitWords(text);
  if (!words) return SyntaxError{"unbalanced quotes"};
  CallLine call;
  // The text is non-empty and begins with a non-blank, so there is always a first word.
  call.method = words->front();
  if (call.method.find(kQuotedMark) != std::string::npos) {
    return SyntaxError{"a method name is a plain word (try :help)"};
  }
  if (call.method.find('=') != std::string::npos) {
    auto first = text.find_first_of(" \t");
    // Masked because the first word may itself be token=secret.
    return SyntaxError{"a line starts with a method name, not '" + maskSecrets(text.substr(0, first)) + "' (try :help)"};
  }
  call.hasArguments = words->size() > 1;
  // A secret's value split into words by a slip (token= X, token=A\ B, token X): the words after
  // it are never shown, not even in the error.
  bool afterSecret = false;
  bool previousEscapedBlank = false;
  for (size_t i = 1; i < words->size(); ++i) {
    const std::string& word = (*words)[i];
    auto equals = word.find('=');
    auto quote = word.find(kQuotedMark);
    const bool continuation = previousEscapedBlank || equals == std::string::npos || equals == 0;
    previousEscapedBlank = !word.empty() && word.back() == '\\';
    // This runs before the shape checks below, so a stray piece of a secret is never quoted back,
    // even masked.
    if (afterSecret && continuation) {
      return SyntaxError{"the value of token has a blank in it: quote it, token=\"...\""};
    }
    std::string bare;
    for (char c : word.substr(0, equals)) {
      if (c != kQuotedMark) bare.push_back(c);
    }
    // Set for every word, marks removed, so "token"=x counts as a token key.
    afterSecret = isSecretKey(bare);
    if (equals == std::string::npos || equals == 0) {
      return SyntaxError{"expected key=value, not '" + maskSecrets(word) + "' (try :help)"};
    }
    // An unquoted word has quote at npos and passes; "ip"=1 is refused.
    if (quote < equals) {
      return SyntaxError{"a key is a plain word: write " + bare + "=\"...\", quoting the value only"};
    }
    std::string key = word.substr(0, equals);
    // Exact, case-sensitive match: port and Port are different keys.
    for (const auto& [given, value] : call.arguments) {
      if (given == key) return SyntaxError{"the key " + key + " is given twice"};
    }
    auto value = parseValue(word.substr(equals + 1));
    if (!value) return SyntaxError{"cannot read the value of '" + key + "' (try :help)"};
    call.arguments.emplace_back(key, *value);
  }
  return call;
}

// Copies the line one character at a time. At each token key it keeps the key and the blanks and
// '=' after it, then writes eight asterisks in place of everything up to the next plain key=value
// outside quotes.
std::string maskSecrets(const std::string& line) {
  static const std::string name = "token";
  std::string masked;
  size_t i = 0;
  while (i < line.size()) {
    // A token key, in any letter case, standing as a word of its own: not a part of another
    // name (tokens=, mytoken=), though it may follow any other character (a blank, a quote).
    bool named = (i == 0 || !identifierCharacter(line[i - 1])) && i + name.size() <= line.size() &&
                 sameIgnoringCase(line.substr(i, name.size()), name) &&
                 (i + name.size() == line.size() || !identifierCharacter(line[i + name.size()]));
    if (!named) {
      masked.push_back(line[i++]);
      continue;
    }
    size_t valueStart = i + name.size();
    // A quote just before the key means the value is inside quotes until a closing quote is met.
    bool quoted = i > 0 && line[i - 1] == '"';  // a quote before the key opened one
    if (quoted && valueStart < line.size() && line[valueStart] == '"') {
      quoted = false;  // "token"=...
      ++valueStart;
    }
    // The value runs up to the next word that is a plain key=value outside quotes: the words
    // between belong to it, whichever slip split it (token= X, token=A\ B, token X).
    size_t end = valueStart;
    size_t valueEnd = valueStart;
    while (end < line.size()) {
      char c = line[end];
      if (quoted) {
        // Inside quotes a backslash skips the next character, so \" does not end the quoted part.
        end += c == '\\' && end + 1 < line.size() ? 2 : 1;
        if (c == '"') quoted = false;
      } else if (c == '\\' && end + 1 < line.size() && blank(line[end + 1])) {
        end += 2;
      } else if (blank(c)) {
        size_t next = end;
        while (next < line.size() && blank(line[next])) ++next;
        // For token= X port=1 the value covers "= X" and stops before port; a run of blanks at the
        // end of the line ends it as well.
        if (next == line.size() || keyValueAt(line, next)) break;
        end = next;
        continue;
      } else {
        if (c == '"') quoted = true;
        ++end;
      }
      // Updated only after a non-blank step, so blanks just before the next key are left outside
      // the value and copied as they are.
      valueEnd = end;
    }
    masked += line.substr(i, valueStart - i);
    // A bare token with nothing after it is copied unchanged.
    if (valueEnd > valueStart) {
      // What shows the shape of the line stays: the blanks and the '=' before the value.
      size_t shown = valueStart;
      while (shown < valueEnd && blank(line[shown])) ++shown;
      if (shown < valueEnd && line[shown] == '=') ++shown;
      while (shown < valueEnd && blank(line[shown])) ++shown;
      // token= X port=1 becomes token= ******** port=1.
      masked += line.substr(valueStart, shown - valueStart) + "********";
    }
    // Resumes after the value, so a token word inside a masked value is not looked at again.
    i = valueEnd;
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
    // Pads the head to at least 13 characters and always leaves two blanks: ":link URL" (9)
    // becomes 13, and a longer head gets two more.
    head.resize(std::max<size_t>(head.size() + 2, 13), ' ');
    text += "  " + head + event.description + "\n";
  }
  text += "Tab completes methods, keys and events; Up, Down and Ctrl-R (the last line that starts with what is\n"
          "typed) go through the history. Ctrl-C gives up the line, or cancels the administrator question;\n"
          "at an empty prompt it quits.";
  return text;
}

}  // namespace console
