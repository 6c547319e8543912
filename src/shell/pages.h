// The page tree compiled into the program and the few files the shell adds
// to it (the bridge scripts). Everything the window shows comes from here;
// nothing is read from disk while the program runs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::shell {

struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated, e.g. "assets/logo.png"
  std::string_view data;
};

// The frontend tree as it was when the program was built, sorted by path.
// Generated at build time.
std::span<const EmbeddedFile> embeddedPages();

// A file of a sorted table, or nullptr.
const EmbeddedFile* findFile(std::span<const EmbeddedFile> table, std::string_view path);

// The content security policy every answer carries.
extern const std::string_view kContentSecurityPolicy;

// The scheme and host the pages are served from: "kelvo://app/".
inline constexpr std::string_view kScheme = "kelvo";
inline constexpr std::string_view kStartAddress = "kelvo://app/index.html";

// Names of the script message handlers the bridge scripts post to.
inline constexpr std::string_view kCallHandler = "kelvoCall";
inline constexpr std::string_view kWindowHandler = "kelvoWindow";

// The sources of the bridge scripts (src/shell/bridge), compiled in at
// build time, sorted by name; and one of them by name (empty when missing).
std::span<const EmbeddedFile> bridgeSources();
std::string_view bridgeSource(std::string_view name);

// The style property that marks the window's drag regions: "drag" moves the
// window, "no-drag" does not. The page's style sheet sets it.
inline constexpr std::string_view kDragProperty = "--kelvo-app-region";

// A bridge script: the bridge core (core.js) and one transport adapter in a
// closure of their own. The adapter sees `kelvoBridge(methods, send)` and
// `methods`, the bound method names. The window and the test harness both
// build their call scripts this way.
std::string bridgeScript(std::string_view heading, const std::vector<std::string>& methodNames,
                         std::string_view adapter);

// The window's bridge scripts served at "kelvo-bridge/calls.js" (the core
// over the window's call handler) and "kelvo-bridge/events.js" (the drag
// regions).
std::string callsScript(const std::vector<std::string>& methodNames);
std::string_view dragScript();

// The relative path a request address names inside the page tree: the path
// of "kelvo://app/...", percent-decoded, without query or fragment, with ""
// meaning "index.html". Empty when the address is not ours or names
// something outside the tree ("..", a NUL, a backslash).
std::string pagePath(std::string_view address);

// One answer of the page server.
struct PageAnswer {
  int status = 200;
  std::string_view contentType;
  std::string_view stored;  // bytes of the page tree (static)
  std::string generated;    // bytes made for this answer
  bool isGenerated = false;
  std::string_view bytes() const { return isGenerated ? std::string_view(generated) : stored; }
};

// Looks a request address up: the bridge scripts, then the page tree.
PageAnswer answerPage(std::span<const EmbeddedFile> table,
                      const std::vector<std::string>& methodNames, std::string_view address);

}  // namespace kelvo::shell
