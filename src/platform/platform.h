// Operating system services that differ between platforms. Everything here
// is implemented once per platform under src/platform/<os>/.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::platform {

// Protects secrets stored on disk (signing keys, hosting passwords) so that
// only the same user on the same machine can open them. Raw bytes in and
// out; callers encode the blob for storage. An empty input gives an empty
// output without touching any key material.
Result<std::string> protectData(std::string_view plain);

// Opens a blob made by protectData. Any damage, truncation or a blob made
// for another user or machine fails; no partial plaintext is returned.
Result<std::string> unprotectData(std::string_view blob);

// Prepares a freshly allocated buffer of many megabytes for being filled:
// backs it with large pages where the system allows and maps it in one go,
// instead of taking one page fault per 4 KiB. A hint only; never fails.
void prepareLargeBuffer(void* data, std::size_t size);

// Flushes every written file and folder change of the file system that holds
// `path` to stable storage (best effort).
void flushFileSystem(const std::string& path);

}  // namespace kelvo::platform
