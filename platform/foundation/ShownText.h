// How text from outside (links, arguments, paths, environment values, a bus peer's or the
// helper's words, another program's output) is shown: on a terminal, in a log, in a window. Every
// output of such text goes through shownText() first, so that no text can move a terminal's
// cursor, clear its screen, set its title, end a line and forge the next, or hand a toolkit
// bytes that are not UTF-8.
//
// Valid UTF-8 passes as it is, except:
//   - a C0 control (U+0000 to U+001F, line breaks and tabs too) and DEL (U+007F): "\xNN";
//   - a C1 control (U+0080 to U+009F, written in UTF-8 as two bytes): "\u00NN";
//   - each byte that is not part of valid UTF-8 (a stray continuation byte, a sequence cut short,
//     an overlong form, a surrogate, a code point beyond U+10FFFF): "\xNN".
// NN is two lower-case hexadecimal digits. So U+009B reads "\u009b" and a lone byte 0x9b reads
// "\x9b": what came is visible, in plain ASCII. A backslash is left as it is, so that showing a
// shown text again changes nothing (a text may pass more than one layer on its way out); the
// price is that a "\x1b" typed as four characters reads like an escaped ESC.
#pragma once

#include <string>
#include <string_view>

namespace platform::foundation {

// `text` as one line that is safe to show.
[[nodiscard]] std::string shownText(std::string_view text);

// A text of several lines whose line breaks are its own (an answer with its hints, a help
// text): each line as shownText() shows it, the "\n" between them kept.
[[nodiscard]] std::string shownLines(std::string_view text);

}  // namespace platform::foundation
