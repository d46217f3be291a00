// The console's reading of a typed line, as a table: what becomes a call (and with which
// arguments), an event, or which error text the person sees.
#include "ui/console/ConsoleSyntax.h"

#include <gtest/gtest.h>

namespace {
namespace ui = platform::uiengine;
using Arguments = std::vector<std::pair<std::string, ui::Value>>;

struct CallCase {
  const char* line;
  const char* method;
  bool hasArguments;
  Arguments arguments;
};

// Each typed line must become a call with these arguments. Surrounding blanks and a trailing
// carriage return are dropped. Inside quotes a value keeps its blanks, non-ASCII text and escaped
// quotes, so "a=b \"c\"" becomes the text a=b "c". A prefix picks the value's type: int:443,
// bool:true and double:1.5 give a number, a boolean and a double. A bare null gives an empty
// Value, while a quoted "null" stays text. "message=" gives the empty string.
TEST(ConsoleSyntax, CallsAreReadWithTheirArguments) {
  // A typed line's method name, then whether parseLine reports arguments at all ("print message="
  // does, with an empty value; a bare method name does not), and the key/value pairs in the order
  // they were typed.
  const CallCase cases[] = {
      {"get_tunnel_version", "get_tunnel_version", false, {}},
      {"get_tunnel_version\r", "get_tunnel_version", false, {}},  // a script saved with CRLF
      {"  off  ", "off", false, {}},
      {"print message=\"Grüße, 世界 🌍 — ok\"", "print", true, {{"message", "Grüße, 世界 🌍 — ok"}}},
      {"set_hive ip=10.0.0.1 port=443 hive=héllo-🌍\r", "set_hive", true,
       {{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "héllo-🌍"}}},
      {"set_hive port=int:443 ipv6Enable=bool:true x=double:1.5 n=null q=\"null\"", "set_hive", true,
       {{"port", int32_t{443}}, {"ipv6Enable", true}, {"x", 1.5}, {"n", ui::Value()}, {"q", "null"}}},
      {"print message=\"a=b \\\"c\\\"\"", "print", true, {{"message", "a=b \"c\""}}},
      {"print message=", "print", true, {{"message", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto line = console::parseLine(c.line);
    auto* call = std::get_if<console::CallLine>(&line);
    // ASSERT ends the whole test at the first line that is not a call; SCOPED_TRACE names that
    // line in the failure.
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->method, c.method);
    EXPECT_EQ(call->hasArguments, c.hasArguments);
    // Arguments are compared as an ordered vector of pairs, so reordering keys in the parser would
    // fail these cases.
    EXPECT_EQ(call->arguments, c.arguments);
  }
}

// The line is refused with exactly `expected`.
void expectSyntaxError(const std::string& text, const std::string& expected) {
  // This is a void helper, so the ASSERT below can return from it. A failed case ends only this
  // helper, and the caller's loop goes on to the next line.
  SCOPED_TRACE(text);
  auto line = console::parseLine(text);
  auto* error = std::get_if<console::SyntaxError>(&line);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text, expected);
}

TEST(ConsoleSyntax, MistakesAreNamed) {
  // Each kind of mistake has its own text. Quoting a key, repeating a key and giving a bare word
  // or "=x" all count. So does a typed value that does not read, like int:44x, and an event with a
  // bad or missing argument. For :sleep, the non-number, the value beyond 60000, the negative one
  // and the missing one all share one usage text.
  const std::pair<const char*, const char*> cases[] = {
      {"print message=\"open", "unbalanced quotes"},
      {"print \"message\"=hi", "a key is a plain word: write message=\"...\", quoting the value only"},
      {"print message=a message=b", "the key message is given twice"},
      {"print hello", "expected key=value, not 'hello' (try :help)"},
      {"print =x", "expected key=value, not '=x' (try :help)"},
      {"set_hive port=int:44x", "cannot read the value of 'port' (try :help)"},
      {"set_token token", "expected key=value, not 'token' (try :help)"},
      {":link", "usage: :link URL"},
      {":link not a url", "not a URL: not a url (a universal link is absolute, like https://veltrano.app/open?invite=7)"},
      {":sleep abc", "usage: :sleep MS, a whole number of milliseconds from 0 to 60000"},
      {":sleep 99999999999", "usage: :sleep MS, a whole number of milliseconds from 0 to 60000"},
      {":sleep -5", "usage: :sleep MS, a whole number of milliseconds from 0 to 60000"},
      {":sleep", "usage: :sleep MS, a whole number of milliseconds from 0 to 60000"},
      {":frobnicate", "unknown event :frobnicate (try :help)"},
      {":quit now", ":quit takes no argument"},
  };
  for (const auto& [text, expected] : cases) expectSyntaxError(text, expected);
}

TEST(ConsoleSyntax, EventsAndBlankLines) {
  // An event line starts with ':'. Its argument is the rest after the blank, with the trailing
  // carriage return dropped.
  auto link = console::parseLine(":link https://veltrano.app/open?invite=7\r");
  ASSERT_TRUE(std::holds_alternative<console::EventLine>(link));
  EXPECT_EQ(std::get<console::EventLine>(link).argument, "https://veltrano.app/open?invite=7");
  auto sleep = console::parseLine(":sleep 250");
  ASSERT_TRUE(std::holds_alternative<console::EventLine>(sleep));
  // parseSleep reads ":sleep 250" as 250 milliseconds; it is only called after parseLine has taken
  // the line as an event.
  EXPECT_EQ(console::parseSleep(std::get<console::EventLine>(sleep).argument), 250);
  // A line that is empty, only blanks, a lone carriage return, or starts with '#' is blank rather
  // than a call.
  for (const char* blank : {"", "   ", "\r", "# a comment"}) {
    EXPECT_TRUE(std::holds_alternative<console::BlankLine>(console::parseLine(blank))) << blank;
  }
}

TEST(ConsoleSyntax, MissingRequiredKeysAreNamed) {
  // missingRequiredKeys gives nullopt when nothing required is missing. Otherwise it lists the
  // missing keys, comma-separated, in the method's own key order, as in "port, hive". A key counts
  // as present only when its value is text. So int:443 and null both leave port missing, while an
  // empty quoted string counts. Methods with no required keys and unknown methods both give
  // nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"set_hive ip=10.0.0.1 port=443 hive=eu-1", std::nullopt},
      {"set_hive ip=10.0.0.1", "port, hive"},
      {"set_hive ip=10.0.0.1 port=int:443 hive=eu-1", "port"},  // present but not text
      {"set_hive ip=10.0.0.1 port=null hive=eu-1", "port"},
      {"set_token app=a uid=u token=t device=d", "version"},
      {"set_force_routing", "state"},
      {"set_rules rules=\"\"", std::nullopt},  // an empty string is present
      {"on", std::nullopt},
      {"no_such_method", std::nullopt},
  };
  for (const auto& [text, missing] : cases) {
    SCOPED_TRACE(text);
    auto line = console::parseLine(text);
    ASSERT_TRUE(std::holds_alternative<console::CallLine>(line));
    EXPECT_EQ(console::missingRequiredKeys(std::get<console::CallLine>(line)), missing);
  }
}

TEST(ConsoleSyntax, TokenValuesAreMasked) {
  // maskSecrets replaces the value of a key spelled token, in any letter case, with eight
  // asterisks. It masks up to the next key=value even when quotes were forgotten, so "token=s3
  // cret x app=a" keeps only app=a. With "=" missing, the word after the key is masked. A key
  // alone, another key like tokens, or "token" inside a value is left as typed.
  const std::pair<const char*, const char*> cases[] = {
      {"set_token app=a uid=u token=s3cret device=d version=1",
       "set_token app=a uid=u token=******** device=d version=1"},
      {"set_token token=\"two words\" app=a", "set_token token=******** app=a"},
      {"set_token \"token=quoted whole\" app=a", "set_token \"token=******** app=a"},
      {"set_token app=a token=", "set_token app=a token=********"},
      {"set_token \"token\"=s3cret app=a", "set_token \"token\"=******** app=a"},  // the key alone quoted
      {"set_token \"token\"=\"s3cret x\" app=a", "set_token \"token\"=******** app=a"},
      {"set_token\ttoken=s3cret\tapp=a", "set_token\ttoken=********\tapp=a"},  // after a tab
      {"set_token token= s3cret device=d", "set_token token= ******** device=d"},  // a blank after =
      {"set_token token=s3\\ cret app=a", "set_token token=******** app=a"},        // an escaped blank
      {"set_token token=s3 cret x app=a", "set_token token=******** app=a"},         // quotes forgotten
      {"set_token token s3cret", "set_token token ********"},                         // = forgotten
      {"set_token token =s3cret", "set_token token =********"},
      {"set_token Token=s3cret", "set_token Token=********"},  // any letter case
      {"set_token TOKEN=\"s3 cret", "set_token TOKEN=********"},  // a quote left open
      {"token=s3cret", "token=********"},                        // where a method name goes
      {"set_token app=a token", "set_token app=a token"},  // no value at all
      {"set_token tokens=s3cret", "set_token tokens=s3cret"},  // another key
      {"print message=mytoken=x", "print message=mytoken=x"},  // not a token key
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(console::maskSecrets(text), shown);
    // Wherever the table's expected text hides the secret, the masked line must hold no "s3cret"
    // at all; this restates the rule apart from the exact expected spelling.
    if (std::string(shown).find("s3cret") == std::string::npos) {
      EXPECT_EQ(console::maskSecrets(text).find("s3cret"), std::string::npos);
    }
  }
}

// However a line with a token fails to read, its error shows nothing of the token's value.
TEST(ConsoleSyntax, ErrorsOfALineWithATokenShowNoneOfIt) {
  // Errors for lines carrying a token never echo its value. Where an error quotes the line, the
  // quote is masked as token=********. A vertical tab is not read as a separator, so
  // "set_token\vtoken=..." is one word in the method-name position.
  const std::pair<const char*, const char*> cases[] = {
      {"set_token token= s3cret device=d", "the value of token has a blank in it: quote it, token=\"...\""},
      {"set_token token=s3\\ cret app=a", "the value of token has a blank in it: quote it, token=\"...\""},
      {"set_token\ttoken=s3 cret", "the value of token has a blank in it: quote it, token=\"...\""},
      {"set_token Token=s3 cret", "the value of token has a blank in it: quote it, token=\"...\""},
      {"set_token token=s3cret token=s3cret", "the key token is given twice"},
      {"set_token token=int:s3cret", "cannot read the value of 'token' (try :help)"},
      {"set_token \"token=s3cret\"", "a key is a plain word: write token=\"...\", quoting the value only"},
      {"token=s3cret app=a", "a line starts with a method name, not 'token=********' (try :help)"},
      {"set_token\vtoken=s3cret", "a line starts with a method name, not 'set_token\vtoken=********' (try :help)"},
  };
  for (const auto& [text, expected] : cases) {
    expectSyntaxError(text, expected);
    // Probing for "s3" rather than the whole word also catches a partial leak, such as the part
    // before an escaped blank.
    EXPECT_EQ(console::maskSecrets(text).find("s3"), std::string::npos) << console::maskSecrets(text);
  }
}

// What the console tells a person about a call the host will not take as typed.
TEST(ConsoleSyntax, CallsTheHostDoesNotTakeAsTypedAreHinted) {
  // callHints returns an empty list when the host takes the call as typed. The rules it shows are
  // these. Missing required keys mean "skipped". An unknown key is ignored, with the method's key
  // list shown and a case-only match suggested. A value neither text nor null drops all the call's
  // keys, and is reported as "skipped" instead when that leaves required keys missing. The drop or
  // skip hint comes before the unknown-key hints, and a method the channel lacks gets a single
  // hint.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"set_hive ip=10.0.0.1 port=443 hive=eu-1", {}},
      {"on tlsMode=1", {}},
      {"on tlsMode=null", {}},
      {"on", {}},
      {"get_status", {}},
      {"set_hive ip=10.0.0.1", {"set_hive was skipped by the host: it needs port, hive as text"}},
      {"set_hive ipp=1 ip=1 port=2 hive=3",
       {"set_hive has no key ipp; the host ignores it (its keys: ip, port, hive, dnsProtocol, ipv6Enable)"}},
      {"set_token Token=s3cret app=a uid=u device=d version=1",
       {"set_token was skipped by the host: it needs token as text",
        "set_token has no key Token (did you mean token?); the host ignores it (its keys: app, uid, token, device, "
        "version)"}},
      {"on tlsMode=double:1.5",
       {"the host dropped all of on's keys: tlsMode is not text (a value that is neither text nor null drops all of "
        "a call's keys)"}},
      {"on x=int:1 tlsMode=1",
       {"the host dropped all of on's keys: x is not text (a value that is neither text nor null drops all of a "
        "call's keys)",
        "on has no key x; the host ignores it (its keys: tlsMode)"}},
      {"set_rules rules=int:7",
       {"set_rules was skipped by the host: rules is not text (a value that is neither text nor null drops all of "
        "a call's keys)"}},
      {"set_hive ip=1 port=2 hive=3 ipv6Enable=bool:true",
       {"set_hive was skipped by the host: ipv6Enable is not text (a value that is neither text nor null drops "
        "all of a call's keys)"}},
      {"access x=1 y=2", {"access takes no keys; the host ignores x, y"}},
      {"get_tunnel_versoin", {"the channel has no method get_tunnel_versoin (:help lists them)"}},
  };
  for (const auto& [text, hints] : cases) {
    SCOPED_TRACE(text);
    auto line = console::parseLine(text);
    ASSERT_TRUE(std::holds_alternative<console::CallLine>(line));
    EXPECT_EQ(console::callHints(std::get<console::CallLine>(line)), hints);
  }
}

TEST(ConsoleSyntax, HelpListsEveryMethodWithItsRequiredKeys) {
  // The help text lists each method on its own line, indented two blanks. Required keys carry '*'
  // and come before the optional ones. It also names every console event.
  auto help = console::helpText();
  EXPECT_NE(help.find("  set_hive ip* port* hive* dnsProtocol ipv6Enable\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  set_token app* uid* token* device* version*\n"), std::string::npos) << help;
  for (const auto& event : console::consoleEvents()) EXPECT_NE(help.find(event.name), std::string::npos);
}

}  // namespace
