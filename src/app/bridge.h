// The application's bound methods as a transport-neutral table: a method name
// and JSON arguments in, a JSON result or an error text out. The desktop shell
// and the test harness both carry calls through it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/error.h"

namespace kelvo {

// Every bound method name, in the order of the method table; both editions
// bind the same names (app/methods.h).
const std::vector<std::string>& boundMethodNames();

// Calls `method` through the application's table with `args`, a JSON array text (missing
// arguments count as null, extra ones are ignored). Answers the result as a
// JSON text ("null" for methods without one) or the method's error. An
// unknown method or arguments of the wrong JSON kind fail with a message.
Result<std::string> callBound(App& app, std::string_view method, std::string_view args);

// The same for a request body {"method": name, "args": [...]}.
Result<std::string> callBoundRequest(App& app, std::string_view body);

}  // namespace kelvo
