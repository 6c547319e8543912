// The player template that an administrator executable carries: the player
// edition's executable without settings, appended to the administrator
// executable after linking and followed by a footer
//
//   template bytes | length (8 bytes, little-endian) | SHA-256 (32 bytes) |
//   "KELVO-TEMPLATE01"
//
// The footer's magic differs from the settings trailer's, so a player
// executable's settings and a carried template are never mistaken for each
// other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo {

inline constexpr std::string_view kTemplateMagic = "KELVO-TEMPLATE01";
inline constexpr std::size_t kTemplateFooterSize = 8 + 32 + kTemplateMagic.size();  // 56
// A template larger than this is not believed.
inline constexpr std::uint64_t kMaxTemplateSize = std::uint64_t(1) << 30;

// The footer for a template of these bytes' length and digest.
std::string templateFooter(std::uint64_t length, std::string_view rawSha256);

// The template carried at the end of `carrier`; nothing when it carries
// none. A footer that is present but whose bytes do not match is an error.
Result<std::optional<std::string>> readCarriedTemplate(const std::string& carrier);

}  // namespace kelvo
