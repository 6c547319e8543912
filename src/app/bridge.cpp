/*
 * Carries a call that arrives as text to its handler: callBoundRequest picks the method name and
 * the raw argument array out of a request body, and callBound splits that array and runs the row
 * found in the application's own table.
 */
#include "app/bridge.h"

#include "app/methods.h"
#include "app/texts.h"
#include "base/json.h"

namespace kelvo {

const std::vector<std::string>& boundMethodNames() {
  // Both editions bind the same names in the same order.
  static const std::vector<std::string> names = assembleMethods(kPlayerKind).names();
  return names;
}

Result<std::string> callBound(App& app, std::string_view method, std::string_view args) {
  const MethodHandler* handler = app.methods().find(method);
  if (!handler) return fail("Неизвестный метод: %s", method);
  // The parts are views into the caller's text, so `args` must stay alive until the handler
  // returns; an empty `args` gives no parts.
  std::vector<std::string_view> parts;
  if (!args.empty()) {
    auto split = json::splitArray(args);
    if (!split) return fail(texts::kBadCallArguments, split.error().message());
    parts = std::move(*split);
  }
  return (*handler)(app, parts);
}

Result<std::string> callBoundRequest(App& app, std::string_view body) {
  std::string method;
  std::string_view args;
  try {
    json::Reader r(body);
    if (r.peek() != '{') r.wrongKind(json::kKindObject);
    r.expect('{');
    r.enter();
    std::string key;
    // Members may come in either order, unknown ones are skipped, and without "method" the name
    // stays empty for callBound to look up.
    while (r.nextMember(key)) {
      if (key == "method") {
        json::decode(r, method);
      } else if (key == "args") {
        std::size_t start = r.offset();
        r.skipValue();
        args = body.substr(start, r.offset() - start);
        if (args == "null") args = {};
      } else {
        r.skipValue();
      }
    }
    r.leave();
    r.finish();
  } catch (const json::ParseError& e) {
    return fail("Некорректный вызов: %s", e.message);
  }
  return callBound(app, method, args);
}

}  // namespace kelvo
