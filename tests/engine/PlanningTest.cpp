#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "sign/Sha256.h"
#include "tests/engine/RunHarness.h"
#include "toolkit/IniFile.h"

namespace pellucid::test {
namespace {

const std::filesystem::path kFixtures = PELLUCIDSYNC_FIXTURE_DIR;

// What a file of the installation holds before the judgement.
enum class TKind {
  Version6139,  // a PE file with FileVersion "6.1.3.9"
  NoVersion,    // a PE file without version data
  Bytes10,      // ten plain bytes
  Bytes5,
  Empty,
  Directory,
};

struct TFile {
  std::string Path;  // relative to the program directory, "/" separated
  TKind Kind;
};

struct TPlanCase {
  const char* Name;
  std::vector<TFile> Files;
  TListed Entry;
  std::string ChmVersion;  // the help version in Client.ini
  bool Result;
  std::optional<Txt> Log = {};          // the decision logged after the name, if any
  std::vector<std::string> Gone = {};   // files deleted by the judgement
  std::vector<std::string> Kept = {};   // files that must still exist
  std::string FileNameAfter = {};       // empty: unchanged
  bool Downloaded = false;              // Downloaded set and the pending count raised
  std::optional<std::string> Ini = {};  // [ChmVersion] Help afterwards
};

void Place(const TRunHarness& h, const TFile& file) {
  switch (file.Kind) {
    case TKind::Version6139:
      h.Copy(kFixtures / "with_version.dll", file.Path);
      break;
    case TKind::NoVersion:
      h.Copy(kFixtures / "no_version.dll", file.Path);
      break;
    case TKind::Bytes10:
      h.Write(file.Path, "0123456789");
      break;
    case TKind::Bytes5:
      h.Write(file.Path, "01234");
      break;
    case TKind::Empty:
      h.Write(file.Path, "");
      break;
    case TKind::Directory:
      std::filesystem::create_directories(h.Path(file.Path));
      break;
  }
}

TListed Entry(const std::string& fileName, const std::string& ver = "6.1.3.9",
              const std::string& size = "10") {
  return {fileName, ver, size, "http://127.0.0.1/x"};
}

// The entry as the run read it from its list; planning judges a copy, as the package loop
// judges its own.
TUpdate Received(TRunHarness& h, const TListed& entry) {
  EXPECT_TRUE(h.run.List().ParseUpdateList(HttpListText({entry})));
  return h.run.Entries().back();
}

TEST(CheckEntry, Decisions) {
  const std::vector<TPlanCase> cases = {
      // --- client type
      {"another client type",
       {},
       Entry("Sorvantdesk.exe.bak.Zzip"),
       "",
       false,
       Txt::LogOtherClient},
      {"own client in other letter case",
       {},
       Entry("SORVANTDESK.EXE.Zzip"),
       "",
       true,
       Txt::LogStartDownload},
      // --- installed executables and libraries
      {"installed client is current",
       {{"Sorvantdesk.exe", TKind::Version6139},
        {"DownLoad/Sorvantdesk.exe", TKind::Version6139},
        {"DownLoad/Sorvantdesk.exe.Zzip", TKind::Bytes5}},
       Entry("Sorvantdesk.exe.Zzip"),
       "",
       false,
       Txt::LogUpgraded,
       {"DownLoad/Sorvantdesk.exe", "DownLoad/Sorvantdesk.exe.Zzip"},
       {"Sorvantdesk.exe"}},
      {"version differs only in blanks",
       {{"trade.dll", TKind::Version6139}},
       Entry("trade.dll.Zzip", "6.1.3.9 "),
       "",
       true,
       Txt::LogStartDownload,
       {},
       {"trade.dll"}},
      {"older listed version is fetched too",
       {{"trade.dll", TKind::Version6139}},
       Entry("trade.dll.Zzip", "6.1.3.8"),
       "",
       true,
       Txt::LogStartDownload},
      {"listed version a prefix of the installed one",
       {{"trade.dll", TKind::Version6139}},
       Entry("trade.dll.Zzip", "6.1.3"),
       "",
       true,
       Txt::LogStartDownload},
      {"empty listed version against an installed one",
       {{"trade.dll", TKind::Version6139}},
       Entry("trade.dll.Zzip", ""),
       "",
       true,
       Txt::LogStartDownload},
      {"library without version data and empty Ver",
       {{"trade.bpl", TKind::NoVersion}},
       Entry("trade.bpl.Zzip", ""),
       "",
       false,
       Txt::LogUpgraded},
      {"extension and name in other letter case",
       {{"bin/Trade.DLL", TKind::Version6139}},
       Entry("BIN\\trade.dll.Zzip"),
       "",
       false,
       Txt::LogUpgraded},
      {"text file is never judged installed",
       {{"readme.txt", TKind::NoVersion}},
       Entry("readme.txt.Zzip", ""),
       "",
       true,
       Txt::LogStartDownload},
      // --- prepared and downloaded
      {"prepared file waits",
       {{"DownLoad/trade.dll", TKind::Version6139}, {"DownLoad/trade.dll.Zzip", TKind::Bytes10}},
       Entry("trade.dll.Zzip"),
       "",
       false,
       Txt::LogPrepared,
       {},
       {"DownLoad/trade.dll", "DownLoad/trade.dll.Zzip"}},
      {"listed version a prefix of the prepared one",
       {{"DownLoad/trade.dll", TKind::Version6139}},
       Entry("trade.dll.Zzip", "6.1"),
       "",
       true,
       Txt::LogStartDownload,
       {},
       {"DownLoad/trade.dll"}},
      {"empty listed version against a prepared one",
       {{"DownLoad/trade.dll", TKind::Version6139}},
       Entry("trade.dll.Zzip", ""),
       "",
       true,
       Txt::LogStartDownload,
       {},
       {"DownLoad/trade.dll"}},
      {"complete package",
       {{"DownLoad/a.ini.Zzip", TKind::Bytes10}},
       Entry("a.ini.Zzip"),
       "",
       false,
       Txt::LogDownloaded,
       {},
       {"DownLoad/a.ini.Zzip"},
       "",
       true},
      {"short package is fetched again",
       {{"DownLoad/a.ini.Zzip", TKind::Bytes5}},
       Entry("a.ini.Zzip"),
       "",
       true,
       Txt::LogStartDownload,
       {},
       {"DownLoad/a.ini.Zzip"}},
      {"size with a trailing blank",
       {{"DownLoad/a.ini.Zzip", TKind::Bytes10}},
       Entry("a.ini.Zzip", "", "10 "),
       "",
       true,
       std::nullopt},
      {"size not a number and no package",
       {},
       Entry("a.ini.Zzip", "", "ten"),
       "",
       true,
       Txt::LogStartDownload},
      {"negative size",
       {{"DownLoad/a.ini.Zzip", TKind::Empty}},
       Entry("a.ini.Zzip", "", "-1"),
       "",
       true,
       Txt::LogStartDownload},
      {"three dots removed first",
       {{"DownLoad/ab.dll.Zzip", TKind::Bytes10}},
       Entry("a...b.dll.Zzip"),
       "",
       false,
       Txt::LogDownloaded,
       {},
       {},
       "ab.dll.Zzip",
       true},
      // --- help files
      {"plain help file is always fetched",
       {{"help.chm", TKind::Bytes5}},
       Entry("help.chm.Zzip"),
       "",
       true,
       Txt::LogStartDownload},
      {"versioned help file installed",
       {{"help.chm", TKind::Bytes5},
        {"DownLoad/help.chm", TKind::Bytes5},
        {"DownLoad/help6.1.chm.Zzip", TKind::Bytes5}},
       Entry("help6.1.chm.Zzip"),
       "6.1",
       false,
       Txt::LogUpgraded,
       {"DownLoad/help.chm", "DownLoad/help6.1.chm.Zzip"},
       {"help.chm"}},
      {"versioned help file prepared",
       {{"DownLoad/help.chm", TKind::Bytes10}, {"DownLoad/help6.1.chm.Zzip", TKind::Bytes5}},
       Entry("help6.1.chm.Zzip"),
       "6.1",
       false,
       Txt::LogUpgraded,
       {"DownLoad/help.chm", "DownLoad/help6.1.chm.Zzip"},
       {"help.chm"},
       "",
       false,
       "6.1"},
      {"versioned help file of another version",
       {{"help.chm", TKind::Bytes5}},
       Entry("help6.1.chm.Zzip"),
       "6.0",
       true,
       Txt::LogStartDownload,
       {},
       {"help.chm"}},
      {"upper-case help name is an ordinary file",
       {{"HELP.CHM", TKind::Bytes5}},
       Entry("HELP6.1.CHM.Zzip"),
       "6.1",
       true,
       Txt::LogStartDownload},
      {"help copy that fails is fetched",
       {{"help.chm", TKind::Directory},
        {"DownLoad/help.chm", TKind::Bytes10},
        {"DownLoad/help6.1.chm.Zzip", TKind::Bytes5}},
       Entry("help6.1.chm.Zzip"),
       "6.1",
       true,
       Txt::LogUpgraded,
       {"DownLoad/help6.1.chm.Zzip"},
       {"DownLoad/help.chm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRunHarness h;
    h.HelpVersion = c.ChmVersion;
    for (const auto& file : c.Files) Place(h, file);
    ASSERT_TRUE(h.Start());
    // Start-up has read the help version: an empty Client.ini shows whatever planning writes.
    h.Write("Client.ini", "");
    TUpdate entry = Received(h, c.Entry);
    EXPECT_EQ(TPlanning(h.run.State()).CheckEntry(entry), c.Result);

    const std::string name = c.FileNameAfter.empty() ? c.Entry.FileName : c.FileNameAfter;
    EXPECT_EQ(entry.FileName, name);
    if (c.Log) {
      EXPECT_EQ(h.view.Hints, std::vector<std::string>{name + TranslateText(Builtin(*c.Log), '0')});
    } else {
      EXPECT_TRUE(h.view.Hints.empty());
    }
    EXPECT_EQ(entry.Downloaded, c.Downloaded);
    EXPECT_EQ(h.run.PendingCount(), c.Downloaded ? 1 : 0);
    for (const auto& gone : c.Gone) EXPECT_FALSE(h.Exists(gone)) << gone;
    for (const auto& kept : c.Kept) EXPECT_TRUE(h.Exists(kept)) << kept;
    EXPECT_EQ(TIniFile(h.Path("Client.ini")).Value("ChmVersion", "Help"), c.Ini);
  }
}

// A file without a version resource reads "" and its publisher lists "": where the list gives
// the file's hash, the empty version decides nothing and the hash does, for the installed
// file and for one prepared in the download directory.
TEST(CheckEntry, AnEmptyVersionLeavesTheDecisionToTheFilesHash) {
  const std::string hash = Sha256FileHex(kFixtures / "no_version.dll").value();
  const std::string other = Sha256Hex("another build");
  const struct {
    const char* name;
    const char* placed;
    const std::string& listedHash;
    bool fetched;
    Txt log;
  } cases[] = {
      {"installed, same hash", "lib.dll", hash, false, Txt::LogUpgraded},
      {"installed, other hash", "lib.dll", other, true, Txt::LogStartDownload},
      {"prepared, same hash", "DownLoad/lib.dll", hash, false, Txt::LogPrepared},
      {"prepared, other hash", "DownLoad/lib.dll", other, true, Txt::LogStartDownload},
  };
  for (const auto& c : cases) {
    for (const bool tcp : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (tcp ? ", TCP list" : ", HTTP list"));
      TRunHarness h;
      h.Copy(kFixtures / "no_version.dll", c.placed);
      ASSERT_TRUE(h.Start());
      // The entry as each list form carries it.
      TListStage& list = h.run.List();
      if (tcp) {
        list.ParseTcpList("lib.dll.Zzip&&10&&" + c.listedHash + "#");
      } else {
        ASSERT_TRUE(list.ParseUpdateList(
            "[update]\r\n<FileCount>1</FileCount>\r\n<FileName1>lib.dll.Zzip</FileName1>"
            "<Ver1></Ver1><Size1>10</Size1><Url1>http://127.0.0.1/x</Url1><FileHash1>" +
            c.listedHash + "</FileHash1>\r\n[/update]\r\n"));
      }
      TUpdate entry = h.run.Entries().back();
      ASSERT_EQ(entry.FileHash, c.listedHash);
      h.view.Hints.clear();
      EXPECT_EQ(TPlanning(h.run.State()).CheckEntry(entry), c.fetched);
      EXPECT_EQ(h.view.Hints,
                std::vector<std::string>{"lib.dll.Zzip" + TranslateText(Builtin(c.log), '0')});
    }
  }
}

TEST(CheckEntry, PreparedHelpFileIsInstalled) {
  TRunHarness h;
  h.HelpVersion = "6.1";
  h.Write("DownLoad/help.chm", "help 6.1");
  ASSERT_TRUE(h.Start());
  // Start-up has read the version; a Client.ini without it shows the run's own write, beside a
  // key that must stay.
  h.Write("Client.ini", "[Other]\r\nKey=1\r\n");
  TUpdate entry = Received(h, Entry("help6.1.chm.Zzip"));
  EXPECT_FALSE(TPlanning(h.run.State()).CheckEntry(entry));
  EXPECT_EQ(h.Read("help.chm"), "help 6.1");
  EXPECT_FALSE(h.Exists("DownLoad/help.chm"));
  const TIniFile ini(h.Path("Client.ini"));
  EXPECT_EQ(ini.Value("ChmVersion", "Help"), "6.1");
  EXPECT_EQ(ini.Value("Other", "Key"), "1");
}

// --- names that would leave the program directory are not acted upon

TEST(CheckEntry, NamesLeavingTheProgramDirectoryTouchNothing) {
  const std::vector<std::string> names = {
      "..\\x.dll.Zzip",    "C:\\x.dll.Zzip",           "\\etc\\x.Zzip",
      "a/../../x.Zzip",    "..\\..\\x.dll.Zzip",       "..Zzip.\\..Zzip.\\x.dll.Zzip",
      ".....\\x.dll.Zzip", "help..\\..\\6.1.chm.Zzip", ""};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    TRunHarness h;
    h.HelpVersion = "6.1";
    // Stale copies beside and above the program directory that steps 2 and 6 would delete.
    for (const char* place : {"x.dll", "x.dll.Zzip", "x", "x.Zzip", "DownLoad/x.dll",
                              "DownLoad/x.dll.Zzip", "help.chm", "DownLoad/help.chm"}) {
      h.Copy(kFixtures / "with_version.dll", "../" + std::string(place));
      h.Copy(kFixtures / "with_version.dll", place);
    }
    ASSERT_TRUE(h.Start());
    TUpdate entry = Received(h, Entry(name));
    const auto before = h.Snapshot();
    EXPECT_FALSE(TPlanning(h.run.State()).CheckEntry(entry));
    EXPECT_TRUE(h.view.Hints.empty());
    EXPECT_FALSE(entry.Downloaded);
    EXPECT_EQ(h.Snapshot(), before);
  }
}

}  // namespace
}  // namespace pellucid::test
