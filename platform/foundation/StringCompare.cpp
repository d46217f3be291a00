/*
 * Orders two strings so that digit runs compare by value and every other byte by its unsigned
 * value, walking both strings with separate indices because runs that tie by value may differ in
 * length ("007" against "7").
 */
#include "platform/foundation/StringCompare.h"

namespace platform::foundation {
namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Compares two runs of digits by value, without overflow: strip leading zeros, then the
// longer run is larger, then the first differing digit decides.
int compareDigitRuns(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Once stripped, "0100" becomes "100" and is longer than "99", so it is larger; a run of only
  // zeros keeps one "0".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
}  // namespace

ComparisonResult compareNumeric(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t iEnd = i;
      size_t jEnd = j;
      while (iEnd < a.size() && isDigit(a[iEnd])) ++iEnd;
      while (jEnd < b.size() && isDigit(b[jEnd])) ++jEnd;
      // Both runs are scanned to their ends first; on a tie both indices jump past them, so
      // "a007b" equals "a7b".
      int c = compareDigitRuns(a.substr(i, iEnd - i), b.substr(j, jEnd - j));
      if (c != 0) return static_cast<ComparisonResult>(c);
      i = iEnd;
      j = jEnd;
      continue;
    }
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? ComparisonResult::OrderedAscending : ComparisonResult::OrderedDescending;
    ++i;
    ++j;
  }
  // A string with bytes left after the other ran out orders after it: "a1" comes before "a1b".
  if (i < a.size()) return ComparisonResult::OrderedDescending;
  if (j < b.size()) return ComparisonResult::OrderedAscending;
  return ComparisonResult::OrderedSame;
}

}  // namespace platform::foundation
