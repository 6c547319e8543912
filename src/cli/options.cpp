/*
 * Turns an argument list into one Invocation or an error text, driven by two tables: commands()
 * says which option bits a command accepts, kOptions says how an option is spelled and whether it
 * takes a value. parse looks the command up first and then checks the later arguments against its
 * bits, so an option meant for another command is refused by name. usage() builds its lists from
 * the same tables, so a new row shows up in the help by itself. wantsCommandLine decides
 * beforehand, from the first argument alone, whether the arguments are meant for parse.
 */
#include "cli/options.h"

#include <algorithm>
#include <array>

namespace kelvo::cli {

namespace {

// One row ties a spelling to a bit of Accepts. The flag must be a single bit, because parse picks
// the field to fill by comparing it with ==.
struct Option {
  std::string_view name;
  Accepts flag;
  std::string_view value;  // the placeholder of its value, empty for a switch
  std::string_view help;
};

// --upload and --no-upload share kUploadAfter: a command takes both or neither, and parse tells
// them apart by the spelling. --json has no row because every command takes it; parse handles it
// before the lookup and usage() prints it separately.
constexpr std::array kOptions{
    Option{"--source", kSource, "DIR", "the client folder to pack"},
    Option{"--output", kOutput, "DIR",
           "the package output folder (the package lies in DIR/CLIENT)"},
    Option{"--client", kClient, "ID", "the client: interlude or classic"},
    Option{"--kind", kKind, "KIND", "the package kind: patch or full"},
    Option{"--version", kVersion, "TEXT", "the package version"},
    Option{"--profile", kProfile, "ID", "the hosting profile, by its id"},
    Option{"--upload", kUploadAfter, "", "upload right after the pack"},
    Option{"--no-upload", kUploadAfter, "", "only pack, whatever the settings say"},
    Option{"--with-exe", kWithExe, "", "publish the latest built \"Kelvo Updater.exe\" as well"},
    Option{"--password-stdin", kPassword, "",
           "read the hosting password from the first line of standard input"},
};

std::string optionText(const Option& o) {
  std::string s(o.name);
  if (!o.value.empty()) s += " " + std::string(o.value);
  return s;
}

}  // namespace

const std::vector<Command>& commands() {
  // Invocation::command points into this table. It is static and const, so the pointer stays valid
  // after parse returns.
  static const std::vector<Command> table{
      {"pack", "Pack", true,
       kSource | kOutput | kClient | kKind | kVersion | kUploadAfter | kProfile | kPassword,
       "pack a client folder into a signed package"},
      {"upload", "UploadPackage", true, kOutput | kClient | kKind | kProfile | kPassword,
       "upload the package to the hosting profile"},
      {"export-config", "ExportConfig", false, kFolder,
       "write the signed launcher.json and kelvo-bootstrap.json into DIR"},
      {"player-exe", "CreatePlayerExe", false, kFolder,
       "write \"Kelvo Updater.exe\" for players into DIR"},
      {"workshop-build", "BuildWorkshop", false, 0,
       "build a new launcher version in the workshop folder"},
      {"workshop-publish", "PublishWorkshop", true, kWithExe | kProfile | kPassword,
       "publish the workshop's launcher.json to the hosting profile"},
      {"probe-fingerprint", "ProbeUploadFingerprint", false, kProfile,
       "print the SFTP host key fingerprint of the hosting profile"},
      {"test-connection", "TestUploadConnection", false, kProfile | kPassword,
       "log in to the hosting profile and check its folder; writes nothing"},
  };
  return table;
}

// True for "pack" or "-h" in first place; false for "--check-source", for an empty first argument
// and for an empty list.
bool wantsCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& first = args[0];
  return first == "--help" || first == "-h" || (!first.empty() && first[0] != '-');
}

// Stops at the first error, so the order of the arguments decides which one is reported. Success
// with a null command means the help; otherwise a command with kFolder is sure to have a non-empty
// folder.
Result<Invocation> parse(const std::vector<std::string>& args) {
  Invocation inv;
  if (args.empty()) return fail("no command given");
  if (args[0] == "--help" || args[0] == "-h") {
    if (args.size() > 1) return fail("--help takes no further arguments");
    return inv;
  }
  for (const Command& c : commands())
    if (c.word == args[0]) inv.command = &c;
  if (!inv.command) return fail("unknown command \"%s\"", args[0]);
  const Command& cmd = *inv.command;

  bool folderSeen = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    // Help wins over what was read correctly before it, and what follows is not looked at. It is
    // not seen where an option expects its value: "--source --help" takes "--help" as the value.
    if (arg == "--help" || arg == "-h") {
      inv.command = nullptr;
      return inv;
    }
    if (arg == "--json") {
      inv.json = true;
      continue;
    }
    // An empty argument counts as a word here, hence the test for an empty folder below. A lone
    // "-" goes on as an option and ends as unknown.
    if (!arg.starts_with("-")) {
      if (!(cmd.accepts & kFolder)) return fail("%s takes no argument \"%s\"", cmd.word, arg);
      if (folderSeen) return fail("%s takes one folder", cmd.word);
      if (arg.empty()) return fail("the folder is empty");
      inv.folder = arg;
      folderSeen = true;
      continue;
    }
    // Tested before the table lookup, which would only answer that the option is unknown. The
    // message does not repeat the argument, so the password is not printed.
    if (arg == "--password" || arg.starts_with("--password=") || arg == "-p")
      return fail("a password is never taken from the command line: use --password-stdin or %s",
                  kPasswordVariable);
    std::optional<std::string> inlineValue;
    // Only the first = splits: "--version=1.0=b" gives the name "--version" and the value "1.0=b".
    // arg is a copy, so cutting it leaves args alone.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    const Option* opt = nullptr;
    for (const Option& o : kOptions)
      if (o.name == arg) opt = &o;
    if (!opt) return fail("unknown option %s", arg);
    if (!(cmd.accepts & opt->flag)) return fail("%s does not take %s", cmd.word, arg);
    if (opt->value.empty()) {
      if (inlineValue) return fail("%s takes no value", arg);
      if (opt->flag == kUploadAfter) {
        bool upload = arg == "--upload";
        // The same switch may be repeated; only the opposite one is refused. With neither given
        // the optional stays empty and the stored setting holds.
        if (inv.uploadAfter && *inv.uploadAfter != upload)
          return fail("--upload and --no-upload contradict each other");
        inv.uploadAfter = upload;
      } else if (opt->flag == kWithExe) {
        inv.withExe = true;
      } else {
        // A switch with any other bit ends here, so a new one in kOptions needs its own branch
        // above.
        inv.passwordStdin = true;
      }
      continue;
    }
    std::string value;
    if (inlineValue) {
      value = *inlineValue;
    } else {
      if (i + 1 >= args.size()) return fail("%s needs a value", arg);
      // Taken whatever it looks like, even with a leading dash; ++i keeps the loop from reading it
      // again as an option.
      value = args[++i];
    }
    if (value.empty()) return fail("%s needs a value", arg);
    std::optional<std::string>* slot = nullptr;
    switch (opt->flag) {
      case kSource:
        slot = &inv.source;
        break;
      case kOutput:
        slot = &inv.output;
        break;
      case kClient:
        slot = &inv.client;
        break;
      case kKind:
        slot = &inv.kind;
        break;
      case kVersion:
        slot = &inv.version;
        break;
      default:
        // kProfile is the one option with a value left for the default. A new one without its own
        // case would be stored as the profile.
        slot = &inv.profile;
        break;
    }
    if (*slot) return fail("%s is given twice", arg);
    *slot = std::move(value);
  }
  if ((cmd.accepts & kFolder) && !folderSeen) return fail("%s needs a folder", cmd.word);
  return inv;
}

std::string usage() {
  std::string s =
      "Usage: kelvo-admin COMMAND [OPTIONS] [--json]\n"
      "       kelvo-admin --help\n"
      "\n"
      "Runs one command of the administrator edition without a window, with the\n"
      "settings stored in its data folder (the one the screen uses). The options\n"
      "replace a stored setting for this run only.\n"
      "\n"
      "Commands:\n";
  for (const Command& c : commands()) {
    std::string head = "  " + std::string(c.word);
    if (c.accepts & kFolder) head += " DIR";
    // Pads "  pack" from 6 to 22 characters, where the summaries begin. A head of 22 or more gets
    // one space instead, so the two never touch.
    head.resize(std::max<std::size_t>(head.size() + 1, 22), ' ');
    s += head + std::string(c.summary) + "\n";
    // The options it takes, wrapped under its summary.
    std::string line;
    for (const Option& o : kOptions) {
      if (!(c.accepts & o.flag)) continue;
      std::string item = "[" + optionText(o) + "]";
      // Keeps a row within 79 columns. For pack the first four items make 57 characters, 79 with
      // the indent, and still fit; "[--version TEXT]" would need 96 and starts the next row.
      if (!line.empty() && 22 + line.size() + 1 + item.size() > 79) {
        s += std::string(22, ' ') + line + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + item;
    }
    if (!line.empty()) s += std::string(22, ' ') + line + "\n";
  }
  s += "\nOptions:\n";
  for (const Option& o : kOptions) {
    std::string head = "  " + optionText(o);
    head.resize(std::max<std::size_t>(head.size() + 1, 22), ' ');
    s += head + std::string(o.help) + "\n";
  }
  s += "  --json              print the result as one JSON object\n"
       "\n"
       "The hosting password never comes from the command line: it is read from\n"
       "standard input (--password-stdin) or from the environment variable\n"
       "KELVO_HOSTING_PASSWORD, else the password stored in the profile is used.\n"
       "\n"
       "Progress goes to standard error, the result to standard output.\n"
       "Exit status: 0 done; 1 failed (the reason on standard error); 2 bad usage;\n"
       "130 cancelled (Ctrl+C or SIGTERM stop the operation, which ends cleanly first).\n";
  return s;
}

}  // namespace kelvo::cli
