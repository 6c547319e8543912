// The command line's words and options: which application method each
// command runs, which settings it lets the caller override, and the reading
// of an argument list into one invocation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvo::cli {

// What a command accepts besides --json.
enum Accepts : unsigned {
  kSource = 1u << 0,
  kOutput = 1u << 1,
  kClient = 1u << 2,
  kKind = 1u << 3,
  kVersion = 1u << 4,
  kProfile = 1u << 5,
  kPassword = 1u << 6,  // a hosting password from the environment or standard input
  kUploadAfter = 1u << 7,
  kWithExe = 1u << 8,
  kFolder = 1u << 9,  // one folder argument, required
};

struct Command {
  std::string_view word;
  std::string_view method;  // the bound application method it calls
  // The method starts a background operation and answers at once; its end
  // is the operation's idle event.
  bool background;
  unsigned accepts;
  std::string_view summary;
};

// Every command, in the order the help lists them.
const std::vector<Command>& commands();

struct Invocation {
  const Command* command = nullptr;  // null for the help
  bool json = false;
  std::optional<std::string> source, output, client, kind, version, profile;
  std::optional<bool> uploadAfter;
  bool withExe = false;
  bool passwordStdin = false;
  std::string folder;
};

// True when `args` (without the program name) ask for the command line
// rather than the window: the first is a word, not an option, or a request
// for help.
bool wantsCommandLine(const std::vector<std::string>& args);

// Reads the arguments; the error says what is wrong with them.
Result<Invocation> parse(const std::vector<std::string>& args);

// The usage text: every command with its options.
std::string usage();

// The environment variable a hosting password may come from.
inline constexpr char kPasswordVariable[] = "KELVO_HOSTING_PASSWORD";

}  // namespace kelvo::cli
