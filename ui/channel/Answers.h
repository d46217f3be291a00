// How a UI layer shows what the host answered: a call's answer with the time it took, a time-out,
// the hints that say where the helper's reason is, and the universal links the host hands on.
// The console and the panel show exactly these texts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/uiengine/MethodCall.h"
#include "platform/uiengine/Value.h"

namespace vpnchannel {

// The channel answers a call whose helper stayed silent this long with null.
constexpr auto kHelperTimeOut = std::chrono::seconds(5);

// Where the helper's own words about a refusal go: the machine's bus log (the helper's standard
// error), or on this system the system bus's journal.
std::string helperLogLocation();

// An answer in a few words: the value, "error CODE: message" or "not implemented".
std::string describeAnswer(const platform::uiengine::MethodAnswer& answer);

// Each line of the headline and the text is shown as text from outside is (foundation::shownText):
// the answer holds the helper's words.
struct ShownAnswer {
  std::string headline;  // "[method] text (N ms)"
  std::string text;      // the headline, then each hint on a line of its own, indented
  bool error = false;    // an error answer, an unreadable one, or no handler on the channel
  bool timedOut = false;
  bool succeeded = false;  // a success answer that is no time-out
};

// The answer to a call of `method` as a person sees it. `took` is the time from the call to its
// answer; `asking` how long the administrator questions that the call waited for were open (its
// 5 s start only once they are answered): an answer of null that took 5 s beyond them is a
// time-out. `lineHints` are the call's own hints (callHints), shown after the answer's.
// Reads (and clears) the reason of a refused authorization when the answer calls for it.
ShownAnswer describeCallAnswer(const std::string& method, const std::optional<platform::uiengine::Bytes>& reply,
                               std::chrono::steady_clock::duration took, std::chrono::steady_clock::duration asking,
                               const std::vector<std::string>& lineHints);

// A message of the deep-link channel as "deep link: "URL"", shown as text from outside is
// (foundation::shownText: control characters and bytes that are not UTF-8 escaped); nothing
// when it is not a method call.
std::optional<std::string> describeDeepLink(const platform::uiengine::Bytes& message);

}  // namespace vpnchannel
