/*
 * Turns a path into a content type by taking the text after the last dot of its last segment,
 * lowering it and looking it up in a fixed table. Whatever the lookup does not settle gets the
 * generic binary type.
 */
#include "base/mime.h"

#include <array>
#include <string>
#include <utility>

namespace kelvo {

namespace {

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Keys must stay lower case and without a dot, because they are compared with an extension that
// has already been lowered.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
}};

}  // namespace

std::string_view mimeType(std::string_view path) {
  // Cutting the directories off first keeps a dot in a folder name out of the search:
  // "v1.2/readme" leaves "readme", which has no extension.
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext;
  for (char c : name.substr(dot + 1))
    ext.push_back(lowerAscii(c));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

}  // namespace kelvo
