// Small text helpers shared by the path and name comparisons.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// Lower case of a UTF-8 text for comparisons that ignore letter case: ASCII,
// Latin-1 letters and the Cyrillic alphabet are folded; everything else,
// including invalid bytes, is kept as it is.
std::string lowerText(std::string_view s);

// Case-insensitive equality by lowerText.
inline bool equalFold(std::string_view a, std::string_view b) {
  return lowerText(a) == lowerText(b);
}

// The current local time formatted with strftime's `format` (short results
// only, such as dates and stamps).
std::string localTimeText(const char* format);

}  // namespace kelvo
