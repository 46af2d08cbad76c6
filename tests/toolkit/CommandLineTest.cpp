/*
 * Checks how an argument list becomes options, plain arguments or an immediate exit with a status
 * and a text. A small program description with one option that takes a value and one flag is
 * combined with each of the three argument rules. The main table runs every case through
 * ReadCommandLine and compares either the flattened result or the exit. Two short tests cover
 * repeated options and the step from main's argc and argv to the list.
 */
#include "toolkit/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellucid {
namespace {

// The second string names the value and appears in the error "--dir needs a directory"; left
// empty, it marks a flag that takes no value.
constexpr TOptionSpec kOptions[] = {{"--dir", "a directory"}, {"--yes", ""}};
constexpr std::string_view kUsage = "Usage: prog [--dir DIR] [--yes] ARG...\n";

TProgramSpec Spec(TArgumentRule rule) { return {"prog", kUsage, "1.2", kOptions, rule}; }

// The options as "name=value" and the arguments, each list joined by blanks.
std::string Shown(const TCommandLine& line) {
  // Options keep the order in which they were given, and a flag shows an empty value: "--yes --dir
  // d x" becomes "--yes= --dir=d | x".
  std::string shown;
  for (const auto& [name, value] : line.Options) shown += std::string(name) + "=" + value + " ";
  shown += "|";
  for (const std::string& argument : line.Arguments) shown += " " + argument;
  return shown;
}

TEST(CommandLine, ReadsOptionsAndArgumentsByOneRule) {
  // Starts with a line break because it follows the one-line message; the usage text comes after
  // every usage error.
  const std::string usageError = "\n" + std::string(kUsage);
  struct TCase {
    const char* name;
    TArgumentRule rule;
    std::vector<std::string> args;
    std::string shown;  // when the program goes on
    // A value of -1 marks a case in which reading succeeds and the program goes on. Help and
    // version end with 0, usage errors with 2.
    int status;         // when it ends here
    std::string text;
  };
  using enum TArgumentRule;
  // The first argument that ends the program decides: "--help --bogus" prints the usage with
  // status 0, while "--bogus --help" is an error with status 2. A value is taken as it stands, so
  // "--dir --yes" sets the directory to "--yes" and not the flag.
  const TCase cases[] = {
      // --- read ---
      {"nothing", Anywhere, {}, "|", -1, ""},
      {"flag, value, argument",
       Anywhere,
       {"--yes", "--dir", "d", "x"},
       "--yes= --dir=d | x",
       -1,
       ""},
      {"value after '='", Anywhere, {"--dir=d"}, "--dir=d |", -1, ""},
      {"'=' inside the value", Anywhere, {"--dir=a=b"}, "--dir=a=b |", -1, ""},
      {"value that looks like an option", Anywhere, {"--dir", "--yes"}, "--dir=--yes |", -1, ""},
      {"arguments between options", Anywhere, {"a", "--yes", "b"}, "--yes= | a b", -1, ""},
      {"'-' is an argument", Anywhere, {"-"}, "| -", -1, ""},
      {"'--' ends the options", Anywhere, {"--", "--yes", "-x"}, "| --yes -x", -1, ""},
      {"options end at the first argument",
       OptionsFirst,
       {"--yes", "c.exe", "--yes", "-h"},
       "--yes= | c.exe --yes -h",
       -1,
       ""},
      // --- answered where they stand ---
      {"help", Anywhere, {"--help", "--bogus"}, "", 0, std::string(kUsage)},
      {"short help", None, {"-h"}, "", 0, std::string(kUsage)},
      {"version", Anywhere, {"x", "-V"}, "", 0, "prog 1.2\n"},
      {"long version", OptionsFirst, {"--version"}, "", 0, "prog 1.2\n"},
      // --- usage errors ---
      {"unknown option",
       Anywhere,
       {"--bogus", "--help"},
       "",
       2,
       "prog: unknown option --bogus" + usageError},
      {"unknown short option", Anywhere, {"-x"}, "", 2, "prog: unknown option -x" + usageError},
      {"unknown option with a value",
       Anywhere,
       {"--bogus=1"},
       "",
       2,
       "prog: unknown option --bogus=1" + usageError},
      {"flag given a value",
       Anywhere,
       {"--yes=1"},
       "",
       2,
       "prog: unknown option --yes=1" + usageError},
      {"value missing at the end",
       Anywhere,
       {"x", "--dir"},
       "",
       2,
       "prog: --dir needs a directory" + usageError},
      {"empty value after '='",
       Anywhere,
       {"--dir="},
       "",
       2,
       "prog: --dir needs a directory" + usageError},
      {"empty value", Anywhere, {"--dir", ""}, "", 2, "prog: --dir needs a directory" + usageError},
      {"argument where none is taken",
       None,
       {"--yes", "x"},
       "",
       2,
       "prog: unexpected argument x" + usageError},
      {"argument after '--' where none is taken",
       None,
       {"--", "-x"},
       "",
       2,
       "prog: unexpected argument -x" + usageError},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TCommandLine line = ReadCommandLine(Spec(c.rule), c.args);
    if (c.status < 0) {
      EXPECT_FALSE(line.Exit.has_value());
      EXPECT_EQ(Shown(line), c.shown);
    } else {
      // An ASSERT, since Exit is dereferenced in the lines below.
      ASSERT_TRUE(line.Exit.has_value());
      EXPECT_EQ(line.Exit->Status, c.status);
      EXPECT_EQ(line.Exit->Text, c.text);
    }
  }
}

// Both spellings, "--dir=a" and "--dir b", feed the same option, and the later one wins. An option
// that was not given yields nullopt, which differs from a flag that was given with its empty
// value.
TEST(CommandLine, TheLastValueGivenCounts) {
  const TCommandLine line = ReadCommandLine(Spec(TArgumentRule::Anywhere),
                                            std::vector<std::string>{"--dir=a", "--dir", "b"});
  EXPECT_EQ(line.Value("--dir"), "b");
  EXPECT_EQ(line.Value("--yes"), std::nullopt);
}

TEST(CommandLine, ArgumentsOfMainLeaveOutTheProgram) {
  const char* argv[] = {"prog", "--yes", "x"};
  EXPECT_EQ(CommandArguments(3, argv), (std::vector<std::string>{"--yes", "x"}));
  // With a count of 0 there is not even a program name to skip, so the result must be empty and
  // not come from a count of -1.
  EXPECT_EQ(CommandArguments(0, argv), std::vector<std::string>{});
}

}  // namespace
}  // namespace pellucid
