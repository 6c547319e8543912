#pragma once
// Inside the Linux platform layer only: reading the names of an open folder.

#include <string>
#include <vector>

#include "base/error.h"

namespace kelvo::platform {

// The names in the folder open as fd, without "." and ".."; takes over fd
// (a negative fd is the failed open, reported with errno).
Result<std::vector<std::string>> namesInFolder(int fd, const std::string& shown);

}  // namespace kelvo::platform
