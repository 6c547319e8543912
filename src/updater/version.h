// Version texts, their comparison, a plain file copy, and the version
// written inside a launcher executable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo {

// A version text is exactly three "."-separated decimal integers, each in the
// signed 64-bit range, with an optional leading sign and a value that is not
// negative ("01.2.3" and "+1.2.3" are valid; "1.2", "1.2.3.4", "1.-2.3" are not).
struct VersionParts {
  bool valid = false;
  std::int64_t major = 0, minor = 0, patch = 0;
};
VersionParts versionParts(std::string_view text);

// True only when both texts are valid and a is greater than b (major, then
// minor, then patch).
bool newer(std::string_view a, std::string_view b);

// Copies source to target, creating the target's folders: the copy is
// written to a temporary file beside the target and renamed over it, so a
// failure leaves the target as it was, and a link at the target is replaced,
// not written through. A replaced file keeps its permission bits. Refuses
// when both paths name the same file: in another letter case or spelling,
// or through a link or a second name of the source.
Status copyFile(const std::string& source, const std::string& target);

// The largest version resource accepted, in bytes.
inline constexpr std::uint32_t kMaxVersionResource = 1048576;

// Reads "major.minor.patch" from the file version of an executable: the
// VS_FIXEDFILEINFO of a PE file's version resource, or of an ELF file's
// ".kelvo_version" section (written by scripts/windows-resources). The fourth number is
// not used.
Result<std::string> executableVersion(const std::string& path);

}  // namespace kelvo
