// String comparison with the numeric-search option (NSNumericSearch, option value 64), over
// the whole strings and with no locale: runs of ASCII digits compare by numeric value ("9" <
// "10", "007" == "7"), other characters compare by their byte value, case matters. When one
// string runs out first it orders before the other.
#pragma once

#include <string_view>

namespace platform::foundation {

enum class ComparisonResult { OrderedAscending = -1, OrderedSame = 0, OrderedDescending = 1 };

[[nodiscard]] ComparisonResult compareNumeric(std::string_view a, std::string_view b);

}  // namespace platform::foundation
