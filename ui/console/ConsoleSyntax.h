// What a person types at the console, read into calls and events, and what the console knows
// about the VPN channel's vocabulary (for :help, completion and hints).
//
//   set_hive ip=10.0.0.1 port=443 hive=eu-1     a call: a method, then key=value words
//   :link https://veltrano.app/open?invite=7    an event for the application, or a console command
//
// Values: a word or "quoted text" (with \" and \\ escapes) is a string, null is null, int:N,
// bool:true|false and double:X are those kinds. Keys are plain words.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/uiengine/Value.h"
#include "ui/channel/VPNMethods.h"

namespace console {

// Parses one value. Nothing when the text is malformed.
std::optional<platform::uiengine::Value> parseValue(const std::string& text);
// Splits a line into words, keeping "quoted text" together. Nothing when a quote is left open.
std::optional<std::vector<std::string>> splitWords(const std::string& line);

// The VPN channel's methods and what the host makes of a call: the table the panel shares.
using vpnchannel::findMethod;
using vpnchannel::MethodInfo;
using vpnchannel::vpnMethods;

struct EventInfo {
  std::string name;
  std::string argument;  // its argument's name, empty when it takes none
  std::string description;
};
// The events and console commands, ":help" first.
const std::vector<EventInfo>& consoleEvents();

using CallLine = vpnchannel::Call;
struct EventLine {
  std::string name;
  std::string argument;  // the rest of the line, trimmed
};
struct BlankLine {};  // empty, or a # comment
struct SyntaxError {
  std::string text;
};
using Line = std::variant<BlankLine, CallLine, EventLine, SyntaxError>;

// Reads one line (a trailing carriage return is ignored). Events are checked here: their
// names, and the arguments of :link and :sleep.
Line parseLine(std::string line);

// The value of :sleep in milliseconds: a whole number up to kMaxSleepMilliseconds.
constexpr long kMaxSleepMilliseconds = 60000;
std::optional<long> parseSleep(const std::string& argument);

using vpnchannel::callHints;
using vpnchannel::missingRequiredKeys;

// The line as it may be shown again: the value of every token key (any letter case, however it
// is quoted or split by a slip such as token= X or token=A\ B) replaced by asterisks.
std::string maskSecrets(const std::string& line);

// The text of :help.
std::string helpText();

}  // namespace console
