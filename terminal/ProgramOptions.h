#pragma once
// The command lines of the window and of the terminal program, read by the programs' one rule
// (toolkit/CommandLine.h) before any window or application object exists.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "terminal/TerminalView.h"
#include "toolkit/CommandLine.h"

namespace pellucid {

struct TRunCommand {
  std::optional<std::filesystem::path> AppDir;  // --app-dir
  std::optional<TAnswerPolicy> Policy;          // --yes, --force or --no
  std::optional<std::int64_t> MaxRate;          // --max-rate, bytes per second; 0 for no cap
  std::vector<std::string> RunArgs;             // CLIENT_EXE and what follows, GBK
  std::optional<TEarlyExit> Exit;               // set when the program ends here
};

// pellucidsync CLIENT_EXE: a client's name never starts with "-", so options stand first.
TRunCommand ReadWindowCommand(std::span<const std::string> args);
// pellucidsync-cli [--app-dir DIR] [--yes|--force|--no] [--max-rate RATE] CLIENT_EXE
TRunCommand ReadCliCommand(std::span<const std::string> args);

}  // namespace pellucid
