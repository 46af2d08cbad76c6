// Whole update runs in mode 1 against nginx: a fresh run, a resumed one and a current one over
// http:// and https://, and the runs whose outcome does not depend on the scheme.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ListStage.h"
#include "engine/UpdateRun.h"
#include "tests/http/RunFixture.h"
#include "tests/http/TestPki.h"
#include "toolkit/IniFile.h"
#include "toolkit/ZlibInflater.h"
#include "wiring/TransportChoice.h"

namespace fs = std::filesystem;

namespace pellucid::test {
namespace {

const fs::path kFixtures = PELLUCIDSYNC_FIXTURE_DIR;

// One file for each way a version is found: the executable carries a version resource, the help
// file has 6.1 in its name, and data.txt has none. The subfolder makes the path separator matter.
void MakeRelease(const TRunFixture& f) {
  fs::create_directories(f.Release() / "sub");
  fs::copy_file(kFixtures / "with_version.dll", f.Release() / "Sorvantdesk.exe");
  // Random bytes hardly compress, so the package stays about as large as the file and half of it
  // is still a sizeable partial download.
  WriteFile(f.Release() / "sub" / "data.txt", RandomBytes(300 * 1024, 7));
  WriteFile(f.Release() / "help6.1.chm", "help pages");
}

// ---- the same runs in the clear and over TLS

enum class TScheme { Http, Https };

const char* SchemeName(TScheme scheme) { return scheme == TScheme::Https ? "Https" : "Http"; }
// googletest finds this overload by the type of its argument and uses it to print the parameter in
// failure messages.
void PrintTo(TScheme scheme, std::ostream* os) { *os << SchemeName(scheme); }

// The release served at an http:// or an https:// URL; over https with a certificate from the
// test CA, which the client trusts through its CA file.
class HttpRun : public ::testing::TestWithParam<TScheme> {
 protected:
  bool Tls() const { return GetParam() == TScheme::Https; }
  // The folder of the run, named after the scheme.
  std::string RunName(const std::string& scenario) const {
    // Keeps the http and https variants of one scenario under different names.
    return (Tls() ? "tls-" : "") + scenario;
  }
  // Publishes and serves the release, and installs the client that updates from it.
  void ServeAndInstall(TRunFixture& f) const {
    if (!Tls()) {
      ASSERT_TRUE(f.PublishAndServe());
      f.InstallClient();
      return;
    }
    // The certificate is issued for localhost because that is the host in the server's https URL.
    // The client gets its CA file line at installation, and the CA itself is put in place
    // afterwards.
    const TTestPki pki(f.Scratch("pki"));
    ASSERT_TRUE(f.PublishAndServe("0", pki.Issued("localhost")));
    f.InstallClient(kCaFileLine);
    TrustTestCa(f, pki);
  }
};

// Questions and notices are part of a normal run, so just the error icon counts as a failure, and
// the text of the box is printed with it.
void ExpectNoErrorBox(const TWholeRun& whole) {
  for (const TMessageBox& box : whole.view.Boxes) {
    EXPECT_NE(box.Icon, TBoxIcon::Error) << Utf8(box.Text);
  }
}

TEST_P(HttpRun, FreshRunDownloadsUnpacksAndHandsOver) {
  TRunFixture f(RunName("fresh"));
  MakeRelease(f);
  ASSERT_NO_FATAL_FAILURE(ServeAndInstall(f));
  fs::copy_file(kFixtures / "no_version.dll", f.AppDir() / "Sorvantdesk.exe");

  TWholeRun whole(f.AppDir());
  ASSERT_TRUE(whole.Run());
  ExpectNoErrorBox(whole);
  EXPECT_TRUE(whole.run->Outcome().End == TRunEnd::UpgraderStarted);
  EXPECT_EQ(ReadFile(f.AppDir() / "DownLoad" / "Sorvantdesk.exe"),
            ReadFile(f.Release() / "Sorvantdesk.exe"));
  EXPECT_EQ(ReadFile(f.AppDir() / "DownLoad" / "sub" / "data.txt"),
            ReadFile(f.Release() / "sub" / "data.txt"));
  EXPECT_EQ(ReadFile(f.AppDir() / "help.chm"), "help pages");
  // A package fetched from nothing reports its whole size.
  for (const TTransferOutcome& transfer : whole.view.Transfers) {
    if (!transfer.Source.ends_with("data.txt.Zzip")) continue;
    EXPECT_EQ(transfer.Bytes, static_cast<std::int64_t>(fs::file_size(f.Served() / "Download" /
                                                                      "sub" / "data.txt.Zzip")));
  }
  EXPECT_FALSE(fs::exists(f.AppDir() / "DownLoad" / "sub" / "data.txt.Zzip"));
  EXPECT_EQ(TIniFile(f.AppDir() / "Client.ini").ReadString("ChmVersion", "Help", ""), "6.1");

  ASSERT_TRUE(RunEventsUntil([&] { return fs::exists(f.AppDir() / "upgrade-started.txt"); }));
  EXPECT_EQ(f.UpgraderRecord(), "Sorvantdesk.exe\n" + f.AppDir().string() + "\n");
}

TEST_P(HttpRun, InterruptedDownloadResumes) {
  TRunFixture f(RunName("resume"));
  MakeRelease(f);
  ASSERT_NO_FATAL_FAILURE(ServeAndInstall(f));
  const std::string package = ReadFile(f.Served() / "Download" / "sub" / "data.txt.Zzip");
  const std::size_t half = package.size() / 2;
  WriteFile(f.AppDir() / "DownLoad" / "sub" / "data.txt.Zzip", package.substr(0, half));

  TWholeRun whole(f.AppDir());
  ASSERT_TRUE(whole.Run());
  ExpectNoErrorBox(whole);
  EXPECT_TRUE(whole.run->Outcome().End == TRunEnd::UpgraderStarted);
  const std::string log = f.Nginx().AccessLog();
  EXPECT_NE(log.find("GET /Download/sub/data.txt.Zzip HTTP/1.1 206 bytes=" + std::to_string(half) +
                     "- " + std::to_string(package.size() - half)),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(f.AppDir() / "DownLoad" / "sub" / "data.txt"),
            ReadFile(f.Release() / "sub" / "data.txt"));
  // Only the bytes of this run count.
  for (const TTransferOutcome& transfer : whole.view.Transfers) {
    if (!transfer.Source.ends_with("data.txt.Zzip")) continue;
    EXPECT_EQ(transfer.Bytes, static_cast<std::int64_t>(package.size() - half));
  }
}

// The connection serial numbers nginx logged for the package requests, in order.
std::vector<std::string> PackageConnections(const std::string& accessLog) {
  std::vector<std::string> connections;
  std::istringstream lines(accessLog);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(".Zzip ") == std::string::npos) continue;
    connections.push_back(line.substr(line.rfind(' ') + 1));
  }
  return connections;
}

TEST_P(HttpRun, KeptConnectionCarriesEveryPackageButTheLastOnesSize) {
  TRunFixture f(RunName("keepalive"));
  MakeRelease(f);
  if (Tls()) {
    const TTestPki pki(f.Scratch("pki"));
    ASSERT_TRUE(f.PublishAndServe("0", pki.Issued("localhost")));
    f.InstallClient(kCaFileLine + "KeepAlive=1\r\n");
    TrustTestCa(f, pki);
  } else {
    ASSERT_TRUE(f.PublishAndServe());
    f.InstallClient("KeepAlive=1\r\n");
  }

  TWholeRun whole(f.AppDir());
  ASSERT_TRUE(whole.Run());
  ExpectNoErrorBox(whole);
  EXPECT_TRUE(whole.run->Outcome().End == TRunEnd::UpgraderStarted);
  EXPECT_EQ(ReadFile(f.AppDir() / "DownLoad" / "sub" / "data.txt"),
            ReadFile(f.Release() / "sub" / "data.txt"));
  // A HEAD and a GET per package; the last package's on a connection of their own.
  const std::string log = f.Nginx().AccessLog();
  const std::vector<std::string> connections = PackageConnections(log);
  ASSERT_EQ(connections.size(), 6U) << log;
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(connections[i], connections[0]) << log;
  EXPECT_NE(connections[4], connections[0]) << log;
  EXPECT_EQ(connections[5], connections[4]) << log;
}

TEST_P(HttpRun, CurrentInstallationDownloadsNothing) {
  TRunFixture f(RunName("current"));
  fs::create_directories(f.Release());
  fs::copy_file(kFixtures / "with_version.dll", f.Release() / "Sorvantdesk.exe");
  fs::copy_file(kFixtures / "with_version.dll", f.Release() / "trade.dll");
  WriteFile(f.Release() / "help6.1.chm", "help pages");
  ASSERT_NO_FATAL_FAILURE(ServeAndInstall(f));
  fs::copy_file(kFixtures / "with_version.dll", f.AppDir() / "Sorvantdesk.exe");
  fs::copy_file(kFixtures / "with_version.dll", f.AppDir() / "trade.dll");
  WriteFile(f.AppDir() / "help.chm", "help pages");
  TIniFile::WriteString(f.AppDir() / "Client.ini", "ChmVersion", "Help", "6.1");

  TWholeRun whole(f.AppDir());
  ASSERT_TRUE(whole.Run());
  EXPECT_FALSE(whole.run->Outcome().End == TRunEnd::UpgraderStarted);
  EXPECT_TRUE(whole.Logged("Sorvantdesk.exe.Zzip:已升级,取消下载."));
  EXPECT_TRUE(whole.Logged("trade.dll.Zzip:已升级,取消下载."));
  const std::string log = f.Nginx().AccessLog();
  EXPECT_NE(log.find("GET /Download/update.txt"), std::string::npos);
  EXPECT_EQ(log.find(".Zzip"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(f.AppDir() / "Sorvantdesk.exe"), ReadFile(f.Release() / "Sorvantdesk.exe"));
  EXPECT_EQ(WrittenFiles(f.AppDir() / "DownLoad"), std::vector<fs::path>());
  ASSERT_FALSE(whole.view.Boxes.empty());
  EXPECT_EQ(Utf8(whole.view.Boxes.front().Text), "检测到没有待升级的文件,退出升级.");
  EXPECT_TRUE(whole.view.Closed);
}

// The lambda names the variants Http and Https instead of 0 and 1. googletest allows only letters,
// digits and underscores in such names.
INSTANTIATE_TEST_SUITE_P(Schemes, HttpRun, ::testing::Values(TScheme::Http, TScheme::Https),
                         [](const ::testing::TestParamInfo<TScheme>& test) {
                           return SchemeName(test.param);
                         });

// ---- the clear scheme only

TEST(NginxRun, UnreachableListServerEndsTheRun) {
  // No server is started, so Client.ini is written by hand. Its URL points at a port that was free
  // a moment ago, where the connection is refused.
  TRunFixture f("unreachable");
  WriteFile(f.AppDir() / "Client.ini",
            Gbk("[在线升级]\r\nDownLoadType=1\r\nURL=http://127.0.0.1:") +
                std::to_string(FreeLoopbackPort()) + "/\r\n");
  TWholeRun whole(f.AppDir());
  ASSERT_TRUE(whole.Run());
  // Fatal when empty, because front() on an empty list is undefined.
  ASSERT_FALSE(whole.view.Boxes.empty());
  const TMessageBox& box = whole.view.Boxes.front();
  EXPECT_EQ(Utf8(box.Caption), "获得升级文件列表");
  EXPECT_EQ(box.Icon, TBoxIcon::Error);
  EXPECT_TRUE(Utf8(box.Text).starts_with("错误:")) << Utf8(box.Text);
  EXPECT_TRUE(Utf8(box.Text).ends_with(".自动升级即将退出.")) << Utf8(box.Text);
  EXPECT_EQ(Utf8(whole.view.Captions[TControl::lblHint1]), "升级列表获取完毕！");
  EXPECT_TRUE(whole.view.Closed);
}

// The command-line program: every way a run ends has its own exit status, and --yes never
// hands a set with a failed package to the upgrader.
TEST(NginxRun, CommandLineExitStatusSaysHowTheRunEnded) {
  // What the server offers. Release is the published state unchanged; the other values each alter
  // it after publishing, by removing a file or replacing the list.
  enum class TServed { Release, NoList, NoPackage, Current, NoBlock, CountNaN, CountZero, Html };
  const struct {
    const char* name;
    TServed served;
    const char* flag;
    // 0 means handed over to the upgrader, 1 a failed run, 3 nothing to update and 4 a hand-over
    // the user declined. With --force a missing package still ends in 0, with --yes in 1.
    int expectStatus;
    // Pieces of text that must each occur somewhere in the output; their order is not checked.
    std::vector<std::string> expectShown;
  } cases[] = {
      {"handed over", TServed::Release, "--yes", 0, {"-> OK"}},
      {"hand-over declined", TServed::Release, "--no", 4, {"-> Cancel"}},
      {"list missing",
       TServed::NoList,
       "--yes",
       1,
       {"[获得升级文件列表] 错误:HTTP 404 Not Found.自动升级即将退出."}},
      {"package missing, --yes",
       TServed::NoPackage,
       "--yes",
       1,
       {"log: 下载文件sub\\data.txt.Zzip失败！ (HTTP 404)",
        "升级文件尚未全部准备好，强制升级可能造成版本错乱，确定要升级吗? -> No"}},
      {"package missing, --force",
       TServed::NoPackage,
       "--force",
       0,
       {"升级文件尚未全部准备好，强制升级可能造成版本错乱，确定要升级吗? -> Yes", "-> OK"}},
      {"nothing to do", TServed::Current, "--yes", 3, {"检测到没有待升级的文件,退出升级."}},
      // --- a list that cannot be read shows the box of an empty list, but the run failed
      {"no [update] block",
       TServed::NoBlock,
       "--yes",
       1,
       {"没有待升级文件,退出升级!", "log: 升级列表无法读取:no [update] block"}},
      {"count not a number",
       TServed::CountNaN,
       "--yes",
       1,
       {"log: 升级列表无法读取:the file count is not a number"}},
      {"count of 0", TServed::CountZero, "--yes", 1, {"log: 升级列表无法读取:the file count is 0"}},
      {"HTML page", TServed::Html, "--yes", 1, {"log: 升级列表无法读取:no [update] block"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRunFixture f("cli-status");
    MakeRelease(f);
    ASSERT_TRUE(f.PublishAndServe());
    f.InstallClient();
    if (c.served == TServed::NoList) fs::remove(f.Served() / "Download" / "update.txt");
    if (c.served == TServed::NoPackage) {
      fs::remove(f.Served() / "Download" / "sub" / "data.txt.Zzip");
    }
    const std::string list = ReadFile(f.Served() / "Download" / "update.txt");
    const auto serveList = [&f](const std::string& text) {
      WriteFile(f.Served() / "Download" / "update.txt", text);
    };
    if (c.served == TServed::NoBlock) {
      // Keeps the text from the file count up to the closing marker, so the fields are intact and
      // just the [update] markers around them are missing.
      const std::size_t from = list.find("<FileCount>");
      serveList(list.substr(from, list.find("[/update]") - from));
    }
    if (c.served == TServed::CountNaN) {
      const std::string count = "</FileCount>";
      // Puts "three" in place of the number and keeps the list from the closing tag on, so the
      // count is the one thing wrong with it.
      serveList("[update]<FileCount>three" + list.substr(list.find(count)));
    }
    if (c.served == TServed::CountZero) serveList("[update]<FileCount>0</FileCount>[/update]");
    if (c.served == TServed::Html) serveList("<html><body>Welcome to the server</body></html>");
    if (c.served == TServed::Current) {
      // Only the client executable is listed, and it is installed in that version.
      WriteFile(f.Served() / "Download" / "update.txt",
                "[update]<FileCount>1</FileCount><FileName1>Sorvantdesk.exe.Zzip</FileName1>"
                "<Ver1>6.1.3.9</Ver1><Size1>1</Size1><Url1>" +
                    f.Nginx().BaseUrl() + "Download/Sorvantdesk.exe.Zzip</Url1>[/update]");
      fs::copy_file(kFixtures / "with_version.dll", f.AppDir() / "Sorvantdesk.exe");
    }
    QProcess cli;
    // Log lines and boxes are searched in one text, whichever of the two output streams they were
    // written to.
    cli.setProcessChannelMode(QProcess::MergedChannels);
    cli.start(PELLUCIDSYNC_CLI, {"--app-dir", QString::fromStdString(f.AppDir().string()), c.flag,
                                 "Sorvantdesk.exe"});
    ASSERT_TRUE(cli.waitForFinished(60000));
    const std::string out = cli.readAll().toStdString();
    EXPECT_EQ(cli.exitCode(), c.expectStatus) << out;
    for (const std::string& shown : c.expectShown) {
      EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;
    }
    // Status 0 promises a started upgrader, so its marker is waited for; with any other status it
    // must be absent.
    if (c.expectStatus == 0) {
      EXPECT_TRUE(RunEventsUntil([&] { return fs::exists(f.AppDir() / "upgrade-started.txt"); }));
    } else {
      EXPECT_FALSE(fs::exists(f.AppDir() / "upgrade-started.txt"));
    }
  }
}

TEST(Publish, PackagesRoundTripAndTheListParses) {
  TRunFixture f("publish");
  MakeRelease(f);
  ASSERT_TRUE(f.PublishAndServe());
  TRecordingView view;
  TUpdateRun run(view, TRunOptions{}, MakeTransport);
  ASSERT_TRUE(run.List().ParseUpdateList(ReadFile(f.Served() / "Download" / "update.txt")));
  ASSERT_EQ(run.Entries().size(), 3u);
  const TUpdate& exe = run.Entries()[0];
  EXPECT_EQ(exe.FileName, "Sorvantdesk.exe.Zzip");
  EXPECT_EQ(exe.Ver, "6.1.3.9");
  EXPECT_EQ(exe.Url, f.Nginx().BaseUrl() + "Download/Sorvantdesk.exe.Zzip");
  EXPECT_EQ(run.Entries()[1].FileName, "help6.1.chm.Zzip");
  EXPECT_EQ(run.Entries()[1].Ver, "6.1");
  const TUpdate& data = run.Entries()[2];
  EXPECT_EQ(data.FileName, "sub\\data.txt.Zzip");
  EXPECT_EQ(data.Ver, "");
  const fs::path package = f.Served() / "Download" / "sub" / "data.txt.Zzip";
  EXPECT_EQ(data.Size, std::to_string(fs::file_size(package)));
  TAtomicFile inflated(f.AppDir() / "data.txt");
  InflateFile(package, inflated);
  inflated.Commit();
  EXPECT_EQ(ReadFile(f.AppDir() / "data.txt"), ReadFile(f.Release() / "sub" / "data.txt"));
}

// A publishing run that fails must leave the served folder as it was, since clients may be reading
// the list there. It has to exit with 1, name the file it could not read, and leave no
// half-written .part file behind.
TEST(Publish, RefusesUnreadableInputAndKeepsTheList) {
  TRunFixture f("refuse");
  MakeRelease(f);
  ASSERT_TRUE(f.PublishAndServe());
  const std::string list = ReadFile(f.Served() / "Download" / "update.txt");
  // A link to a target that does not exist is listed in the folder but cannot be opened.
  fs::create_symlink(f.Release() / "missing", f.Release() / "dangling.dll");
  QProcess publish;
  // The base URL differs from the one published first, so a rewritten list would not compare equal
  // to the saved one.
  publish.start(PELLUCIDSYNC_PUBLISH,
                {QString::fromStdString(f.Release().string()),
                 QString::fromStdString(f.Served().string()), "--base-url", "http://srv"});
  ASSERT_TRUE(publish.waitForFinished());
  EXPECT_EQ(publish.exitCode(), 1);
  EXPECT_TRUE(publish.readAllStandardError().contains("dangling.dll"));
  EXPECT_EQ(ReadFile(f.Served() / "Download" / "update.txt"), list);
  for (const auto& entry : fs::recursive_directory_iterator(f.Served())) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
}

}  // namespace
}  // namespace pellucid::test
