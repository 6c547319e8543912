// Standard base64 (RFC 4648 alphabet, with padding). The decoder is strict:
// it is the gate for keys, signatures and signed payloads, so it refuses
// everything but the one canonical form (line breaks aside).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo {

std::string base64Encode(std::string_view bytes);

// Appends the encoding of `bytes` to `out`.
void base64Append(std::string& out, std::string_view bytes);

// Decodes padded standard base64. "\r" and "\n" are skipped wherever they
// occur; everything else must be the alphabet, with "=" only as the last one
// or two characters of a whole number of four-character groups and the
// unused bits of the last group zero.
Result<std::string> base64Decode(std::string_view text);

// Decodes into `out`, which may be the start of the buffer holding `text`
// (out <= text.data()); returns the decoded length.
Result<std::size_t> base64DecodeInPlace(char* out, std::string_view text);

}  // namespace kelvo
