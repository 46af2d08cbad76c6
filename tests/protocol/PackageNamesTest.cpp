#include "protocol/PackageNames.h"

#include <gtest/gtest.h>

#include "toolkit/Gbk.h"

namespace pellucid {
namespace {

TEST(PackageName, Table) {
  struct Case {
    const char* name;
    std::string fileName;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"plain", "a.dll.Zzip", "DownLoad\\a.dll.Zzip"},
      {"sub-directory", "sub\\a.dll.Zzip", "DownLoad\\sub\\a.dll.Zzip"},
      // --- refused: each would pass as part of "DownLoad\" + name ---
      {"empty", "", std::nullopt},
      {"root", "\\a.dll.Zzip", std::nullopt},
      {"only dots", ".\\.", std::nullopt},
      // --- refused by the joined name as well ---
      {"parent", "..\\a.dll.Zzip", std::nullopt},
      {"drive", "C:a.dll.Zzip", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PackageName(c.fileName), c.expected);
  }
}

TEST(HelpFileName, Table) {
  struct Case {
    const char* name;
    std::string package;
    bool versioned;  // judged by planning as a versioned help file
    std::string version;
    std::string plain;
  };
  const Case cases[] = {
      {"versioned", "help6.1.chm.Zzip", true, "6.1", "help.chm"},
      {"longer version", "help5.2.1.chm.Zzip", true, "5.2.1", "help.chm"},
      {"other stem", "manual2.chm.Zzip", true, "al2", "manu.chm"},
      {"in a sub-directory", "sub\\help6.1.chm.Zzip", true, "help6.1", "sub\\.chm"},
      {"version occurs twice", "help1.help1.chm.Zzip", true, "1.help1", "help.chm"},
      // --- no version ---
      {"the plain help package", "help.chm.Zzip", false, "", "help.chm"},
      {"eight bytes", "abcd.chm.Zzip", true, "", "abcd.chm"},
      {"shorter than eight", "a.chm.Zzip", true, "", "a.chm"},
      // --- not a help file for planning ---
      {"upper-case extension", "HELP6.1.CHM.Zzip", false, "6.1", "HELP.CHM"},
      {".chm inside the name", "help6.1.chm.txt.Zzip", false, "6.1.chm", "help.txt"},
      {"no package extension", "help6.1.chm", true, "6.1", "help.chm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsVersionedHelpPackage(c.package), c.versioned);
    const THelpFileName help = SplitHelpFileName(ReplaceGbkText(c.package, ".Zzip", ""));
    EXPECT_EQ(help.Version, c.version);
    EXPECT_EQ(help.Plain, c.plain);
  }
}

TEST(NamesClientExe, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool names;
  };
  const Case cases[] = {
      {"exact", "Sorvantdesk.exe", true},
      {"other case", "SORVANTDESK.EXE.Zzip", true},
      {"inside a longer name", "x\\oldSorvantdesk.exe.bak", true},
      {"without extension", "Sorvantdesk", false},
      {"other program", "trade.exe", false},
      // A trail byte that looks like "S" does not start a match.
      {"trail byte", "\x81Sorvantdesk.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NamesClientExe(c.text), c.names);
  }
}

}  // namespace
}  // namespace pellucid
