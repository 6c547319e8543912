// The settings record at the end of a player executable:
//
//   template bytes | JSON (n bytes) | n (u32 LE) | SHA-256 of the JSON | magic
//
// The template is left byte for byte, so the program still runs and one
// template serves every publisher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/model.h"

namespace kelvo::launcherfile {

inline constexpr std::string_view kMagic = "KELVO-BOOTSTRAP1";
inline constexpr std::size_t kTrailerSize = 4 + 32 + kMagic.size();  // 52
inline constexpr std::uint32_t kMaxRecord = 16384;

// The one error for an executable that carries no settings at all; callers
// tell it from damaged settings with err.is(Code::NoSettings).
const Error& errNoSettings();

// The address must pass CheckURL; the key must be base64 of 32 bytes.
Status Validate(std::string_view configUrl, std::string_view publicKey);

struct ReadResult {
  // Filled once the record was decoded, also when `status` is a validation
  // failure; empty otherwise.
  Bootstrap record;
  Status status;
};

ReadResult Read(const std::string& path);

// Creates `path` (which must not exist; missing folders are made) as the
// template read to its end followed by the settings. A failure leaves
// nothing behind: the file and the folders this call made are removed again.
Status Write(const std::string& path, std::istream& templ, std::string_view configUrl,
             std::string_view publicKey);

}  // namespace kelvo::launcherfile
