// Small text helpers shared by the path and name comparisons.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// Appends the lower case of a UTF-8 text for comparisons that ignore letter
// case: the simple (one to one) lower-case mapping of every script, so that
// matching and duplicate detection agree with case-insensitive file systems
// beyond ASCII. Bytes that are not UTF-8 are kept as they are.
void appendLower(std::string& out, std::string_view s);
std::string lowerText(std::string_view s);

// Case-insensitive equality by lowerText; every comparison or hash of names
// that ignores case goes through lowerText or this.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace kelvo
