/*
 * Turns a request address into its answer without touching the disk. answerPage reduces the
 * address to a relative path with pagePath, tries the two bridge scripts by their fixed names
 * before it searches the given table, and falls back to a plain 404. The calls script is built
 * again for each request from the method names, while the drag script is built once and shared.
 * Stored bytes are only viewed, so their source must outlive the answer; generated bytes belong to
 * the answer itself.
 */
#include "shell/pages.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json.h"
#include "base/mime.h"

namespace kelvo::shell {

// Connections stay on the own origin: a "ws:" source would also admit every
// http and https address, and the pages open no sockets.
const std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "img-src 'self' data: https:; "
    "style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; "
    "font-src 'self' data:";

// Binary search, so the table must be sorted by path in plain byte order. lower_bound stops at the
// first path not less than the wanted one, which may be a different file; hence the equality
// check.
const EmbeddedFile* findFile(std::span<const EmbeddedFile> table, std::string_view path) {
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

namespace {

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Value of one hex digit in either case, 'F' giving 15, or -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string pagePath(std::string_view address) {
  constexpr std::string_view kPrefix = "kelvo://app/";
  if (address.size() < kPrefix.size()) return {};
  for (std::size_t i = 0; i < kPrefix.size(); ++i)
    if (lowerAscii(address[i]) != kPrefix[i]) return {};
  std::string_view rest = address.substr(kPrefix.size());
  rest = rest.substr(0, rest.find_first_of("?#"));

  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%') {
      // Both digits must lie inside the rest, so a cut-off "%4" refuses the whole address. "%2F"
      // gives 2 * 16 + 15 = 47, a slash that then separates parts like a literal one.
      int hi = i + 2 < rest.size() ? hexValue(rest[i + 1]) : -1;
      int lo = i + 2 < rest.size() ? hexValue(rest[i + 2]) : -1;
      if (hi < 0 || lo < 0) return {};
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0' || c == '\\') return {};
    path.push_back(c);
  }
  if (path.empty() || path.back() == '/') path += "index.html";
  // Every part must be a plain name: no "", "." or "..".
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return {};
    start = end + 1;
  }
  return path;
}

std::string_view bridgeSource(std::string_view name) {
  const EmbeddedFile* f = findFile(bridgeSources(), name);
  return f ? f->data : std::string_view();
}

// The heading lands in a line comment and must stay on one line. The adapter is pasted in as code
// after `methods`, so it can use that variable and whatever core.js declares.
std::string bridgeScript(std::string_view heading, const std::vector<std::string>& methodNames,
                         std::string_view adapter) {
  json::Writer names(false);
  names.beginArray();
  for (const std::string& n : methodNames)
    names.string(n);
  names.endArray();

  std::string s;
  s += "// ";
  s += heading;
  s += "\n(function () {\n'use strict';\n";
  s += bridgeSource("core.js");
  s += "var methods = ";
  s += names.take();
  s += ";\n";
  s += adapter;
  s += "})();\n";
  return s;
}

namespace {

std::string jsString(std::string_view text) {
  return json::compact(std::string(text));
}

}  // namespace

std::string callsScript(const std::vector<std::string>& methodNames) {
  std::string adapter = "var callHandler = " + jsString(kCallHandler) + ";\n";
  adapter += bridgeSource("window-calls.js");
  return bridgeScript(
      "Page calls and events: one promise-returning function per application method.", methodNames,
      adapter);
}

// Built on the first call and kept in a static, so the returned view stays valid for later
// answers.
std::string_view dragScript() {
  static const std::string script = [] {
    std::string s = "// Window drag regions.\n(function () {\n'use strict';\n";
    s += "var windowHandlerName = " + jsString(kWindowHandler) + ";\n";
    s += "var dragProperty = " + jsString(kDragProperty) + ";\n";
    s += bridgeSource("drag-regions.js");
    s += "})();\n";
    return s;
  }();
  return script;
}

PageAnswer answerPage(std::span<const EmbeddedFile> table,
                      const std::vector<std::string>& methodNames, std::string_view address) {
  PageAnswer a;
  std::string path = pagePath(address);
  if (path == "kelvo-bridge/calls.js") {
    a.contentType = mimeType(path);
    a.generated = callsScript(methodNames);
    a.isGenerated = true;
    return a;
  }
  if (path == "kelvo-bridge/events.js") {
    a.contentType = mimeType(path);
    a.stored = dragScript();
    return a;
  }
  const EmbeddedFile* f = path.empty() ? nullptr : findFile(table, path);
  if (!f) {
    a.status = 404;
    a.contentType = "text/plain; charset=utf-8";
    a.stored = "Not found";
    return a;
  }
  a.contentType = mimeType(path);
  a.stored = f->data;
  return a;
}

}  // namespace kelvo::shell
