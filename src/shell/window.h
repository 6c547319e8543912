// The desktop window: one frameless window showing the embedded pages with the
// application bound to them.
#pragma once

#include "app/app.h"
#include "base/error.h"

namespace kelvo::shell {

// Opens the window for the application and serves it until it closes. When
// another window of the same edition already runs, hands it the command line
// and returns at once. Fails when the window cannot be started.
//
// `allowAutomation` lets "--automation" open the page (and so every bound
// method) to WebKit's remote control. Only the test builds of the
// executables pass true; the shipped ones ignore the option.
Status runWindow(App& app, int argc, char** argv, bool allowAutomation = false);

}  // namespace kelvo::shell
