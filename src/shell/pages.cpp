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

std::string callsScript(const std::vector<std::string>& methodNames) {
  json::Writer names(false);
  names.beginArray();
  for (const std::string& n : methodNames)
    names.string(n);
  names.endArray();

  std::string s = R"JS(// Page calls: one promise-returning function per application method.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.)JS";
  s += kCallHandler;
  s += R"JS(;
  if (!handler) return;
  var app = {};
  )JS";
  s += names.take();
  s += R"JS(.forEach(function (name) {
    app[name] = function () {
      var args = Array.prototype.slice.call(arguments);
      var request;
      try {
        request = JSON.stringify({ method: name, args: args });
      } catch (e) {
        return Promise.reject(e);
      }
      return handler.postMessage(request).then(function (text) {
        var answer = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw new Error(answer.error);
        return answer.result;
      });
    };
  });
  var kelvo = window.kelvo || {};
  kelvo.App = Object.freeze(app);
  window.kelvo = kelvo;
})();
)JS";
  return s;
}

std::string_view eventsScript() {
  static const std::string script = [] {
    std::string s = R"JS(// Application events and window drag regions.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var windowHandler = handlers && handlers.)JS";
    s += kWindowHandler;
    s += R"JS(;
  if (!windowHandler) return;
  var subscribers = Object.create(null);
  var kelvo = window.kelvo || {};

  kelvo.EventsOn = function (name, fn) {
    var list = subscribers[name] || (subscribers[name] = []);
    var entry = { fn: fn };
    list.push(entry);
    return function () {
      var i = list.indexOf(entry);
      if (i >= 0) list.splice(i, 1);
    };
  };

  // Called by the application with a batch of [name, payload text] pairs,
  // in the order it sent them.
  Object.defineProperty(kelvo, '__events', {
    value: function (batch) {
      JSON.parse(batch).forEach(function (item) {
        var list = subscribers[item[0]];
        if (!list || !list.length) return;
        var data = item[1] === '' ? null : JSON.parse(item[1]);
        list.slice().forEach(function (entry) {
          try {
            entry.fn(data);
          } catch (e) {
            setTimeout(function () { throw e; });
          }
        });
      });
    }
  });
  window.kelvo = kelvo;

  // A primary press on a region whose --kelvo-drag is "drag" moves the
  // window. Controls never do, nor does anything marked "no-drag".
  var controls = 'button, a[href], input, select, textarea, dialog, summary, option, ' +
                 '[role="button"], [contenteditable]:not([contenteditable="false"])';
  function dragRegion(event) {
    var el = event.target;
    if (el && el.nodeType !== 1) el = el.parentElement;
    if (!el || el.closest(controls) || el.isContentEditable) return false;
    var style = getComputedStyle(el);
    if (style.getPropertyValue('--kelvo-drag').trim() !== 'drag') return false;
    // A press on a scroll bar scrolls.
    var box = el.getBoundingClientRect();
    if (el.scrollHeight > el.clientHeight && event.clientX - box.left >= el.clientLeft + el.clientWidth)
      return false;
    if (el.scrollWidth > el.clientWidth && event.clientY - box.top >= el.clientTop + el.clientHeight)
      return false;
    return true;
  }
  window.addEventListener('mousedown', function (event) {
    if (event.button === 0 && event.detail < 2 && dragRegion(event)) windowHandler.postMessage('drag');
  }, true);
})();
)JS";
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
    a.stored = eventsScript();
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
