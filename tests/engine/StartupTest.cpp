#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/engine/StartupFixture.h"
#include "tests/support/RunProbe.h"
#include "wiring/TransportChoice.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;

const std::string kListPath = "Download/update.txt";

template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& row) {
  return row.param.name;
}

// ---- the list URL

struct UrlCase {
  const char* name;
  std::string iniLine;  // the URL line, or empty for none
  std::string listUrl;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class ListUrl : public StartupFixture, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(ListUrl, IsBuiltFromTheBaseUrl) {
  const UrlCase& c = GetParam();
  WriteOnlineSection(c.iniLine);
  TUpdateRun& run = Started();
  ASSERT_TRUE(created_);
  EXPECT_EQ(TRunProbe(run).FListUrl(), c.listUrl);
}

const std::string kLongUrl = "http://example.test/" + std::string(280, 'a');

INSTANTIATE_TEST_SUITE_P(Startup, ListUrl,
                         ::testing::Values(UrlCase{"EndsInSlash", "URL=http://10.1.2.3/upd/\r\n",
                                                   "http://10.1.2.3/upd/" + kListPath},
                                           UrlCase{"NoSlashAtEnd", "URL=http://10.1.2.3/upd\r\n",
                                                   "http://10.1.2.3/upd/" + kListPath},
                                           UrlCase{"NoSlashAtAll", "URL=updates\r\n",
                                                   "updates/" + kListPath},
                                           UrlCase{"Empty", "URL=\r\n", kListPath},
                                           UrlCase{"Missing", "", "http://127.0.0.1/" + kListPath},
                                           UrlCase{"CutTo255", "URL=" + kLongUrl + "\r\n",
                                                   (kLongUrl + "/" + kListPath).substr(0, 255)}),
                         CaseName<UrlCase>);

// ---- the transport mode

struct ModeCase {
  const char* name;
  std::string iniLine;
  int mode;
  bool stageClock, listPageShown;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class TransportMode : public StartupFixture, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(TransportMode, ArmsTheTimerOfTheMode) {
  const ModeCase& c = GetParam();
  WriteOnlineSection(c.iniLine + "URL=10.0.0.1 3800\r\n");
  view_.Page = -1;
  TUpdateRun& run = Started();
  ASSERT_TRUE(created_);
  EXPECT_EQ(TRunProbe(run).FDownLoadType(), c.mode);
  EXPECT_EQ(TRunProbe(run).StageClockArmed(), c.stageClock);
  EXPECT_EQ(view_.Page, c.listPageShown ? 0 : -1);
  // A mode without a transport ends the run at once; the window stays for the user to close.
  EXPECT_EQ(run.Stage(), c.stageClock ? TStage::List : TStage::Closed);
  EXPECT_EQ(run.Ended(), !c.stageClock);
  // Address and port are taken in the TCP modes only.
  const bool tcp = c.mode == 2 || c.mode == 3;
  EXPECT_EQ(TRunProbe(run).FTcpAddr(), tcp ? "10.0.0.1" : "");
  EXPECT_EQ(TRunProbe(run).FTcpPort(), tcp ? "3800" : "");
  EXPECT_TRUE(view_.Boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Startup, TransportMode,
    ::testing::Values(ModeCase{"Http", "DownLoadType=1\r\n", 1, true, true},
                      ModeCase{"Tcp2", "DownLoadType=2\r\n", 2, true, false},
                      ModeCase{"Tcp3", "DownLoadType=3\r\n", 3, true, false},
                      ModeCase{"NotANumber", "DownLoadType=abc\r\n", 1, true, true},
                      ModeCase{"Missing", "", 1, true, true},
                      ModeCase{"Unknown", "DownLoadType=7\r\n", 7, false, false}),
    CaseName<ModeCase>);

TEST_F(StartupFixture, TcpAddressAndPortAreTheFirstTwoWords) {
  struct Case {
    std::string url, addr, port;
  };
  const Case cases[] = {
      {"10.0.0.1 3800", "10.0.0.1", "3800"},
      {"10.0.0.1", "10.0.0.1", ""},
      {"10.0.0.1 3800 spare", "10.0.0.1", "3800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    WriteOnlineSection("DownLoadType=2\r\nURL=" + c.url + "\r\n");
    TUpdateRun& run = Started();
    EXPECT_EQ(TRunProbe(run).FTcpAddr(), c.addr);
    EXPECT_EQ(TRunProbe(run).FTcpPort(), c.port);
    EXPECT_EQ(TRunProbe(run).FUrl(), c.url);
  }
}

TEST_F(StartupFixture, HelpVersionIsReadAndEmptyWithoutItsSection) {
  WriteOnlineSection("DownLoadType=1\r\n");
  EXPECT_EQ(TRunProbe(Started()).FChmVersion(), "");

  WriteFile("Client.ini", Gbk("[在线升级]\r\nDownLoadType=1\r\n[ChmVersion]\r\nHelp=5.2.1\r\n"));
  EXPECT_EQ(TRunProbe(Started()).FChmVersion(), "5.2.1");
}

// ---- the command line

TEST_F(StartupFixture, OnlyTheFirstArgumentCounts) {
  WriteOnlineSection("DownLoadType=1\r\n");
  TUpdateRun& run = Started({"Sorvantdesk.exe", "Other.exe"});
  ASSERT_TRUE(created_);
  EXPECT_EQ(TRunProbe(run).FClientExe(), "Sorvantdesk.exe");
  EXPECT_TRUE(TRunProbe(run).StageClockArmed());
}

TEST_F(StartupFixture, RunRefusesToStartWithoutTheClientArgument) {
  WriteOnlineSection("DownLoadType=1\r\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    SCOPED_TRACE(args.size());
    view_.Boxes.clear();
    TUpdateRun& run = Started(args);
    EXPECT_FALSE(created_);
    EXPECT_TRUE(run.EndRequested());
    ASSERT_EQ(view_.Boxes.size(), 1u);
    EXPECT_EQ(Utf8(view_.Boxes[0].Text), "自动升级程序必须从客户端菜单中启动！");
    EXPECT_EQ(Utf8(view_.Boxes[0].Caption), "升级提示");
    EXPECT_EQ(view_.Boxes[0].Icon, TBoxIcon::Warning);
    EXPECT_EQ(view_.Boxes[0].Buttons, TBoxButtons::Ok);
    EXPECT_FALSE(TRunProbe(run).StageClockArmed());
    EXPECT_FALSE(fs::exists(Dir() / "DownLoad"));
  }
}

// ---- Client.ini

TEST_F(StartupFixture, MissingConfigurationShowsItsBoxAndAsksToEnd) {
  TUpdateRun& run = Started();
  ASSERT_TRUE(created_);
  EXPECT_TRUE(run.EndRequested());
  ASSERT_EQ(view_.Boxes.size(), 1u);
  EXPECT_EQ(Utf8(view_.Boxes[0].Text), "配置文件不存在！");
  EXPECT_EQ(Utf8(view_.Boxes[0].Caption), "操作提示");
  EXPECT_EQ(view_.Boxes[0].Icon, TBoxIcon::Error);
  EXPECT_EQ(view_.Boxes[0].Buttons, TBoxButtons::Ok);
  // The defaults are read all the same.
  EXPECT_EQ(TRunProbe(run).FDownLoadType(), 1);
  EXPECT_EQ(TRunProbe(run).FUrl(), "http://127.0.0.1/");
  EXPECT_EQ(TRunProbe(run).FListUrl(), "http://127.0.0.1/" + kListPath);
}

TEST_F(StartupFixture, ConfigurationPresentAsksNothing) {
  WriteOnlineSection("DownLoadType=1\r\n");
  TUpdateRun& run = Started();
  EXPECT_FALSE(run.EndRequested());
  EXPECT_TRUE(view_.Boxes.empty());
}

TEST_F(StartupFixture, UnreadableConfigurationGivesDefaultsNeverACrash) {
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 37 + 11) % 256);
  const std::string longLine(10 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"binary", garbage},
      {"one 10 MB line", longLine},
      {"10 MB line in the section", Gbk("[在线升级]\r\nURL=") + longLine + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("Client.ini", c.bytes);
    view_.Boxes.clear();
    TUpdateRun& run = Started();
    ASSERT_TRUE(created_);
    EXPECT_EQ(TRunProbe(run).FDownLoadType(), 1);
    EXPECT_LE(TRunProbe(run).FListUrl().size(), 255u);
    EXPECT_TRUE(view_.Boxes.empty());
  }
}

TEST_F(StartupFixture, DirectoryInPlaceOfTheConfigurationCountsAsMissing) {
  fs::create_directory(Dir() / "Client.ini");
  TUpdateRun& run = Started();
  ASSERT_TRUE(created_);
  EXPECT_TRUE(run.EndRequested());
  ASSERT_EQ(view_.Boxes.size(), 1u);
  EXPECT_EQ(Utf8(view_.Boxes[0].Text), "配置文件不存在！");
  EXPECT_EQ(TRunProbe(run).FDownLoadType(), 1);
}

TEST_F(StartupFixture, ConfigurationNameIgnoresLetterCase) {
  WriteFile("CLIENT.INI", Gbk("[在线升级]\r\nDownLoadType=2\r\n"));
  TUpdateRun& run = Started();
  EXPECT_FALSE(run.EndRequested());
  EXPECT_EQ(TRunProbe(run).FDownLoadType(), 2);
}

// ---- program and download directories

TEST_F(StartupFixture, ProgramPathEndsInASeparatorAndDownloadDirectoryIsCreated) {
  WriteOnlineSection("DownLoadType=1\r\n");
  TUpdateRun& run = Started();
  EXPECT_EQ(TRunProbe(run).FAppPath(), (Dir() / "").string());
  EXPECT_TRUE(fs::is_directory(Dir() / "DownLoad"));
  EXPECT_EQ(TRunProbe(run).FFileIndex(), 0);
  EXPECT_TRUE(run.Entries().empty());
}

TEST_F(StartupFixture, ExistingDownloadDirectoryInOtherCaseCounts) {
  WriteOnlineSection("DownLoadType=1\r\n");
  fs::create_directory(Dir() / "Download");
  TUpdateRun& run = Started();
  ASSERT_TRUE(created_);
  EXPECT_TRUE(view_.Boxes.empty());
  EXPECT_FALSE(fs::exists(Dir() / "DownLoad"));
  EXPECT_EQ(run.State().FsPath("DownLoad"), Dir() / "Download");
  EXPECT_TRUE(TRunProbe(run).StageClockArmed());
}

TEST_F(StartupFixture, DownloadDirectoryThatCannotBeMadeStopsStartUp) {
  WriteOnlineSection("DownLoadType=1\r\n");
  struct Case {
    const char* name;
    fs::path appDir;
    fs::path downloadDir;
  };
  WriteFile("DownLoad", "a file in the way");
  const Case cases[] = {
      {"a file in its place", Dir(), Dir() / "DownLoad"},
      {"program directory missing (one level only)", Dir() / "gone", Dir() / "gone" / "DownLoad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_.Boxes.clear();
    TUpdateRun& run = NewRun(c.appDir);
    EXPECT_TRUE(run.FormCreate({"Sorvantdesk.exe"}));
    ASSERT_EQ(view_.Boxes.size(), 1u);
    EXPECT_EQ(view_.Boxes[0].Text, Gbk(c.downloadDir.string()));
    EXPECT_EQ(view_.Boxes[0].Icon, TBoxIcon::Error);
    EXPECT_EQ(view_.Boxes[0].Buttons, TBoxButtons::Ok);
    // Configuration is not read and no stage is armed.
    EXPECT_EQ(TRunProbe(run).FDownLoadType(), 0);
    EXPECT_TRUE(run.Ended());
  }
  EXPECT_FALSE(fs::exists(Dir() / "gone"));
}

// ---- one run per installation

TEST_F(StartupFixture, SecondRunOnAnInstallationTouchesNothing) {
  WriteOnlineSection("DownLoadType=1\r\n");
  TUpdateRun& first = Started();
  ASSERT_TRUE(created_);
  // A temporary file the first run may be writing this moment.
  WriteFile("DownLoad/.psync~a.dll.1.0", "being written");

  TRecordingView secondView;
  TUpdateRun second(secondView, TRunOptions{Dir(), {}, kNoTickMs}, MakeTransport);
  secondView.Attach(&second);
  EXPECT_FALSE(second.FormCreate({"Sorvantdesk.exe"}));
  EXPECT_TRUE(second.EndRequested());
  ASSERT_EQ(secondView.Boxes.size(), 1u);
  EXPECT_EQ(Utf8(secondView.Boxes[0].Text), "另一个升级程序正在运行,本次升级退出.");
  EXPECT_EQ(Utf8(secondView.Boxes[0].Caption), "升级提示");
  EXPECT_EQ(secondView.Boxes[0].Icon, TBoxIcon::Warning);
  EXPECT_FALSE(TRunProbe(second).StageClockArmed());
  EXPECT_TRUE(fs::exists(Dir() / "DownLoad" / ".psync~a.dll.1.0"));
  EXPECT_TRUE(TRunProbe(first).StageClockArmed());

  // Once the first run is gone, the next one starts and clears what it left.
  run_.reset();
  TUpdateRun& third = Started();
  EXPECT_TRUE(created_);
  EXPECT_TRUE(TRunProbe(third).StageClockArmed());
  EXPECT_FALSE(fs::exists(Dir() / "DownLoad" / ".psync~a.dll.1.0"));
}

TEST_F(StartupFixture, LeftoversOfAKilledRunAreRemovedAndNothingElse) {
  WriteOnlineSection("DownLoadType=1\r\n");
  fs::create_directories(Dir() / "DownLoad" / "sub");
  fs::create_directories(Dir() / "bin");
  for (const char* name : {"DownLoad/.psync~a.dll.1.0", "DownLoad/sub/.psync~b.dll.1.1",
                           ".psync~Upgrade.exe.1.2", ".psync~Client.ini.1.3"}) {
    WriteFile(name, "left over");
  }
  for (const char* name :
       {"DownLoad/a.dll", "DownLoad/sub/b.dll", "Upgrade.exe", "bin/.psync~c.dll.1.4"}) {
    WriteFile(name, "kept");
  }
  Started();
  ASSERT_TRUE(created_);
  for (const char* name : {"DownLoad/.psync~a.dll.1.0", "DownLoad/sub/.psync~b.dll.1.1",
                           ".psync~Upgrade.exe.1.2", ".psync~Client.ini.1.3"}) {
    EXPECT_FALSE(fs::exists(Dir() / name)) << name;
  }
  // Outside the download directory only the program directory's own top is swept.
  for (const char* name :
       {"DownLoad/a.dll", "DownLoad/sub/b.dll", "Upgrade.exe", "bin/.psync~c.dll.1.4"}) {
    EXPECT_TRUE(fs::exists(Dir() / name)) << name;
  }
}

// ---- the show handler

TEST_F(StartupFixture, ShowTranslatesTheWindowAndSetsTitleAndColumns) {
  WriteOnlineSection("DownLoadType=1\r\n");
  TUpdateRun& run = Started();
  EXPECT_FALSE(TRunProbe(run).FAskOnClose());
  run.FormShow();
  EXPECT_EQ(view_.TranslatedModule, "Pellucidsync");
  ASSERT_EQ(view_.ColumnCaptions.size(), 3u);
  EXPECT_EQ(Utf8(view_.ColumnCaptions[0]), "文件名");
  EXPECT_EQ(Utf8(view_.ColumnCaptions[1]), "大小");
  EXPECT_EQ(Utf8(view_.ColumnCaptions[2]), "版本");
  // The test has no version data of its own: the title ends in "-V".
  EXPECT_EQ(Utf8(view_.Captions[TControl::Window]), "在线升级-V");
  EXPECT_TRUE(TRunProbe(run).FAskOnClose());
}

}  // namespace
}  // namespace pellucid::test
