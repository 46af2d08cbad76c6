#include "terminal/ProgramOptions.h"

#include <string_view>

#include "toolkit/Gbk.h"
#include "toolkit/RateCap.h"

namespace pellucid {

namespace {

constexpr std::string_view kWindowUsage =
    "Usage: pellucidsync CLIENT_EXE\n"
    "\n"
    "The online update window. The client starts it from its menu with the file name of its\n"
    "executable; Client.ini, DownLoad/, Upgrade.exe and locales/ are looked up in this\n"
    "program's directory (or in $PELLUCIDSYNC_APP_DIR).\n"
    "\n"
    "  -h, --help     show this text\n"
    "  -V, --version  show the version\n"
    "\n"
    "Exit status: 0 the upgrader was started, 1 the run ended otherwise, 2 usage error.\n";

constexpr std::string_view kCliUsage =
    "Usage: pellucidsync-cli [--app-dir DIR] [--yes|--force|--no] [--max-rate RATE]\n"
    "                        CLIENT_EXE\n"
    "\n"
    "Runs the online update in a terminal, as the updater window would, and prints every\n"
    "message, log line, caption and list row (UTF-8).\n"
    "\n"
    "  CLIENT_EXE     file name of the client executable that starts the update\n"
    "  --app-dir DIR  the client's program directory (default: this program's directory)\n"
    "  --yes          answer every question with Yes / OK (proceed), except the\n"
    "                 forced-upgrade question: files that failed are not handed over\n"
    "  --force        as --yes, and Yes to the forced-upgrade question too\n"
    "  --no           answer every question with No / Cancel (decline)\n"
    "  --max-rate RATE\n"
    "                 cap the download of packages at RATE bytes per second: 512, 100K or\n"
    "                 2M (K and M in units of 1,024), 0 for none; overrides MaxRate in\n"
    "                 Client.ini\n"
    "  -h, --help     show this text\n"
    "  -V, --version  show the version\n"
    "\n"
    "Without --yes or --no, questions are asked on the terminal (y/n) when stdin is one,\n"
    "and declined otherwise. Ctrl-C cancels the update like the cancel button.\n"
    "Exit status: 0 the upgrader was started, 1 the run failed, 2 usage error,\n"
    "3 nothing to do (everything current), 4 cancelled or the hand-over declined.\n";

constexpr TProgramSpec kWindow{
    "pellucidsync", kWindowUsage, PELLUCIDSYNC_VERSION, {}, TArgumentRule::OptionsFirst};

constexpr TOptionSpec kCliOptions[] = {{"--app-dir", "a directory"},
                                       {"--yes", ""},
                                       {"--force", ""},
                                       {"--no", ""},
                                       {"--max-rate", "a rate such as 512, 100K or 2M"}};
constexpr TProgramSpec kCli{"pellucidsync-cli", kCliUsage, PELLUCIDSYNC_VERSION, kCliOptions};

// Arguments are texts of the run: GBK like every name they are compared with.
TRunCommand CommandOf(const TCommandLine& line) {
  TRunCommand command;
  command.Exit = line.Exit;
  for (const std::string& argument : line.Arguments) command.RunArgs.push_back(Utf8ToGbk(argument));
  return command;
}

TAnswerPolicy PolicyOf(std::string_view flag) {
  if (flag == "--yes") return TAnswerPolicy::Yes;
  return flag == "--force" ? TAnswerPolicy::Force : TAnswerPolicy::No;
}

}  // namespace

TRunCommand ReadWindowCommand(std::span<const std::string> args) {
  return CommandOf(ReadCommandLine(kWindow, args));
}

TRunCommand ReadCliCommand(std::span<const std::string> args) {
  const TCommandLine line = ReadCommandLine(kCli, args);
  TRunCommand command = CommandOf(line);
  for (const auto& [name, value] : line.Options) {
    if (name == "--app-dir") {
      command.AppDir = std::filesystem::path(value);
      continue;
    }
    if (name == "--max-rate") {
      command.MaxRate = ParseByteRate(value);
      if (!command.MaxRate) {
        command.Exit = UsageError(kCli, "--max-rate needs a rate such as 512, 100K or 2M");
        break;
      }
      continue;
    }
    // --force includes --yes; --no excludes both.
    const TAnswerPolicy policy = PolicyOf(name);
    if (command.Policy && (*command.Policy == TAnswerPolicy::No) != (policy == TAnswerPolicy::No)) {
      command.Exit = UsageError(kCli, "--no excludes --yes and --force");
      break;
    }
    if (!command.Policy || policy == TAnswerPolicy::Force) command.Policy = policy;
  }
  return command;
}

}  // namespace pellucid
