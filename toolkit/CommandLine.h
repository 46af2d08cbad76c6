#pragma once
// The command lines of the four programs, read by one rule: "--name VALUE" or "--name=VALUE"
// for an option that takes a value, "--name" for a flag, "--" ends the options and "-" is an
// argument. -h/--help and -V/--version are answered where they stand.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellucid {

struct TOptionSpec {
  std::string_view Name;   // "--app-dir"
  std::string_view Value;  // what its value is, as in "--app-dir needs a directory"; empty: a flag
};

enum class TArgumentRule {
  None,          // no arguments, only options
  Anywhere,      // arguments between the options
  OptionsFirst,  // the options end at the first argument
};

struct TProgramSpec {
  std::string_view Program;  // as its messages and its version line name it
  std::string_view Usage;
  std::string_view Version;
  std::span<const TOptionSpec> Options;
  TArgumentRule Arguments = TArgumentRule::Anywhere;
};

// A program that ends before its work: status 0 with the help or version text for stdout, or
// status 2 with a usage error for stderr.
struct TEarlyExit {
  int Status = 0;
  std::string Text;
};

inline constexpr int kUsageErrorStatus = 2;

// "PROGRAM: reason" and the usage.
TEarlyExit UsageError(const TProgramSpec& spec, std::string_view reason);
// Writes the text to stdout or stderr, as its status says; gives the status.
int Finish(const TEarlyExit& exit);

struct TCommandLine {
  // Each option given: its name as declared, and its value.
  std::vector<std::pair<std::string_view, std::string>> Options;
  std::vector<std::string> Arguments;
  std::optional<TEarlyExit> Exit;

  // The value given last for the option name, or nothing.
  std::optional<std::string> Value(std::string_view name) const;
};

// args: the arguments after the program's name.
TCommandLine ReadCommandLine(const TProgramSpec& spec, std::span<const std::string> args);
// argv[1] to argv[argc - 1].
std::vector<std::string> CommandArguments(int argc, const char* const* argv);

}  // namespace pellucid
