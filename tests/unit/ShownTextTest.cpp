// The one way text from outside is shown: what passes, what is escaped and how.
#include <glib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/foundation/ShownText.h"

namespace {
using platform::foundation::shownLines;
using platform::foundation::shownText;
using namespace std::string_literals;

// One case: the input text, the exact form it must be shown as, and a name used as the test name.
struct ShownCase {
  const char* name;
  std::string text;
  std::string shown;
};
// Makes gtest print only the case name, never the raw bytes.
void PrintTo(const ShownCase& c, std::ostream* out) { *out << c.name; }

const ShownCase kCases[] = {
    {"ascii", "https://veltrano.app/open?invite=7", "https://veltrano.app/open?invite=7"},
    {"text_beyond_ascii", "Grüße, 世界 🌍", "Grüße, 世界 🌍"},
    {"backslash_stays", "C:\\path\\x1b", "C:\\path\\x1b"},
    {"screen_cleared_and_title_set", "x=\x1b[2J\x1b]0;title\a", "x=\\x1b[2J\\x1b]0;title\\x07"},
    {"line_breaks_and_tab", "1\nveltrano> fake\r\tline", "1\\x0aveltrano> fake\\x0d\\x09line"},
    {"nul", "a\0b"s, "a\\x00b"},
    {"del", "a\x7f", "a\\x7f"},
    {"c1_controls", "\xc2\x80\xc2\x85\xc2\x9b" "2J\xc2\x9d", "\\u0080\\u0085\\u009b2J\\u009d"},
    {"no_break_space_after_c1", "\xc2\x9f\xc2\xa0", "\\u009f\xc2\xa0"},
    {"raw_c1_bytes", "\x9b" "2J\x9d", "\\x9b2J\\x9d"},
    {"not_utf8", "\xff\xfe", "\\xff\\xfe"},
    {"cut_short_at_the_end", "a\xe4\xb8", "a\\xe4\\xb8"},
    {"cut_short_before_ascii", "\xf0\x9f\x8c" "a", "\\xf0\\x9f\\x8ca"},
    {"overlong", "\xc0\xaf\xc1\xbf\xe0\x80\xaf\xf0\x80\x80\xaf", "\\xc0\\xaf\\xc1\\xbf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
    {"overlong_c1", "\xe0\x82\x9b", "\\xe0\\x82\\x9b"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"beyond_unicode", "\xf4\x90\x80\x80\xf5\x80\x80\x80", "\\xf4\\x90\\x80\\x80\\xf5\\x80\\x80\\x80"},
    {"edges_that_are_text", "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\xe0\xa0\x80\xf0\x90\x80\x80",
     "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\xe0\xa0\x80\xf0\x90\x80\x80"},
    {"stray_continuation", "a\x80\xbf" "b", "a\\x80\\xbfb"},
};

class ShownTextTest : public testing::TestWithParam<ShownCase> {};

TEST_P(ShownTextTest, EscapesWhatATerminalOrAToolkitWouldTakeForMoreThanText) {
  const auto& c = GetParam();
  EXPECT_EQ(shownText(c.text), c.shown);
  // The shown form holds only printable text and backslashes, so escaping it again changes
  // nothing.
  EXPECT_EQ(shownText(c.shown), c.shown) << "shown again, it stays as it is";
}

INSTANTIATE_TEST_SUITE_P(Texts, ShownTextTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ShownCase>& info) { return std::string(info.param.name); });

// Whatever bytes come, what is shown is UTF-8 without a control character, and shows the same
// when shown again.
TEST(ShownText, AnyBytesComeOutAsTextWithoutControls) {
  // A fixed seed gives the same bytes on every run.
  std::mt19937 random(19);  // NOLINT(cert-msc51-cpp): the same bytes on every run, so that a failure repeats
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    // The text lengths cycle from 0 to 39 bytes.
    std::string text(static_cast<size_t>(round % 40), '\0');
    for (char& c : text) c = static_cast<char>(byte(random));
    const std::string shown = shownText(text);
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_TRUE(g_utf8_validate(shown.data(), static_cast<gssize>(shown.size()), nullptr)) << shown;
    for (const gchar* at = shown.c_str(); *at != '\0'; at = g_utf8_next_char(at)) {
      const gunichar character = g_utf8_get_char(at);
      // Rejects C0 controls below 0x20, and the range from DEL 0x7f through the C1 controls up to
      // 0x9f.
      ASSERT_FALSE(character < 0x20 || (character >= 0x7f && character <= 0x9f)) << shown;
    }
    ASSERT_EQ(shownText(shown), shown);
  }
}

// shownLines keeps \n as a line break but escapes \r and other controls. An empty input stays
// empty.
TEST(ShownText, LinesKeepTheirOwnBreaksOnly) {
  EXPECT_EQ(shownLines("[get_status] \"a\x1b[2J\"\n  why: b\rc\n"), "[get_status] \"a\\x1b[2J\"\n  why: b\\x0dc\n");
  EXPECT_EQ(shownLines("one"), "one");
  EXPECT_EQ(shownLines(""), "");
}

}  // namespace
