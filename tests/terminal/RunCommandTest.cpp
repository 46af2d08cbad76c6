// The command lines of the window and of the terminal program.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "terminal/ProgramOptions.h"

namespace pellucid {
namespace {

using Args = std::vector<std::string>;

const std::string kGbkName = "\xD0\xD0\xC7\xE9.exe";  // "行情.exe"

TEST(RunCommand, TerminalProgram) {
  const std::string usageError = "\nUsage: pellucidsync-cli [--app-dir DIR]";
  struct TCase {
    const char* name;
    Args args;
    std::optional<std::filesystem::path> appDir;
    std::optional<TAnswerPolicy> policy;
    Args runArgs;
  };
  const TCase runs[] = {
      {"client only", {"c.exe"}, {}, {}, {"c.exe"}},
      {"everything",
       {"--app-dir", "/p", "--yes", "c.exe", "x"},
       "/p",
       TAnswerPolicy::Yes,
       {"c.exe", "x"}},
      {"options after the client",
       {"c.exe", "--app-dir=/p", "--no"},
       "/p",
       TAnswerPolicy::No,
       {"c.exe"}},
      {"the last directory counts", {"--app-dir=/a", "--app-dir", "/b"}, "/b", {}, {}},
      {"--force includes --yes", {"--yes", "--force", "--yes"}, {}, TAnswerPolicy::Force, {}},
      {"--no twice", {"--no", "--no"}, {}, TAnswerPolicy::No, {}},
      {"a name after '--'", {"--", "-c.exe"}, {}, {}, {"-c.exe"}},
      {"names become GBK", {"\xE8\xA1\x8C\xE6\x83\x85.exe"}, {}, {}, {kGbkName}},
  };
  for (const TCase& c : runs) {
    SCOPED_TRACE(c.name);
    const TRunCommand command = ReadCliCommand(c.args);
    ASSERT_FALSE(command.Exit.has_value()) << command.Exit->Text;
    EXPECT_EQ(command.AppDir, c.appDir);
    EXPECT_EQ(command.Policy, c.policy);
    EXPECT_EQ(command.RunArgs, c.runArgs);
  }

  struct TEndCase {
    const char* name;
    Args args;
    int status;
    std::string text;  // how the text starts
  };
  const TEndCase ends[] = {
      {"help", {"c.exe", "--help"}, 0, "Usage: pellucidsync-cli [--app-dir DIR]"},
      {"version", {"-V"}, 0, "pellucidsync-cli 1."},
      {"unknown option",
       {"--bogus", "c.exe"},
       2,
       "pellucidsync-cli: unknown option --bogus" + usageError},
      {"directory missing",
       {"c.exe", "--app-dir"},
       2,
       "pellucidsync-cli: --app-dir needs a directory" + usageError},
      {"--no after --yes",
       {"--yes", "--no"},
       2,
       "pellucidsync-cli: --no excludes --yes and --force" + usageError},
      {"--force after --no",
       {"--no", "--force"},
       2,
       "pellucidsync-cli: --no excludes --yes and --force" + usageError},
  };
  for (const TEndCase& c : ends) {
    SCOPED_TRACE(c.name);
    const TRunCommand command = ReadCliCommand(c.args);
    ASSERT_TRUE(command.Exit.has_value());
    EXPECT_EQ(command.Exit->Status, c.status);
    EXPECT_TRUE(command.Exit->Text.starts_with(c.text)) << command.Exit->Text;
  }
}

TEST(RunCommand, MaxRate) {
  struct TCase {
    const char* name;
    Args args;
    std::optional<std::int64_t> rate;
  };
  const TCase runs[] = {
      {"none given", {"c.exe"}, std::nullopt},
      {"bytes", {"--max-rate", "512", "c.exe"}, 512},
      {"kibibytes", {"--max-rate=100K", "c.exe"}, 100 * 1024},
      {"mebibytes", {"c.exe", "--max-rate", "2M"}, 2 * 1024 * 1024},
      {"no cap", {"--max-rate", "0", "c.exe"}, 0},
      {"the last one counts", {"--max-rate", "1M", "--max-rate", "3K", "c.exe"}, 3 * 1024},
  };
  for (const TCase& c : runs) {
    SCOPED_TRACE(c.name);
    const TRunCommand command = ReadCliCommand(c.args);
    ASSERT_FALSE(command.Exit.has_value()) << command.Exit->Text;
    EXPECT_EQ(command.MaxRate, c.rate);
    EXPECT_EQ(command.RunArgs, Args{"c.exe"});
  }
  for (const Args& bad : {Args{"--max-rate", "fast", "c.exe"}, Args{"--max-rate=1.5M", "c.exe"},
                          Args{"--max-rate=", "c.exe"}, Args{"c.exe", "--max-rate"}}) {
    SCOPED_TRACE(bad.front());
    const TRunCommand command = ReadCliCommand(bad);
    ASSERT_TRUE(command.Exit.has_value());
    EXPECT_EQ(command.Exit->Status, 2);
    EXPECT_TRUE(command.Exit->Text.starts_with("pellucidsync-cli: --max-rate needs a rate"))
        << command.Exit->Text;
  }
}

TEST(RunCommand, Window) {
  struct TCase {
    const char* name;
    Args args;
    Args runArgs;
    int status;  // -1: the run starts
    std::string exitText;
  };
  const TCase cases[] = {
      {"no client", {}, {}, -1, ""},
      {"client", {"c.exe"}, {"c.exe"}, -1, ""},
      {"what follows the client is the run's",
       {"c.exe", "--help", "-x"},
       {"c.exe", "--help", "-x"},
       -1,
       ""},
      {"names become GBK", {"\xE8\xA1\x8C\xE6\x83\x85.exe"}, {kGbkName}, -1, ""},
      {"help", {"-h", "c.exe"}, {}, 0, "Usage: pellucidsync CLIENT_EXE\n"},
      {"version", {"--version"}, {}, 0, "pellucidsync 1."},
      {"unknown option",
       {"--frobnicate", "x"},
       {},
       2,
       "pellucidsync: unknown option --frobnicate\nUsage: pellucidsync CLIENT_EXE\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TRunCommand command = ReadWindowCommand(c.args);
    if (c.status < 0) {
      ASSERT_FALSE(command.Exit.has_value()) << command.Exit->Text;
      EXPECT_EQ(command.RunArgs, c.runArgs);
    } else {
      ASSERT_TRUE(command.Exit.has_value());
      EXPECT_EQ(command.Exit->Status, c.status);
      EXPECT_TRUE(command.Exit->Text.starts_with(c.exitText)) << command.Exit->Text;
    }
    EXPECT_FALSE(command.AppDir || command.Policy);
  }
}

}  // namespace
}  // namespace pellucid
