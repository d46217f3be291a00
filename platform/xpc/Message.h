// What crosses an XPC connection: a message names one operation of the remote interface and
// carries its arguments as strings; a reply is a list of values (null, Boolean or string).
#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "platform/dispatch/UniqueFunction.h"
#include "platform/foundation/Error.h"

namespace platform::xpc {

using WireValue = std::variant<std::monostate, bool, std::string>;
using Reply = std::vector<WireValue>;

struct Message {
  std::string member;              // the selector's first keyword
  std::vector<std::string> arguments;
  // How long the reply can matter to the sender, in place of the connection's reply limit
  // (Connection::setReplyLimit); zero: the connection's.
  std::chrono::microseconds replyLimit{0};
};

// Room for a handler that decodes the reply into a reply block of the default size.
using ReplyHandler = UniqueFunction<void(Reply), kUniqueFunctionInlineSize + 16>;
// The service side's way to answer one message: call it once, from any thread, or never.
using ReplySink = UniqueFunction<void(Reply)>;
using ErrorHandler = UniqueFunction<void(const foundation::Error&)>;

// Error codes of the XPC stand-in, in the Cocoa domain as NSXPCConnection reports them.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr long kConnectionInterrupted = 4097;
inline constexpr long kConnectionInvalid = 4099;

foundation::Error interruptedError(const std::string& serviceName);
foundation::Error invalidError(const std::string& serviceName);
// The same, naming what made the connection unusable.
foundation::Error invalidError(const std::string& serviceName, const std::string& cause);

}  // namespace platform::xpc
