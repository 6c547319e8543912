// The administrator's command line: a second front end beside the window.
// A command word runs one application command without a window, reporting
// progress on standard error and the result on standard output.
#pragma once

#include <string>
#include <vector>

#include "app/app.h"

namespace kelvo::cli {

// True when `args` (without the program name) are for the command line: a
// command word first, or a request for help.
bool requested(const std::vector<std::string>& args);

// Runs the command line for the application of `env`; answers the exit
// status: 0 done, 1 failed, 2 bad usage, 130 cancelled.
int run(const std::vector<std::string>& args, AppEnvironment env);

}  // namespace kelvo::cli
