// The VPN channel's vocabulary as the UI layers know it: each method with its keys, and what the
// host will make of a call that is not what it says. The console's :help, completion and hints
// and the panel's forms all come from this one table.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/uiengine/Codec.h"
#include "platform/uiengine/Value.h"

namespace vpnchannel {

// The channel of the VPN commands, and the one on which the host hands on universal links.
constexpr const char* kVPNChannel = "com.tovrelix.app/vpn";
constexpr const char* kDeepLinkChannel = "veltrano/deep_link";

struct MethodInfo {
  std::string name;
  std::vector<std::string> keys;      // in the order the channel reads them
  std::vector<std::string> required;  // without them (as strings) the command is skipped
};
// The VPN channel's methods.
const std::vector<MethodInfo>& vpnMethods();
const MethodInfo* findMethod(const std::string& name);
// Whether a key's value is a secret (the account token, in any letter case): it is never shown.
bool isSecretKey(const std::string& key);

// One call on the VPN channel, as a UI layer puts it together.
struct Call {
  std::string method;
  bool hasArguments = false;  // a call with no keys may send no arguments at all
  std::vector<std::pair<std::string, platform::uiengine::Value>> arguments;
};

// The call as the UI layer sends it: the method and, when it has arguments, a map of its keys
// (strings) to their values in the order given; null arguments otherwise.
platform::uiengine::Bytes encodeCall(const Call& call);

// The call as a console line that reads back as the same call (values quoted where they need
// it, kinds other than text written as int:, bool:, double:), each secret's value shown as
// asterisks.
std::string describeCall(const Call& call);

// For a call that names a known method but lacks a required key as a string: which keys it
// lacks, e.g. "port, hive". Nothing when the call has what it needs.
std::optional<std::string> missingRequiredKeys(const Call& call);

// What the host will make of a call that is not what it says, in a person's words, one line
// each: a method the channel lacks, a call the host skips or whose keys it drops, keys it
// ignores. Empty for a call that reaches its handler as typed. Never shows a value.
std::vector<std::string> callHints(const Call& call);

}  // namespace vpnchannel
