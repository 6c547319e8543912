// Content types of the files the pages are made of.
#pragma once

#include <string_view>

namespace kelvo {

// The Content-Type for a file name (by its extension, any letter case);
// "application/octet-stream" for anything unknown.
std::string_view mimeType(std::string_view path);

}  // namespace kelvo
