// The engine's default method codec: round trips, and malformed input rejected cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/uiengine/Codec.h"
#include "ui/console/ConsoleSyntax.h"

namespace {
namespace ui = platform::uiengine;
using Codec = ui::StandardMethodCodec;

// Wraps the string "leaf" in `depth` one-element lists, one wrap per pass, so nested(60) is a leaf
// under 60 list levels, which stays below the 64-level limit tested further down.
ui::Value nested(int depth) {
  ui::Value value("leaf");
  for (int i = 0; i < depth; ++i) value = ui::Value(ui::List{value});
  return value;
}

// Each sample sits at a boundary: the int32 extremes, an empty string, multi-byte UTF-8, strings
// of 300 and 70000 bytes that need the 16-bit and 32-bit size forms, and a list whose string and
// bool move where each double starts.
std::vector<std::pair<const char*, ui::Value>> samples() {
  return {
      {"null", ui::Value()},
      {"true", ui::Value(true)},
      {"false", ui::Value(false)},
      {"int32 min", ui::Value(std::numeric_limits<int32_t>::min())},
      {"int32 max", ui::Value(std::numeric_limits<int32_t>::max())},
      {"int64", ui::Value(int64_t{-1234567890123456789})},
      {"double", ui::Value(-0.125)},
      {"empty string", ui::Value("")},
      {"utf-8 string", ui::Value("Zürich — 東京")},
      {"string of 300 bytes", ui::Value(std::string(300, 'x'))},
      {"string of 70000 bytes", ui::Value(std::string(70000, 'y'))},
      {"bytes", ui::Value(ui::Bytes{0, 1, 254, 255})},
      {"doubles after odd offsets", ui::Value(ui::List{ui::Value("abc"), ui::Value(1.5), ui::Value(true), ui::Value(2.25)})},
      {"map with mixed keys",
       ui::Value(ui::Map{{ui::Value("ip"), ui::Value("10.0.0.1")}, {ui::Value(int32_t{7}), ui::Value()},
                         {ui::Value(ui::List{}), ui::Value(ui::Map{})}})},
      {"deep nesting", nested(60)},
  };
}

// Encodes and then decodes each sample, and expects a value equal to the original. An ASSERT
// inside the loop ends the whole test at the first sample that fails, and it prints the decoder's
// reason.
TEST(Codec, EveryKindRoundTrips) {
  for (const auto& [name, value] : samples()) {
    SCOPED_TRACE(name);
    auto decoded = Codec::decodeValue(Codec::encodeValue(value));
    ASSERT_TRUE(std::holds_alternative<ui::Value>(decoded)) << std::get<ui::DecodeError>(decoded).reason;
    EXPECT_EQ(std::get<ui::Value>(decoded), value);
  }
}

// A method call must come back with the same name and arguments, and each kind of answer must come
// back equal to itself.
TEST(Codec, CallsAndAnswersRoundTrip) {
  ui::MethodCall call{"set_hive", ui::Value(ui::Map{{ui::Value("ip"), ui::Value("10.0.0.1")}})};
  auto decoded = Codec::decodeMethodCall(Codec::encodeMethodCall(call));
  ASSERT_TRUE(std::holds_alternative<ui::MethodCall>(decoded));
  EXPECT_EQ(std::get<ui::MethodCall>(decoded).method, "set_hive");
  EXPECT_EQ(std::get<ui::MethodCall>(decoded).arguments, call.arguments);

  // Covers success with and without a value, an error with a message but no details, an error with
  // an empty code and only details, and not-implemented.
  const std::vector<ui::MethodAnswer> answers{
      ui::SuccessAnswer{},
      ui::SuccessAnswer{ui::Value("veltrano-core 2.7.1")},
      ui::ErrorAnswer{"xpc_connection_error", "Helper connection error. Unknown error", std::nullopt},
      ui::ErrorAnswer{"", std::nullopt, ui::Value(ui::List{ui::Value(int32_t{1})})},
      ui::NotImplementedAnswer{},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(ui::describe(answer));
    auto back = Codec::decodeAnswer(Codec::encodeAnswer(answer));
    ASSERT_TRUE(std::holds_alternative<ui::MethodAnswer>(back));
    EXPECT_EQ(std::get<ui::MethodAnswer>(back), answer);
  }
}

// A size takes one byte below 254, 254 and 16 bits up to 65535, 255 and 32 bits beyond. Each
// side of each step, for every kind that has a size: the wire form the engine reads, and back.
// The elements are nulls, one byte each, so a list or map fills the message to its last byte.
TEST(Codec, SizesOnEitherSideOfEachStepKeepTheirWireForm) {
  // The expected bytes right after the type byte. For example, 255 is the marker 254 followed by
  // 255, 0 (16 bits, low byte first), and 65536 is 255 followed by 0, 0, 1, 0.
  struct Step {
    size_t size;
    ui::Bytes prefix;
  };
  const std::vector<Step> steps{
      {0, {0}},
      {253, {253}},
      {254, {254, 254, 0}},
      {255, {254, 255, 0}},
      {65535, {254, 0xff, 0xff}},
      {65536, {255, 0, 0, 1, 0}},
  };
  // The type byte each kind must start with, and a way to build a value of that kind with `size`
  // elements.
  struct Kind {
    const char* name;
    uint8_t type;
    ui::Value (*make)(size_t size);
  };
  const std::vector<Kind> kinds{
      {"string", 7, [](size_t n) { return ui::Value(std::string(n, 's')); }},
      {"bytes", 8, [](size_t n) { return ui::Value(ui::Bytes(n, 0xb5)); }},
      {"list", 12, [](size_t n) { return ui::Value(ui::List(n)); }},
      {"map", 13, [](size_t n) { return ui::Value(ui::Map(n)); }},
  };
  for (const auto& kind : kinds) {
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(kind.name) + " of " + std::to_string(step.size));
      const ui::Value value = kind.make(step.size);
      const ui::Bytes encoded = Codec::encodeValue(value);
      // The encoding must be longer than type byte plus prefix minus one, so the slice on the next
      // lines stays in range. A zero-size string still takes 2 bytes.
      ASSERT_GT(encoded.size(), step.prefix.size());
      EXPECT_EQ(encoded[0], kind.type);
      EXPECT_EQ(ui::Bytes(encoded.begin() + 1, encoded.begin() + 1 + static_cast<std::ptrdiff_t>(step.prefix.size())),
                step.prefix);
      auto decoded = Codec::decodeValue(encoded);
      ASSERT_TRUE(std::holds_alternative<ui::Value>(decoded)) << std::get<ui::DecodeError>(decoded).reason;
      EXPECT_EQ(std::get<ui::Value>(decoded), value);
    }
  }
}

// Values nested 64 levels deep decode wherever a value goes; one level more is refused, in a
// list or a map (as a key or a value), in a method call's arguments and in an answer.
TEST(Codec, NestingUpToTheLimitDecodesAndOneLevelMoreIsRefused) {
  using Wrap = ui::Value (*)(ui::Value inner);
  // One way to add a nesting level: as a list element, as a map value, or as a map key.
  struct Nesting {
    const char* name;
    Wrap wrap;
  };
  const std::vector<Nesting> nestings{
      {"lists", [](ui::Value inner) { return ui::Value(ui::List{std::move(inner)}); }},
      {"map values", [](ui::Value inner) { return ui::Value(ui::Map{{ui::Value("k"), std::move(inner)}}); }},
      {"map keys", [](ui::Value inner) { return ui::Value(ui::Map{{std::move(inner), ui::Value()}}); }},
  };
  // Whether `value` decodes in each place a value can be; the reason when it does not.
  auto decodeEverywhere = [](const ui::Value& value) {
    std::vector<std::string> outcomes;
    // Takes any of the decoders' result variants and records either the error's reason or
    // "decoded", so all four places can be compared as one vector.
    auto outcome = [&outcomes](const auto& decoded) {
      outcomes.push_back(std::holds_alternative<ui::DecodeError>(decoded) ? std::get<ui::DecodeError>(decoded).reason
                                                                          : "decoded");
    };
    // The four places are a bare value, a call's arguments, a success answer's value and an error
    // answer's details. The envelope around the value does not count as a level.
    outcome(Codec::decodeValue(Codec::encodeValue(value)));
    outcome(Codec::decodeMethodCall(Codec::encodeMethodCall({"set_rules", value})));
    outcome(Codec::decodeAnswer(Codec::encodeAnswer(ui::SuccessAnswer{value})));
    outcome(Codec::decodeAnswer(Codec::encodeAnswer(ui::ErrorAnswer{"code", std::nullopt, value})));
    return outcomes;
  };
  // The same 64-level limit must hold in all four places, so one expected vector covers each
  // outcome.
  const std::vector<std::string> decoded(4, "decoded");
  const std::vector<std::string> refused(4, "nesting deeper than 64 levels");
  for (const auto& nesting : nestings) {
    SCOPED_TRACE(nesting.name);
    ui::Value value("leaf");
    // The value grows by one wrap per pass. Only levels 63, 64 and 65 are checked: the last two
    // that must decode and the first that must be refused.
    for (int level = 1; level <= 65; ++level) {
      value = nesting.wrap(std::move(value));
      if (level < 63) continue;
      SCOPED_TRACE(std::to_string(level) + " levels");
      EXPECT_EQ(decodeEverywhere(value), level <= 64 ? decoded : refused);
    }
  }
}

// Every strict prefix must fail, from the empty one up to one byte short. The 300-byte token has a
// multi-byte size, so some cuts fall inside that size.
TEST(Codec, EveryTruncationIsRejected) {
  ui::Bytes whole = Codec::encodeMethodCall(
      {"set_token", ui::Value(ui::Map{{ui::Value("token"), ui::Value(std::string(300, 't'))},
                                      {ui::Value("n"), ui::Value(ui::List{ui::Value(1.5), ui::Value(int64_t{9})})}})});
  for (size_t length = 0; length < whole.size(); ++length) {
    ui::Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_TRUE(std::holds_alternative<ui::DecodeError>(Codec::decodeMethodCall(prefix))) << "length " << length;
  }
}

TEST(Codec, MalformedInputIsAClearError) {
  struct Case {
    const char* name;
    ui::Bytes bytes;
    const char* reason;
  };
  // 100 one-element lists (type 12, count 1) around a null, far past the 64-level limit.
  ui::Bytes tooDeep;
  for (int i = 0; i < 100; ++i) tooDeep.insert(tooDeep.end(), {12, 1});
  tooDeep.push_back(0);
  // A count beyond the message is reported as truncation, not as a failed allocation. The list
  // asks for 0xffffffff entries and the map asks for 65535, each with almost no bytes left.
  const std::vector<Case> cases{
      {"empty", {}, "truncated message"},
      {"unknown type", {5}, "unknown type 5"},
      {"string longer than the message", {7, 10, 'a', 'b'}, "truncated message"},
      {"list count beyond the message", {12, 255, 0xff, 0xff, 0xff, 0xff, 0}, "truncated message"},
      {"map count beyond the message", {13, 254, 0xff, 0xff, 0, 0}, "truncated message"},
      {"trailing bytes", {0, 0}, "trailing bytes after the value"},
      {"nesting too deep", tooDeep, "nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Codec::decodeValue(c.bytes);
    ASSERT_TRUE(std::holds_alternative<ui::DecodeError>(decoded));
    EXPECT_EQ(std::get<ui::DecodeError>(decoded).reason, c.reason);
  }
  auto numberAsName = Codec::decodeMethodCall(ui::Bytes{3, 1, 0, 0, 0, 0});
  ASSERT_TRUE(std::holds_alternative<ui::DecodeError>(numberAsName));
  EXPECT_EQ(std::get<ui::DecodeError>(numberAsName).reason, "the method name is not a string");
  // Two answer encodings are only required to fail here. No reason is checked for them.
  EXPECT_TRUE(std::holds_alternative<ui::DecodeError>(Codec::decodeAnswer(ui::Bytes{2, 0})));
  EXPECT_TRUE(std::holds_alternative<ui::DecodeError>(Codec::decodeAnswer(ui::Bytes{1, 3, 0, 0, 0, 0, 0, 0})));
}

// A method call's name is read as a string of its own; every way the call can be wrong still
// says what and where, and a good call keeps its name and arguments whole.
TEST(Codec, MethodCallsFailWithTheirReasonAndPlace) {
  // `offset` is where the decoder says the fault is. For {7, 10, 'a'}, the name's bytes would
  // start at 2. For {7, 254, 1}, the 16-bit size that should start at 2 is one byte short.
  struct Case {
    const char* name;
    ui::Bytes bytes;
    const char* reason;  // nothing: decodes
    size_t offset;
  };
  const std::vector<Case> cases{
      {"empty", {}, "truncated message", 0},
      {"a number as the name", {3, 1, 0, 0, 0, 0}, "the method name is not a string", 0},
      {"a list as the name", {12, 0, 0}, "the method name is not a string", 0},
      {"an unknown type as the name", {5}, "unknown type 5", 0},
      {"a name longer than the message", {7, 10, 'a'}, "truncated message", 2},
      {"a name size cut short", {7, 254, 1}, "truncated message", 2},
      {"no arguments", {7, 1, 'a'}, "truncated message", 3},
      {"unknown arguments", {7, 1, 'a', 5}, "unknown type 5", 3},
      {"trailing bytes", {7, 1, 'a', 0, 0}, "trailing bytes after the method call", 4},
      {"well formed", {7, 2, 'o', 'n', 13, 1, 7, 1, 'k', 0}, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Codec::decodeMethodCall(c.bytes);
    // A null reason marks the one case that must decode: the name "on" and a one-entry map from
    // "k" to null. `continue` skips the error checks.
    if (c.reason == nullptr) {
      ASSERT_TRUE(std::holds_alternative<ui::MethodCall>(decoded));
      const auto& call = std::get<ui::MethodCall>(decoded);
      EXPECT_EQ(call.method, "on");
      EXPECT_EQ(call.arguments, ui::Value(ui::Map{{ui::Value("k"), ui::Value()}}));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ui::DecodeError>(decoded));
    EXPECT_EQ(std::get<ui::DecodeError>(decoded).reason, c.reason);
    EXPECT_EQ(std::get<ui::DecodeError>(decoded).offset, c.offset);
  }
}

TEST(ConsoleSyntax, WordsAndValues) {
  // Double spaces do not make an empty word, while quotes keep "eu 1" and the escaped quotes in
  // one word. That gives 7 words in all.
  auto words = console::splitWords(R"(set_hive ip=10.0.0.1  hive="eu 1" port=int:443 x="say \"hi\"" n=null q="null")");
  ASSERT_TRUE(words);
  ASSERT_EQ(words->size(), 7u);
  struct Case {
    size_t word;
    ui::Value value;
  };
  for (const auto& c : std::vector<Case>{{1, ui::Value("10.0.0.1")},
                                         {2, ui::Value("eu 1")},
                                         {3, ui::Value(int32_t{443})},
                                         {4, ui::Value("say \"hi\"")},
                                         {5, ui::Value()}}) {
    const std::string& word = (*words)[c.word];
    // The value is everything after the first '=', so a quoted word still has its quotes when it
    // reaches parseValue.
    auto value = console::parseValue(word.substr(word.find('=') + 1));
    ASSERT_TRUE(value) << word;
    EXPECT_EQ(*value, c.value) << word;
  }
  // The seventh word is checked on its own. substr(2) drops "q=", and a quoted null must stay the
  // string "null" rather than become a null value.
  auto quotedNull = console::splitWords(R"(q="null")");
  EXPECT_EQ(*console::parseValue((*quotedNull)[0].substr(2)), ui::Value("null")) << "quoted null is a string";
  EXPECT_EQ(*console::parseValue("bool:false"), ui::Value(false));
  EXPECT_EQ(*console::parseValue("double:1.5"), ui::Value(1.5));
  // A number too large for int32 comes back as an int64.
  EXPECT_EQ(*console::parseValue("int:9000000000"), ui::Value(int64_t{9000000000}));
  for (const char* bad : {"int:", "int:12x", "bool:maybe", "double:x"}) EXPECT_FALSE(console::parseValue(bad)) << bad;
  // An unclosed quote makes the whole line fail to split.
  EXPECT_FALSE(console::splitWords("print message=\"open"));
}

}  // namespace
