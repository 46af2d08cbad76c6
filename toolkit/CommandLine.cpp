/*
 * Turns a program's arguments into options and plain arguments, following the option table in its
 * TProgramSpec. ReadCommandLine walks the arguments once; help, version or a usage error ends the
 * walk at once with Exit set, which Finish can print and turn into the exit status.
 */
#include "toolkit/CommandLine.h"

#include <algorithm>
#include <cstdio>

namespace pellucid {

namespace {

const TOptionSpec* FindOption(const TProgramSpec& spec, std::string_view name) {
  const auto found = std::find_if(spec.Options.begin(), spec.Options.end(),
                                  [&](const TOptionSpec& option) { return option.Name == name; });
  return found == spec.Options.end() ? nullptr : &*found;
}

// The result holds nothing but Exit: options and arguments read before the stop are dropped.
TCommandLine Stopped(TEarlyExit exit) {
  TCommandLine line;
  line.Exit = std::move(exit);
  return line;
}

}  // namespace

TEarlyExit UsageError(const TProgramSpec& spec, std::string_view reason) {
  std::string text(spec.Program);
  text += ": ";
  text += reason;
  text += '\n';
  text += spec.Usage;
  return {kUsageErrorStatus, text};
}

int Finish(const TEarlyExit& exit) {
  std::fputs(exit.Text.c_str(), exit.Status == 0 ? stdout : stderr);
  return exit.Status;
}

std::optional<std::string> TCommandLine::Value(std::string_view name) const {
  // Searched from the back, so "--app-dir a --app-dir b" gives b.
  const auto last = std::find_if(Options.rbegin(), Options.rend(),
                                 [&](const auto& option) { return option.first == name; });
  if (last == Options.rend()) return std::nullopt;
  return last->second;
}

TCommandLine ReadCommandLine(const TProgramSpec& spec, std::span<const std::string> args) {
  TCommandLine line;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg == "-" || !arg.starts_with('-')) {
      if (spec.Arguments == TArgumentRule::None) {
        return Stopped(UsageError(spec, "unexpected argument " + arg));
      }
      line.Arguments.push_back(arg);
      optionsEnded = optionsEnded || spec.Arguments == TArgumentRule::OptionsFirst;
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") return Stopped({0, std::string(spec.Usage)});
    if (arg == "-V" || arg == "--version") {
      return Stopped({0, std::string(spec.Program) + " " + std::string(spec.Version) + "\n"});
    }
    // Only long options split, at the first '=': "--app-dir=x=y" gives the name "--app-dir" and
    // the value "x=y". Without one, npos makes the name the whole argument.
    const std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string::npos;
    const std::string_view name = std::string_view(arg).substr(0, equals);
    const TOptionSpec* option = FindOption(spec, name);
    // A flag given a value is no option of the program.
    if (option == nullptr || (option->Value.empty() && equals != std::string::npos)) {
      return Stopped(UsageError(spec, "unknown option " + arg));
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (!option->Value.empty() && i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, so "--app-dir --help" makes "--help"
      // the value.
      value = args[++i];
    }
    // Catches both "--app-dir=" and an "--app-dir" that ends the line.
    if (!option->Value.empty() && value.empty()) {
      return Stopped(UsageError(spec, std::string(name) + " needs " + std::string(option->Value)));
    }
    // The name stored is the view from the spec, not the one into args, so the spec's text must
    // outlive the result.
    line.Options.emplace_back(option->Name, std::move(value));
  }
  return line;
}

std::vector<std::string> CommandArguments(int argc, const char* const* argv) {
  // With argc 0 both ends are argv, which gives an empty list.
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

}  // namespace pellucid
