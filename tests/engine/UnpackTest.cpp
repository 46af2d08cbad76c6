#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "tests/engine/RunHarness.h"
#include "tests/support/FakeTransport.h"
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

// The hand-over question, the box that follows an unpacking that handed on.
std::string HandOverText() {
  return Shown(Txt::HandOverLine1) + "\r\n" + Shown(Txt::HandOverLine2) + "\r\n" +
         Shown(Txt::HandOverLine3);
}

// Whole runs of a list whose packages already wait in the download directory: planning finds
// them complete, so the run goes from the list to unpacking without a fetch.
class UnpackTest : public ::testing::Test {
 protected:
  // Runs until the run closes: the answers in turn, then the hand-over declined, so that no
  // upgrader starts.
  void Run(std::deque<TBoxAnswer> answers = {}) {
    answers.push_back(TBoxAnswer::Cancel);
    h.view.Answers = std::move(answers);
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(h.Finish());
  }
  // A package that planning found complete and that is gone when unpacking begins.
  void RemovedBeforeUnpacking(const std::string& fileName) {
    h.Waiting(fileName, DeflateBytes("gone"));
    h.view.OnStageChanged = [this, fileName](int, int to) {
      if (to == StageNumber(TStage::Unpack))
        std::filesystem::remove(h.Path("DownLoad/" + fileName));
    };
  }
  std::string HelpVersion() const {
    return TIniFile(h.Path("Client.ini")).ReadString("ChmVersion", "Help", "<absent>");
  }
  // The log from the start of unpacking on.
  std::vector<std::string> UnpackHints() const {
    const auto& hints = h.view.Hints;
    const auto start = std::find(hints.begin(), hints.end(), Shown(Txt::StartUnpacking));
    return {start == hints.end() ? start : start + 1, hints.end()};
  }
  // Unpacking handed on to stage 3, whose clock then asked the hand-over question.
  void ExpectHandedOn() {
    const std::pair<int, int> handedOn{StageNumber(TStage::Unpack), StageNumber(TStage::Confirm)};
    EXPECT_NE(std::find(h.view.StageChanges.begin(), h.view.StageChanges.end(), handedOn),
              h.view.StageChanges.end());
    ASSERT_FALSE(h.view.Boxes.empty());
    EXPECT_EQ(h.view.Boxes.back().Text, HandOverText());
    ASSERT_FALSE(h.view.Hints.empty());
    EXPECT_EQ(h.view.Hints.back(), Shown(Txt::StartingUpgrader));
  }
  void ExpectFailureBox(const std::string& fileName) {
    // The failure, the question of the pending count, the hand-over.
    ASSERT_EQ(h.view.Boxes.size(), 3U);
    const TMessageBox& box = h.view.Boxes[0];
    EXPECT_EQ(box.Text,
              h.run.State().FsPath("DownLoad\\" + fileName).string() + Shown(Txt::UnpackFailed));
    EXPECT_EQ(box.Caption, Shown(Txt::UnpackCaption));
    EXPECT_EQ(box.Icon, TBoxIcon::Error);
    EXPECT_EQ(box.Buttons, TBoxButtons::Ok);
    EXPECT_EQ(h.view.Boxes[1].Text, Shown(Txt::ForceUpgradeQuestion));
    EXPECT_EQ(h.run.PendingCount(), 1);
  }

  TRunHarness h{TRunHarness::TDrive::Scripted};
};

TEST_F(UnpackTest, InflatesBesideThePackageAndHandsOn) {
  const std::string content = Content("trade");
  h.Waiting("bin\\trade.dll.Zzip", DeflateBytes(content));
  // Another client type's package: planning passes it over, so it is not downloaded.
  h.Waiting("Sorvantdesk.exe.bak.Zzip", "another client type");
  Run();

  EXPECT_EQ(h.view.BarLefts, std::vector<int>{350});
  EXPECT_EQ(h.view.Captions[TControl::lblPosition], "100%");
  EXPECT_TRUE(h.Read("DownLoad/bin/trade.dll") == content);
  EXPECT_FALSE(h.Exists("DownLoad/bin/trade.dll.Zzip"));
  EXPECT_TRUE(h.Exists("DownLoad/Sorvantdesk.exe.bak.Zzip"));
  EXPECT_EQ(h.run.PendingCount(), 0);
  EXPECT_EQ(h.view.Boxes.size(), 1U);  // the hand-over alone
  EXPECT_EQ(UnpackHints(),
            (std::vector<std::string>{Shown(Txt::UnpackingFile) + "bin\\trade.dll.Zzip......",
                                      Shown(Txt::UnpackDone), Shown(Txt::StartingUpgrader)}));
  ExpectHandedOn();
}

TEST_F(UnpackTest, StageTimerOfTheTcpModes) {
  h.Mode = 3;
  h.Waiting("a.txt.Zzip", DeflateBytes("a"));
  Run();
  ExpectHandedOn();
}

TEST_F(UnpackTest, VersionedHelpFileIsCopiedAndRecorded) {
  h.Waiting("help5.2.1.chm.Zzip", DeflateBytes("new help"));
  h.HelpVersion = "5.0";
  Run();
  EXPECT_EQ(h.Read("DownLoad/help.chm"), "new help");
  EXPECT_EQ(h.Read("help.chm"), "new help");
  EXPECT_EQ(HelpVersion(), "5.2.1");
  ExpectHandedOn();
}

// Client.ini names the version of the help file that is installed: the older one goes.
TEST_F(UnpackTest, InstalledHelpFileIsReplacedAndTheVersionWritten) {
  h.Waiting("help5.2.1.chm.Zzip", DeflateBytes("new help"));
  h.Write("help.chm", "old help");
  h.HelpVersion = "5.0";
  Run();
  EXPECT_EQ(h.Read("help.chm"), "new help");
  EXPECT_EQ(HelpVersion(), "5.2.1");
  ExpectHandedOn();
}

TEST_F(UnpackTest, PlainHelpFileIsAnOrdinaryPackage) {
  h.Waiting("help.chm.Zzip", DeflateBytes("help"));
  Run();
  EXPECT_EQ(h.Read("DownLoad/help.chm"), "help");
  EXPECT_FALSE(h.Exists("help.chm"));
  EXPECT_EQ(HelpVersion(), "<absent>");
}

TEST_F(UnpackTest, ShortHelpNameHasAnEmptyVersion) {
  h.Waiting("a.chm.Zzip", DeflateBytes("help"));
  Run();
  EXPECT_EQ(h.Read("DownLoad/a.chm"), "help");
  EXPECT_EQ(h.Read("a.chm"), "help");
  EXPECT_EQ(HelpVersion(), "");
}

TEST_F(UnpackTest, NewUpgraderReplacesTheInstalledOne) {
  h.Waiting("Upgrade.exe.Zzip", DeflateBytes("new upgrader"));
  h.Waiting("a.txt.Zzip", DeflateBytes("a"));
  h.Write("Upgrade.exe", "old upgrader");
  Run();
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
    TRunHarness h{TRunHarness::TDrive::Scripted};
    h.Write("Upgrade.exe", "old upgrader");
    h.Waiting(c.Package, DeflateBytes("new"));
    // No upgrader starts: the hand-over, where there is one, is declined.
    h.view.DefaultAnswer = TBoxAnswer::Cancel;
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(h.Finish());

    EXPECT_EQ(h.Read("Upgrade.exe"), c.Output ? "old upgrader" : "new");
    if (c.Output) {
      EXPECT_EQ(h.Read(c.Output), "new");
    } else {
      EXPECT_FALSE(h.Exists("DownLoad/Upgrade.exe"));
    }
    EXPECT_TRUE(h.view.Boxes.empty() || h.view.Boxes[0].Icon != TBoxIcon::Error);
  }
}

// A release of data files only: everything it prepared lies in folders of the download
// directory.
TEST_F(UnpackTest, FilesInSubFoldersAloneAreHandedOver) {
  h.Waiting("quotes\\markets.dat.Zzip", DeflateBytes("prices"));
  Run();
  EXPECT_EQ(h.Read("DownLoad/quotes/markets.dat"), "prices");
  ExpectHandedOn();
}

TEST_F(UnpackTest, UpgraderAloneLeavesNothingToHandOver) {
  h.Waiting("Upgrade.exe.Zzip", DeflateBytes("new upgrader"));
  Run();
  EXPECT_EQ(h.Read("Upgrade.exe"), "new upgrader");
  ASSERT_EQ(h.view.Boxes.size(), 1U);
  EXPECT_EQ(h.view.Boxes[0].Text, Shown(Txt::NoFilesToUpgrade));
  EXPECT_EQ(h.view.Boxes[0].Buttons, TBoxButtons::Ok);
  EXPECT_TRUE(h.view.Closed);
  EXPECT_EQ(h.run.Stage(), TStage::Closed);
}

TEST_F(UnpackTest, HiddenFilesDirectoriesAndPackagesAreNotFilesToHandOver) {
  h.Waiting("a.txt.Zzip", std::string());  // empty: counts as unpacked, leaves nothing
  h.Write("DownLoad/.hidden", "x");
  h.Write("DownLoad/sub/.hidden", "x");
  std::filesystem::create_directories(h.Path("DownLoad/empty"));
  h.Write("DownLoad/sub/part.bin.Zzip", "a package cut short");
  Run();
  EXPECT_EQ(h.run.PendingCount(), 0);
  EXPECT_FALSE(h.Exists("DownLoad/a.txt"));
  EXPECT_FALSE(h.Exists("DownLoad/a.txt.Zzip"));
  ASSERT_EQ(h.view.Boxes.size(), 1U);
  EXPECT_EQ(h.view.Boxes[0].Text, Shown(Txt::NoFilesToUpgrade));
  EXPECT_TRUE(h.view.Closed);
}

TEST_F(UnpackTest, StreamOfNothingLeavesNoOutput) {
  h.Waiting("a.txt.Zzip", DeflateBytes(""));
  h.Write("DownLoad/other.dll", "waiting");
  Run();
  EXPECT_EQ(h.run.PendingCount(), 0);
  EXPECT_FALSE(h.Exists("DownLoad/a.txt"));
  EXPECT_EQ(h.view.Boxes.size(), 1U);  // the hand-over alone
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
    TRunHarness h{TRunHarness::TDrive::Scripted};
    h.Waiting("a.dll.Zzip", c.Package);
    h.view.Answers = {TBoxAnswer::Ok, TBoxAnswer::No};
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(h.Finish());

    EXPECT_FALSE(h.Exists("DownLoad/a.dll"));
    EXPECT_FALSE(h.Exists("DownLoad/a.dll.Zzip"));
    ASSERT_EQ(h.view.Boxes.size(), 2U);
    EXPECT_EQ(h.view.Boxes[0].Text,
              h.run.State().FsPath("DownLoad\\a.dll.Zzip").string() + Shown(Txt::UnpackFailed));
    EXPECT_EQ(h.view.Boxes[0].Icon, TBoxIcon::Error);
    EXPECT_EQ(h.view.Boxes[1].Buttons, TBoxButtons::YesNo);
    EXPECT_EQ(h.run.PendingCount(), 1);
    EXPECT_TRUE(h.view.Closed);  // answered No
  }
}

TEST_F(UnpackTest, MissingPackageIsReportedAndTheRunGoesOn) {
  RemovedBeforeUnpacking("missing.dll.Zzip");
  h.Waiting("b.dll.Zzip", DeflateBytes("b"));
  Run({TBoxAnswer::Ok, TBoxAnswer::Yes});
  ExpectFailureBox("missing.dll.Zzip");
  EXPECT_EQ(h.Read("DownLoad/b.dll"), "b");
  ExpectHandedOn();  // the question was answered Yes
}

TEST_F(UnpackTest, PackageThatNamesItsOwnOutputIsKeptApart) {
  h.Waiting("data.bin", DeflateBytes("x"));
  h.Write("DownLoad/keep.txt", "waiting");
  Run({TBoxAnswer::Ok, TBoxAnswer::Yes});
  ExpectFailureBox("data.bin");
  ExpectHandedOn();
}

TEST_F(UnpackTest, PendingPackagesAskBeforeGoingOn) {
  h.Waiting("a.dll.Zzip", DeflateBytes("a"));
  // A fetch that fails leaves its package pending.
  h.Served("b.dll.Zzip", {.End = TFakeEnd::Refused, .Bytes = DeflateBytes("b")});
  Run({TBoxAnswer::Ok, TBoxAnswer::No});
  ASSERT_EQ(h.view.Boxes.size(), 2U);  // the refusal, then the question
  const TMessageBox& question = h.view.Boxes[1];
  EXPECT_EQ(question.Text, Shown(Txt::ForceUpgradeQuestion));
  EXPECT_EQ(question.Caption, Shown(Txt::OperationHint));
  EXPECT_EQ(question.Icon, TBoxIcon::Question);
  EXPECT_TRUE(h.view.Closed);
  EXPECT_EQ(h.run.Stage(), TStage::Closed);
  EXPECT_FALSE(TRunProbe(h.run).StageClockArmed());
}

TEST_F(UnpackTest, PendingPackagesYesGoesOn) {
  h.Waiting("a.dll.Zzip", DeflateBytes("a"));
  h.Served("b.dll.Zzip", {.End = TFakeEnd::Refused, .Bytes = DeflateBytes("b")});
  Run({TBoxAnswer::Ok, TBoxAnswer::Yes});
  EXPECT_EQ(h.view.Boxes.size(), 3U);  // the refusal, the question, the hand-over
  EXPECT_EQ(h.view.Boxes[1].Text, Shown(Txt::ForceUpgradeQuestion));
  ExpectHandedOn();
}

TEST_F(UnpackTest, CloseWhileAFailureIsShownStopsTheStage) {
  RemovedBeforeUnpacking("missing.dll.Zzip");
  h.Waiting("b.dll.Zzip", DeflateBytes("b"));
  h.view.OnAsk = [this](const TMessageBox&) { h.run.Close(); };
  Run();
  EXPECT_EQ(h.run.Stage(), TStage::Closed);
  EXPECT_TRUE(h.Exists("DownLoad/b.dll.Zzip"));
  EXPECT_EQ(UnpackHints().size(), 1U);
}

// --- names from the list never reach outside the download directory

TEST(UnpackSafety, NamesLeavingTheProgramDirectoryTouchNothing) {
  struct TCase {
    std::string Name;
    bool Unpacked;  // planning passes the package on to unpacking
  };
  const std::vector<TCase> cases = {
      // Planning refuses these names: the run passes them over.
      {"..\\x.dll.Zzip", false},
      {"..\\..\\x.dll.Zzip", false},
      {"C:\\x.dll.Zzip", false},
      {"\\etc\\x.Zzip", false},
      {"a/../../x.Zzip", false},
      {"..Zzip.\\..Zzip.\\x.dll.Zzip", false},
      {"help..\\..\\5.chm.Zzip", false},
      // The package and its name stay inside, and it waits complete; the help file's plain
      // name, "..\\.chm", does not, and unpacking refuses it.
      {"..a\\a.chm.Zzip", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRunHarness h{TRunHarness::TDrive::Scripted};
    const std::string package = DeflateBytes("payload");
    for (const char* place : {"x.dll.Zzip", "x.Zzip", "x.dll", "x", "prog/x.dll.Zzip", "prog/x.dll",
                              "prog/DownLoad/keep.txt", "prog/.chm", ".chm"}) {
      h.Write("../" + std::string(place), package);
    }
    if (c.Unpacked) {
      h.Waiting(c.Name, package);
      h.view.Answers = {TBoxAnswer::Ok, TBoxAnswer::Yes, TBoxAnswer::Cancel};
    } else {
      h.List({.FileName = c.Name, .Size = std::to_string(package.size())});
      h.view.Answers = {TBoxAnswer::Cancel};
    }
    ASSERT_TRUE(h.Start());
    const auto before = h.Snapshot();
    ASSERT_TRUE(h.Finish());
    EXPECT_EQ(h.Snapshot(), before);
    ASSERT_FALSE(h.view.Boxes.empty());
    EXPECT_EQ(h.view.Boxes[0].Icon == TBoxIcon::Error, c.Unpacked);
    EXPECT_EQ(h.run.PendingCount(), c.Unpacked ? 1 : 0);
  }
}

}  // namespace
}  // namespace pellucid::test
