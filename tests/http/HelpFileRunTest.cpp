// A new versioned help file across a cancelled hand-over and a second run: Client.ini names the
// version of the help file that is installed, whenever the runs stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/http/RunFixture.h"
#include "toolkit/IniFile.h"

namespace fs = std::filesystem;

namespace pellucid::test {
namespace {

std::string HelpVersion(const TRunFixture& f) {
  return TIniFile(f.AppDir() / "Client.ini").ReadString("ChmVersion", "Help", "");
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
    EXPECT_FALSE(cancelled.run->UpgraderStarted());
    EXPECT_EQ(ReadFile(f.AppDir() / "help.chm"), "new help pages");
    EXPECT_EQ(HelpVersion(f), "6.1");
  }  // the run ends with its process; here, with its object

  TWholeRun again(f.AppDir());
  ASSERT_TRUE(again.Run());
  EXPECT_TRUE(again.Logged("help6.1.chm.Zzip:已升级,取消下载."));
  EXPECT_EQ(ReadFile(f.AppDir() / "help.chm"), "new help pages");
  EXPECT_EQ(HelpVersion(f), "6.1");
}

}  // namespace
}  // namespace pellucid::test
