// The staged rollout in whole runs over a scripted transport, over HTTP, over TCP and from the
// list file a TCP server offers: a release not offered to this installation yet ends as
// nothing to do, with the log saying so; one offered
// is fetched; the installation's identity is made once and keeps its place across runs and a
// raised percent.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/UpdateRun.h"
#include "protocol/ListRollout.h"
#include "sign/Rollout.h"
#include "tests/support/FakeTransport.h"
#include "tests/support/RecordingView.h"
#include "toolkit/FileCalls.h"
#include "toolkit/IniFile.h"
#include "toolkit/ZlibDeflater.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPackage = "readme.txt.Zzip";
constexpr const char* kSize = "34";
constexpr const char* kNoFiles = "检测到没有待升级的文件,退出升级.";
constexpr const char* kNotOffered = "本次升级尚未向本机开放,暂不升级:";

enum class TMode { Http, Tcp, TcpListFile };

std::string ModeName(const ::testing::TestParamInfo<TMode>& info) {
  switch (info.param) {
    case TMode::Http:
      return "Http";
    case TMode::Tcp:
      return "Tcp";
    case TMode::TcpListFile:
      return "TcpListFile";
  }
  return "";
}

class RolloutRun : public ::testing::TestWithParam<TMode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    fs::create_directories(App("DownLoad"));
    std::ofstream(App("Upgrade.exe")) << "#!/bin/sh\nexit 0\n";
    fs::permissions(App("Upgrade.exe"), fs::perms::owner_all);
    const bool http = GetParam() == TMode::Http;
    std::ofstream(App("Client.ini"), std::ios::binary)
        << Gbk("[在线升级]\r\nDownLoadType=" + std::string(http ? "1" : "2") +
               "\r\nURL=" + (http ? "http://updates.test/" : "updates.test 3800") + "\r\n");
  }

  // The list comes as TCP list text rather than as an HTTP list file.
  static bool TcpText() { return GetParam() == TMode::Tcp; }

  fs::path App(const std::string& relative) const {
    return fs::path(dir_.path().toStdString()) / relative;
  }

  // The one-file release at the percent, in the mode's list form.
  std::string List(int percent) const {
    if (TcpText()) {
      return std::string(kPackage) + "&1.0&" + kSize + "&&" + TcpRolloutWord(percent) + "#";
    }
    return "[update]\r\n<FileCount>1</FileCount>\r\n" + HttpRolloutTag(percent) +
           "\r\n<FileName1>" + kPackage + "</FileName1><Ver1>1.0</Ver1><Size1>" + kSize +
           "</Size1><Url1>http://updates.test/Download/" + kPackage + "</Url1>\r\n[/update]\r\n";
  }

  // The bucket this installation has for the release.
  static int BucketOf(const std::string& installId) {
    return RolloutBucket(installId, ReleaseDigest({{kPackage, "1.0", kSize}}));
  }

  void SetInstallId(const std::string& id) const {
    TIniFile::WriteString(App("Client.ini"), Gbk("在线升级"), "InstallId", id);
  }
  std::string InstallId() const {
    return TIniFile(App("Client.ini")).ReadString(Gbk("在线升级"), "InstallId", "");
  }

  struct TRunSeen {
    TRunEnd End = TRunEnd::Failed;
    std::vector<std::string> Boxes;
    std::vector<std::string> Hints;
    std::size_t Fetches = 0;
    std::size_t Rows = 0;
  };

  // One whole run against the list text; every question answered Yes / OK.
  TRunSeen Run(const std::string& list) const {
    TFakeScript script;
    script.List.Text = list;
    script.List.ListFile = GetParam() == TMode::TcpListFile;
    script.Packages[kPackage] = {TFakeEnd::Complete, DeflateBytes(std::string(20, 'n'))};
    TRecordingView view;
    TUpdateRun run(view, TRunOptions{.AppDir = App(""), .SelfExe = {}, .StageIntervalMs = 10},
                   script.Factory());
    view.Attach(&run);
    EXPECT_TRUE(run.FormCreate({"Sorvantdesk.exe"}));
    run.FormShow();
    EXPECT_TRUE(RunEventsUntil([&] { return view.Closed || run.Ended(); }));
    TRunSeen seen{
        run.Outcome().End, {}, {}, script.Count(TFakeCall::TKind::FetchPackage), view.Rows.size()};
    for (const TMessageBox& box : view.Boxes) seen.Boxes.push_back(Utf8(box.Text));
    for (const std::string& hint : view.Hints) seen.Hints.push_back(Utf8(hint));
    return seen;
  }

  static bool HasHint(const TRunSeen& seen, const std::string& piece) {
    for (const std::string& hint : seen.Hints) {
      if (hint.find(piece) != std::string::npos) return true;
    }
    return false;
  }

  QTemporaryDir dir_;
};

TEST_P(RolloutRun, APercentDecidesByTheInstallationsBucket) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  SetInstallId(id);
  const int bucket = BucketOf(id);
  // The smallest percent that offers the release to this bucket, and the largest that does not.
  const int offeredFrom = bucket / 100 + 1;
  struct TCase {
    const char* name;
    int percent;
    bool offered;
  };
  const TCase cases[] = {
      {"halted at 0", 0, false},
      {"just below its bucket", offeredFrom - 1, false},
      {"just above its bucket", offeredFrom, true},
      {"everyone at 100", 100, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(App("DownLoad"));
    const TRunSeen seen = Run(List(c.percent));
    if (c.offered) {
      EXPECT_EQ(seen.Fetches, 1u);
      EXPECT_EQ(seen.End, TRunEnd::UpgraderStarted);
      EXPECT_FALSE(HasHint(seen, kNotOffered));
    } else {
      EXPECT_EQ(seen.Fetches, 0u);
      EXPECT_EQ(seen.Rows, 0u);
      EXPECT_EQ(seen.End, TRunEnd::NothingToDo);
      ASSERT_FALSE(seen.Boxes.empty());
      EXPECT_EQ(seen.Boxes.front(), kNoFiles);
      EXPECT_TRUE(HasHint(seen, std::string(kNotOffered) + "bucket " + std::to_string(bucket) +
                                    " of 10000, rollout " + std::to_string(c.percent) + "%"))
          << ::testing::PrintToString(seen.Hints);
    }
    EXPECT_EQ(InstallId(), id);
  }
}

TEST_P(RolloutRun, TheIdentityIsMadeOnceAndKeepsItsPlace) {
  ASSERT_EQ(InstallId(), "");
  // A full rollout asks nothing of the installation: no identity is made for it.
  Run(List(100));
  EXPECT_EQ(InstallId(), "");

  const TRunSeen first = Run(List(50));
  const std::string id = InstallId();
  ASSERT_EQ(id.size(), 32u);
  const bool offered = BucketOf(id) < 5000;
  EXPECT_EQ(first.Fetches, offered ? 1u : 0u);

  // Later runs, at the same percent and at a raised one, keep the identity and the verdict
  // (an installation offered at 50 % stays offered at 80 %).
  for (const int percent : {50, 80}) {
    SCOPED_TRACE(percent);
    fs::remove_all(App("DownLoad"));
    const TRunSeen again = Run(List(percent));
    EXPECT_EQ(InstallId(), id);
    EXPECT_EQ(again.Fetches, BucketOf(id) < percent * 100 ? 1u : 0u);
    if (offered) {
      EXPECT_EQ(again.Fetches, 1u);
    }
  }
}

TEST_P(RolloutRun, AnUnreadableShareOffersTheReleaseToNobody) {
  SetInstallId("0123456789abcdef0123456789abcdef");
  const std::string list =
      TcpText() ? std::string(kPackage) + "&1.0&" + kSize + "&&&rollout=half#"
                : "[update]<FileCount>1</FileCount><Rollout>half</Rollout><FileName1>" +
                      std::string(kPackage) + "</FileName1><Ver1>1.0</Ver1><Size1>" + kSize +
                      "</Size1><Url1>http://u/x</Url1>[/update]";
  const TRunSeen seen = Run(list);
  EXPECT_EQ(seen.Fetches, 0u);
  EXPECT_EQ(seen.End, TRunEnd::NothingToDo);
  EXPECT_TRUE(HasHint(seen, "the rollout \"half\" is not a percent from 0 to 100"));
}

TEST_P(RolloutRun, AClientIniThatCannotBeWrittenDoesNotStopTheRun) {
  const auto rename = FileCalls().Rename;
  FileCalls().Rename = [](const char*, const char*) {
    errno = EIO;
    return -1;
  };
  const TRunSeen seen = Run(List(50));
  FileCalls().Rename = rename;
  EXPECT_TRUE(HasHint(seen, "本机标识无法写入Client.ini,仅本次使用:"))
      << ::testing::PrintToString(seen.Hints);
  EXPECT_EQ(InstallId(), "");
  // The identity of this run decided: the release was fetched, or the log says why not.
  EXPECT_NE(seen.Fetches == 1, HasHint(seen, kNotOffered));
}

INSTANTIATE_TEST_SUITE_P(EveryListForm, RolloutRun,
                         ::testing::Values(TMode::Http, TMode::Tcp, TMode::TcpListFile), ModeName);

}  // namespace
}  // namespace pellucid::test
