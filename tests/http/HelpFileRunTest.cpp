// A new versioned help file across a cancelled hand-over and a second run: Client.ini names the
// version of the help file that is installed, whenever the runs stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/http/RunFixture.h"
#include "toolkit/IniFile.h"

namespace fs = std::filesystem;

namespace pellucid::test {
namespace {

std::string HelpVersion(const TRunFixture& f) {
  return TIniFile(f.AppDir() / "Client.ini").ReadString("ChmVersion", "Help", "");
}

// The names of the files made in the program directory, outside DownLoad/, since before.
std::vector<fs::path> MadeInTheProgramDirectory(const TRunFixture& f,
                                                const std::vector<fs::path>& before) {
  std::vector<fs::path> made;
  for (const fs::path& path : WrittenFiles(f.AppDir())) {
    const bool inDownLoad = path.parent_path().filename() == "DownLoad";
    if (!inDownLoad && std::find(before.begin(), before.end(), path) == before.end()) {
      made.push_back(path.filename());
    }
  }
  return made;
}

TEST(HelpFileRun, CancelledHandOverAndASecondRunKeepFileAndVersionTogether) {
  TRunFixture f("help-cancel");
  WriteFile(f.Release() / "help6.1.chm", "new help pages");
  ASSERT_TRUE(f.PublishAndServe());
  f.InstallClient("[ChmVersion]\r\nHelp=6.0\r\n");
  WriteFile(f.AppDir() / "help.chm", "old help pages");

  {
    TWholeRun cancelled(f.AppDir());
    cancelled.view.DefaultAnswer = TBoxAnswer::Cancel;
    ASSERT_TRUE(cancelled.Run());
    EXPECT_FALSE(cancelled.run->Outcome().End == TRunEnd::UpgraderStarted);
    EXPECT_EQ(ReadFile(f.AppDir() / "help.chm"), "new help pages");
    EXPECT_EQ(HelpVersion(f), "6.1");
  }  // the run ends with its process; here, with its object

  TWholeRun again(f.AppDir());
  ASSERT_TRUE(again.Run());
  EXPECT_TRUE(again.Logged("help6.1.chm.Zzip:已升级,取消下载."));
  EXPECT_EQ(ReadFile(f.AppDir() / "help.chm"), "new help pages");
  EXPECT_EQ(HelpVersion(f), "6.1");
}

// A release of a file whose name contains ".chm" and a versioned help file, served.
bool ServeNotesAndHelp(TRunFixture& f) {
  WriteFile(f.Release() / "notes.chm.txt", "release notes");
  WriteFile(f.Release() / "help6.2.chm", "help pages");
  return f.PublishAndServe();
}

// Only a name ending in ".chm" is the versioned help file, when planned and when unpacked: a
// file that merely contains ".chm" travels to the upgrader under its own name.
TEST(HelpFileRun, NameThatOnlyContainsChmIsAnOrdinaryFile) {
  TRunFixture f("help-rule");
  ASSERT_TRUE(ServeNotesAndHelp(f));
  f.InstallClient("[ChmVersion]\r\nHelp=6.1\r\n");
  const std::vector<fs::path> before = WrittenFiles(f.AppDir());

  TWholeRun run(f.AppDir());
  run.view.DefaultAnswer = TBoxAnswer::Cancel;
  ASSERT_TRUE(run.Run());
  EXPECT_EQ(ReadFile(f.AppDir() / "DownLoad" / "notes.chm.txt"), "release notes");
  EXPECT_FALSE(fs::exists(f.AppDir() / "DownLoad" / "note.txt"));
  EXPECT_FALSE(fs::exists(f.AppDir() / "note.txt"));
  EXPECT_EQ(ReadFile(f.AppDir() / "help.chm"), "help pages");
  EXPECT_EQ(HelpVersion(f), "6.2");
  // Nothing but the help file is made in the program directory.
  EXPECT_EQ(MadeInTheProgramDirectory(f, before), (std::vector<fs::path>{"help.chm"}));
}

// The same release once the help version is current: Client.ini keeps it, and the ordinary
// file is fetched as any other.
TEST(HelpFileRun, CurrentHelpVersionStaysWhatClientIniSays) {
  TRunFixture f("help-current");
  ASSERT_TRUE(ServeNotesAndHelp(f));
  f.InstallClient("[ChmVersion]\r\nHelp=6.2\r\n");
  WriteFile(f.AppDir() / "help.chm", "help pages");
  const std::vector<fs::path> before = WrittenFiles(f.AppDir());

  TWholeRun run(f.AppDir());
  run.view.DefaultAnswer = TBoxAnswer::Cancel;
  ASSERT_TRUE(run.Run());
  EXPECT_TRUE(run.Logged("help6.2.chm.Zzip:已升级,取消下载."));
  EXPECT_EQ(ReadFile(f.AppDir() / "DownLoad" / "notes.chm.txt"), "release notes");
  EXPECT_TRUE(MadeInTheProgramDirectory(f, before).empty());
  EXPECT_EQ(HelpVersion(f), "6.2");
}

}  // namespace
}  // namespace pellucid::test
