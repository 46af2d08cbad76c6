#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "tests/app/RunHarness.h"
#include "tests/support/RunProbe.h"
#include "toolkit/IniFile.h"
#include "toolkit/ZlibDeflater.h"

namespace pellucid::test {
namespace {

std::string Shown(Txt text) { return TranslateText(Builtin(text), '0'); }

// Compressible content large enough to span several inflate chunks.
std::string Content(const std::string& seed, std::size_t size = 300000) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) out += seed + std::to_string(i * 7919 % 1013);
  out.resize(size);
  return out;
}

class UnpackTest : public ::testing::Test {
 protected:
  // Puts a downloaded package into the download directory and lists it.
  void AddPackage(const std::string& fileName, const std::string& bytes) {
    std::string path = "DownLoad/" + fileName;
    std::replace(path.begin(), path.end(), '\\', '/');
    h.Write(path, bytes);
    Add(fileName, true);
  }
  void Add(const std::string& fileName, bool downloaded) {
    TRunProbe(h.run).FUpdateList().push_back({fileName, "", "", "", downloaded});
    if (downloaded) ++TRunProbe(h.run).FPendingCount();
  }
  std::string HelpVersion() const {
    return TIniFile(h.Path("Client.ini")).ReadString("ChmVersion", "Help", "<absent>");
  }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& box : h.view.Boxes) texts.push_back(box.Text);
    return texts;
  }
  void ExpectHandedOn() {
    EXPECT_EQ(h.run.Stage(), kStageConfirm);
    EXPECT_TRUE(TRunProbe(h.run).StageClockArmed());
    ASSERT_FALSE(h.view.Hints.empty());
    EXPECT_EQ(h.view.Hints.back(), Shown(Txt::StartingUpgrader));
  }
  void ExpectFailureBox(const std::string& fileName) {
    ASSERT_EQ(h.view.Boxes.size(), 2U);  // the failure, then the question of the pending count
    const TMessageBox& box = h.view.Boxes[0];
    EXPECT_EQ(box.Text, h.run.FsPath("DownLoad\\" + fileName).string() + Shown(Txt::UnpackFailed));
    EXPECT_EQ(box.Caption, Shown(Txt::UnpackCaption));
    EXPECT_EQ(box.Icon, TBoxIcon::Error);
    EXPECT_EQ(box.Buttons, TBoxButtons::Ok);
    EXPECT_EQ(h.view.Boxes[1].Text, Shown(Txt::ForceUpgradeQuestion));
    EXPECT_EQ(TRunProbe(h.run).FPendingCount(), 1);
  }

  TRunHarness h{1, kStageUnpack};
};

TEST_F(UnpackTest, InflatesBesideThePackageAndHandsOn) {
  const std::string content = Content("trade");
  AddPackage("bin\\trade.dll.Zzip", DeflateBytes(content));
  Add("skipped.dll.Zzip", false);
  h.Write("DownLoad/skipped.dll.Zzip", "not listed as downloaded");
  h.run.UnpackPackages();

  EXPECT_EQ(h.view.BarLefts, std::vector<int>{350});
  EXPECT_EQ(h.view.Captions[TControl::lblPosition], "100%");
  EXPECT_TRUE(h.Read("DownLoad/bin/trade.dll") == content);
  EXPECT_FALSE(h.Exists("DownLoad/bin/trade.dll.Zzip"));
  EXPECT_TRUE(h.Exists("DownLoad/skipped.dll.Zzip"));
  EXPECT_EQ(TRunProbe(h.run).FPendingCount(), 0);
  EXPECT_TRUE(h.view.Boxes.empty());
  EXPECT_EQ(h.view.Hints,
            (std::vector<std::string>{Shown(Txt::UnpackingFile) + "bin\\trade.dll.Zzip......",
                                      Shown(Txt::UnpackDone), Shown(Txt::StartingUpgrader)}));
  ExpectHandedOn();
}

TEST_F(UnpackTest, StageTimerOfTheTcpModes) {
  TRunProbe(h.run).FDownLoadType() = 3;
  AddPackage("a.txt.Zzip", DeflateBytes("a"));
  h.run.UnpackPackages();
  EXPECT_EQ(h.run.Stage(), kStageConfirm);
  EXPECT_TRUE(TRunProbe(h.run).StageClockArmed());
}

TEST_F(UnpackTest, VersionedHelpFileIsCopiedAndRecorded) {
  AddPackage("help5.2.1.chm.Zzip", DeflateBytes("new help"));
  h.Write("Client.ini", "[ChmVersion]\r\nHelp=5.0\r\n");
  h.run.UnpackPackages();
  EXPECT_EQ(h.Read("DownLoad/help.chm"), "new help");
  EXPECT_EQ(h.Read("help.chm"), "new help");
  EXPECT_EQ(HelpVersion(), "5.2.1");
  ExpectHandedOn();
}

// Client.ini names the version of the help file that is installed: the older one goes.
TEST_F(UnpackTest, InstalledHelpFileIsReplacedAndTheVersionWritten) {
  AddPackage("help5.2.1.chm.Zzip", DeflateBytes("new help"));
  h.Write("help.chm", "old help");
  h.Write("Client.ini", "[ChmVersion]\r\nHelp=5.0\r\n");
  h.run.UnpackPackages();
  EXPECT_EQ(h.Read("help.chm"), "new help");
  EXPECT_EQ(HelpVersion(), "5.2.1");
  ExpectHandedOn();
}

TEST_F(UnpackTest, PlainHelpFileIsAnOrdinaryPackage) {
  AddPackage("help.chm.Zzip", DeflateBytes("help"));
  h.run.UnpackPackages();
  EXPECT_EQ(h.Read("DownLoad/help.chm"), "help");
  EXPECT_FALSE(h.Exists("help.chm"));
  EXPECT_EQ(HelpVersion(), "<absent>");
}

TEST_F(UnpackTest, ShortHelpNameHasAnEmptyVersion) {
  AddPackage("a.chm.Zzip", DeflateBytes("help"));
  h.run.UnpackPackages();
  EXPECT_EQ(h.Read("DownLoad/a.chm"), "help");
  EXPECT_EQ(h.Read("a.chm"), "help");
  EXPECT_EQ(HelpVersion(), "");
}

TEST_F(UnpackTest, NewUpgraderReplacesTheInstalledOne) {
  AddPackage("Upgrade.exe.Zzip", DeflateBytes("new upgrader"));
  AddPackage("a.txt.Zzip", DeflateBytes("a"));
  h.Write("Upgrade.exe", "old upgrader");
  h.run.UnpackPackages();
  EXPECT_EQ(h.Read("Upgrade.exe"), "new upgrader");
  EXPECT_FALSE(h.Exists("DownLoad/Upgrade.exe"));
  EXPECT_NE(std::filesystem::status(h.Path("Upgrade.exe")).permissions() &
                std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  ExpectHandedOn();
}

TEST(UnpackUpgrader, OnlyTheUpgraderItselfReplacesTheInstalledOne) {
  struct TCase {
    std::string Package;
    const char* Output;  // where an ordinary file lands in the download directory
  };
  const std::vector<TCase> cases = {
      // --- the upgrader, its name in any letter case ---
      {"Upgrade.exe.Zzip", nullptr},
      {"UPGRADE.EXE.Zzip", nullptr},
      {"upgrade.exe.Zzip", nullptr},
      // --- ordinary files whose names hold the upgrader's ---
      {"Upgrade.exe.config.Zzip", "DownLoad/Upgrade.exe.config"},
      {"x\\Upgrade.exe.Zzip", "DownLoad/x/Upgrade.exe"},
      {"OldUpgrade.exe.Zzip", "DownLoad/OldUpgrade.exe"},
      {"Upgrade.exe.bak.Zzip", "DownLoad/Upgrade.exe.bak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Package);
    TRunHarness h{1, kStageUnpack};
    h.Write("Upgrade.exe", "old upgrader");
    std::string path = "DownLoad/" + c.Package;
    std::replace(path.begin(), path.end(), '\\', '/');
    h.Write(path, DeflateBytes("new"));
    TRunProbe(h.run).FUpdateList().push_back({c.Package, "", "", "", true});
    TRunProbe(h.run).FPendingCount() = 1;
    h.run.UnpackPackages();

    EXPECT_EQ(h.Read("Upgrade.exe"), c.Output ? "old upgrader" : "new");
    if (c.Output) {
      EXPECT_EQ(h.Read(c.Output), "new");
    } else {
      EXPECT_FALSE(h.Exists("DownLoad/Upgrade.exe"));
    }
    EXPECT_TRUE(h.view.Boxes.empty() || h.view.Boxes[0].Icon != TBoxIcon::Error);
  }
}

TEST_F(UnpackTest, UpgraderAloneLeavesNothingToHandOver) {
  AddPackage("Upgrade.exe.Zzip", DeflateBytes("new upgrader"));
  h.run.UnpackPackages();
  EXPECT_EQ(h.Read("Upgrade.exe"), "new upgrader");
  ASSERT_EQ(h.view.Boxes.size(), 1U);
  EXPECT_EQ(h.view.Boxes[0].Text, Shown(Txt::NoFilesToUpgrade));
  EXPECT_EQ(h.view.Boxes[0].Buttons, TBoxButtons::Ok);
  EXPECT_TRUE(h.view.Closed);
  EXPECT_EQ(h.run.Stage(), kStageClosed);
}

TEST_F(UnpackTest, HiddenFilesAndDirectoriesAreNotFilesToHandOver) {
  AddPackage("a.txt.Zzip", std::string());  // empty: counts as unpacked, leaves nothing
  h.Write("DownLoad/.hidden", "x");
  h.Write("DownLoad/sub/file", "x");
  h.run.UnpackPackages();
  EXPECT_EQ(TRunProbe(h.run).FPendingCount(), 0);
  EXPECT_FALSE(h.Exists("DownLoad/a.txt"));
  EXPECT_FALSE(h.Exists("DownLoad/a.txt.Zzip"));
  ASSERT_EQ(h.view.Boxes.size(), 1U);
  EXPECT_EQ(h.view.Boxes[0].Text, Shown(Txt::NoFilesToUpgrade));
  EXPECT_TRUE(h.view.Closed);
}

TEST_F(UnpackTest, StreamOfNothingLeavesNoOutput) {
  AddPackage("a.txt.Zzip", DeflateBytes(""));
  h.Write("DownLoad/other.dll", "waiting");
  h.run.UnpackPackages();
  EXPECT_EQ(TRunProbe(h.run).FPendingCount(), 0);
  EXPECT_FALSE(h.Exists("DownLoad/a.txt"));
  EXPECT_TRUE(h.view.Boxes.empty());
  ExpectHandedOn();
}

// --- damaged packages: never an output that looks complete

struct TDamageCase {
  const char* Name;
  std::string Package;
};

TEST(UnpackDamage, DamagedPackagesAreDeletedWithTheirOutput) {
  const std::string good = DeflateBytes(Content("damage", 200000));
  std::string badCheck = good;
  badCheck.back() = static_cast<char>(badCheck.back() ^ 0x5A);
  const std::vector<TDamageCase> cases = {
      {"garbage", "this is not a zlib stream"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"cut before the check", good.substr(0, good.size() - 2)},
      {"bad Adler-32", badCheck},
      {"trailing bytes", good + "trailing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRunHarness h{1, kStageUnpack};
    h.Write("DownLoad/a.dll.Zzip", c.Package);
    TRunProbe(h.run).FUpdateList().push_back({"a.dll.Zzip", "", "", "", true});
    TRunProbe(h.run).FPendingCount() = 1;
    h.view.Answers = {TBoxAnswer::Ok, TBoxAnswer::No};
    h.run.UnpackPackages();

    EXPECT_FALSE(h.Exists("DownLoad/a.dll"));
    EXPECT_FALSE(h.Exists("DownLoad/a.dll.Zzip"));
    ASSERT_EQ(h.view.Boxes.size(), 2U);
    EXPECT_EQ(h.view.Boxes[0].Text,
              h.run.FsPath("DownLoad\\a.dll.Zzip").string() + Shown(Txt::UnpackFailed));
    EXPECT_EQ(h.view.Boxes[0].Icon, TBoxIcon::Error);
    EXPECT_EQ(h.view.Boxes[1].Buttons, TBoxButtons::YesNo);
    EXPECT_EQ(TRunProbe(h.run).FPendingCount(), 1);
    EXPECT_TRUE(h.view.Closed);  // answered No
  }
}

TEST_F(UnpackTest, MissingPackageIsReportedAndTheRunGoesOn) {
  Add("missing.dll.Zzip", true);
  AddPackage("b.dll.Zzip", DeflateBytes("b"));
  h.run.UnpackPackages();
  ExpectFailureBox("missing.dll.Zzip");
  EXPECT_EQ(h.Read("DownLoad/b.dll"), "b");
  ExpectHandedOn();  // the question was answered Yes
}

TEST_F(UnpackTest, PackageThatNamesItsOwnOutputIsKeptApart) {
  const std::string package = DeflateBytes("x");
  AddPackage("data.bin", package);
  h.Write("DownLoad/keep.txt", "waiting");
  h.run.UnpackPackages();
  ExpectFailureBox("data.bin");
  ExpectHandedOn();
}

TEST_F(UnpackTest, PendingPackagesAskBeforeGoingOn) {
  AddPackage("a.dll.Zzip", DeflateBytes("a"));
  ++TRunProbe(h.run).FPendingCount();  // a fetch that never arrived
  h.view.Answers = {TBoxAnswer::No};
  h.run.UnpackPackages();
  ASSERT_EQ(h.view.Boxes.size(), 1U);
  EXPECT_EQ(h.view.Boxes[0].Text, Shown(Txt::ForceUpgradeQuestion));
  EXPECT_EQ(h.view.Boxes[0].Caption, Shown(Txt::OperationHint));
  EXPECT_EQ(h.view.Boxes[0].Icon, TBoxIcon::Question);
  EXPECT_TRUE(h.view.Closed);
  EXPECT_EQ(h.run.Stage(), kStageClosed);
  EXPECT_FALSE(TRunProbe(h.run).StageClockArmed());
}

TEST_F(UnpackTest, PendingPackagesYesGoesOn) {
  AddPackage("a.dll.Zzip", DeflateBytes("a"));
  ++TRunProbe(h.run).FPendingCount();
  h.view.Answers = {TBoxAnswer::Yes};
  h.run.UnpackPackages();
  EXPECT_EQ(h.view.Boxes.size(), 1U);
  ExpectHandedOn();
}

TEST_F(UnpackTest, CloseWhileAFailureIsShownStopsTheStage) {
  Add("missing.dll.Zzip", true);
  AddPackage("b.dll.Zzip", DeflateBytes("b"));
  h.view.OnAsk = [this](const TMessageBox&) { h.run.Close(); };
  h.run.UnpackPackages();
  EXPECT_EQ(h.run.Stage(), kStageClosed);
  EXPECT_TRUE(h.Exists("DownLoad/b.dll.Zzip"));
  EXPECT_EQ(h.view.Hints.size(), 1U);
}

// --- names from the list never reach outside the download directory

TEST(UnpackSafety, NamesLeavingTheProgramDirectoryTouchNothing) {
  const std::vector<std::string> names = {
      "..\\x.dll.Zzip", "..\\..\\x.dll.Zzip",           "C:\\x.dll.Zzip",        "\\etc\\x.Zzip",
      "a/../../x.Zzip", "..Zzip.\\..Zzip.\\x.dll.Zzip", "help..\\..\\5.chm.Zzip"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    TRunHarness h{1, kStageUnpack};
    const std::string package = DeflateBytes("payload");
    for (const char* place : {"x.dll.Zzip", "x.Zzip", "x.dll", "x", "prog/x.dll.Zzip", "prog/x.dll",
                              "prog/DownLoad/keep.txt"}) {
      h.Write("../" + std::string(place), package);
    }
    const auto before = h.Snapshot();
    TRunProbe(h.run).FUpdateList().push_back({name, "", "", "", true});
    TRunProbe(h.run).FPendingCount() = 1;
    h.view.Answers = {TBoxAnswer::Ok, TBoxAnswer::Yes};
    h.run.UnpackPackages();
    EXPECT_EQ(h.Snapshot(), before);
    ASSERT_FALSE(h.view.Boxes.empty());
    EXPECT_EQ(h.view.Boxes[0].Icon, TBoxIcon::Error);
    EXPECT_EQ(TRunProbe(h.run).FPendingCount(), 1);
  }
}

}  // namespace
}  // namespace pellucid::test
