// A server that says it is busy: the run waits the time it asks for (capped) or a jittered
// back-off, shows the countdown, tries again a few times, and after the last try fails as it
// always has. A cancel during the wait ends it at once.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "engine/BusyWait.h"
#include "tests/engine/RunHarness.h"
#include "toolkit/ZlibDeflater.h"

namespace pellucid::test {
namespace {

using std::chrono::seconds;

constexpr const char* kFirst = "readme.txt.Zzip";
constexpr const char* kSecond = "data.bin.Zzip";
// A second of a wait lasts 2 ms: a wait of 60 s is over in 120 ms.
constexpr TBusyPolicy kQuick{.SecondMs = 2};

std::string Countdown(int secondsLeft, int attempt) {
  return "服务器繁忙," + std::to_string(secondsLeft) + "秒后重试(第" + std::to_string(attempt) +
         "次,共3次)";
}

std::vector<std::string> Utf8All(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) out.push_back(Utf8(text));
  return out;
}

// Each box as "caption: text", its text up to its first line end.
std::vector<std::string> BoxLines(const std::vector<TMessageBox>& boxes) {
  std::vector<std::string> lines;
  for (const TMessageBox& box : boxes) {
    const std::string text = Utf8(box.Text).substr(0, Utf8(box.Text).find('\r'));
    lines.push_back(box.Caption.empty() ? text : Utf8(box.Caption) + ": " + text);
  }
  return lines;
}

// The first countdown text of every wait, in order.
std::vector<std::string> WaitStarts(const std::vector<std::string>& waiting) {
  std::vector<std::string> starts;
  bool inWait = false;
  for (const std::string& text : waiting) {
    if (!inWait && !text.empty()) starts.push_back(Utf8(text));
    inWait = !text.empty();
  }
  return starts;
}

// Two packages served; the list and the first package busy as the row says.
void Serve(TRunHarness& h, int mode, int firstBusy, std::optional<seconds> firstRetryAfter,
           int secondBusy = 0) {
  h.Mode = mode;
  h.Served(kFirst,
           {.Bytes = DeflateBytes("first file"), .Busy = firstBusy, .RetryAfter = firstRetryAfter});
  h.Served(kSecond, {.Bytes = DeflateBytes("second file"), .Busy = secondBusy});
  h.Write("Upgrade.exe", "#!/bin/sh\n");
  std::filesystem::permissions(h.Path("Upgrade.exe"), std::filesystem::perms::owner_all);
}

TEST(BusyDelay, TheServersTimeIsCappedAndTheBackoffStaysInItsRange) {
  std::mt19937 random(7);
  const TBusyPolicy policy;
  EXPECT_EQ(BusyDelay(TServerBusy{seconds(0)}, policy, random), seconds(0));
  EXPECT_EQ(BusyDelay(TServerBusy{seconds(17)}, policy, random), seconds(17));
  EXPECT_EQ(BusyDelay(TServerBusy{seconds(60)}, policy, random), seconds(60));
  EXPECT_EQ(BusyDelay(TServerBusy{seconds(61)}, policy, random), seconds(60));
  EXPECT_EQ(BusyDelay(TServerBusy{seconds(86400)}, policy, random), seconds(60));

  std::chrono::milliseconds least = std::chrono::hours(1);
  std::chrono::milliseconds most{0};
  for (int i = 0; i < 2000; ++i) {
    const std::chrono::milliseconds delay = BusyDelay(TServerBusy{}, policy, random);
    least = std::min(least, delay);
    most = std::max(most, delay);
  }
  EXPECT_GE(least, std::chrono::milliseconds(2000));
  EXPECT_LE(most, std::chrono::milliseconds(5000));
  // Jittered, not one fixed wait: the draws spread over the range.
  EXPECT_LT(least, std::chrono::milliseconds(2200));
  EXPECT_GT(most, std::chrono::milliseconds(4800));
}

struct TBusyListRow {
  const char* Name;
  int Mode;
  int Busy;
  std::optional<seconds> RetryAfter;
  std::vector<std::string> WaitStarts;  // the first countdown text of each wait
  TRunEnd End;
  std::vector<std::string> Boxes;
};

TEST(BusyServer, TheListIsFetchedAgainAfterTheWait) {
  const std::string poor =
      "获得升级文件列表: 由于您的网络环境比较差或升级服务器已关闭,自动升级程序将退出,"
      "请选择非交易时间重新尝试";
  const std::string handOver = "操作提示: 升级文件下载完毕，需要退出客户端程序便于更新！";
  const std::string quit = "操作提示: 升级尚未全部完成，确实要退出吗？";
  const TBusyListRow rows[] = {
      {"http, busy once, come back in 2 s",
       1,
       1,
       seconds(2),
       {Countdown(2, 1)},
       TRunEnd::UpgraderStarted,
       {handOver}},
      {"tcp, refused once, come back in 2 s",
       2,
       1,
       seconds(2),
       {Countdown(2, 1)},
       TRunEnd::UpgraderStarted,
       {handOver}},
      {"a time beyond a minute waits a minute",
       1,
       1,
       seconds(3600),
       {Countdown(60, 1)},
       TRunEnd::UpgraderStarted,
       {handOver}},
      {"a time of 0 tries again at once",
       2,
       1,
       seconds(0),
       {Countdown(0, 1)},
       TRunEnd::UpgraderStarted,
       {handOver}},
      {"http, busy on three tries, through on the last",
       1,
       3,
       seconds(1),
       {Countdown(1, 1), Countdown(1, 2), Countdown(1, 3)},
       TRunEnd::UpgraderStarted,
       {handOver}},
      {"http, still busy after the last try: the fetch error",
       1,
       4,
       seconds(1),
       {Countdown(1, 1), Countdown(1, 2), Countdown(1, 3)},
       TRunEnd::Failed,
       {"获得升级文件列表: 错误:HTTP 503 Service Unavailable.自动升级即将退出.", quit}},
      {"tcp, still refused after the last try: the connection error",
       3,
       4,
       seconds(1),
       {Countdown(1, 1), Countdown(1, 2), Countdown(1, 3)},
       TRunEnd::Failed,
       {poor, quit}},
  };
  for (const TBusyListRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TRunHarness h(TRunHarness::TDrive::Scripted, kQuick);
    Serve(h, row.Mode, 0, {});
    h.script.List.Busy = row.Busy;
    h.script.List.RetryAfter = row.RetryAfter;
    ASSERT_TRUE(h.Start());
    h.run.FormShow();
    ASSERT_TRUE(h.Finish());
    EXPECT_EQ(h.run.Outcome().End, row.End) << h.run.Outcome().Cause.Text();
    EXPECT_EQ(h.script.Count(TFakeCall::TKind::FetchList),
              static_cast<std::size_t>(std::min(row.Busy, 3) + 1));
    EXPECT_EQ(WaitStarts(h.view.Waiting), row.WaitStarts);
    // Every wait counts down to its end and gives the status line back.
    ASSERT_FALSE(h.view.Waiting.empty());
    EXPECT_EQ(h.view.Waiting.back(), "");
    EXPECT_EQ(BoxLines(h.view.Boxes), row.Boxes);
    // The log says why each wait began.
    const std::string cause = row.Mode == 1 ? kFakeHttpBusyCause : kFakeTcpBusyCause;
    EXPECT_EQ(Utf8All(h.view.Hints).front(), row.WaitStarts.front() + " (" + cause + ")");
  }
}

TEST(BusyServer, TheCountdownShowsEveryWholeSecond) {
  TRunHarness h(TRunHarness::TDrive::Scripted, kQuick);
  Serve(h, 1, 0, {});
  h.script.List.Busy = 1;
  h.script.List.RetryAfter = seconds(3);
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.Finish());
  EXPECT_EQ(Utf8All(h.view.Waiting),
            (std::vector<std::string>{Countdown(3, 1), Countdown(2, 1), Countdown(1, 1), ""}));
}

TEST(BusyServer, WithoutATimeTheWaitIsAFewSeconds) {
  TRunHarness h(TRunHarness::TDrive::Scripted, kQuick);
  Serve(h, 1, 0, {});
  h.script.List.Busy = 3;
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.Finish());
  EXPECT_EQ(h.run.Outcome().End, TRunEnd::UpgraderStarted);
  const std::vector<std::string> starts = WaitStarts(h.view.Waiting);
  ASSERT_EQ(starts.size(), 3u);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(starts[i]);
    bool inRange = false;
    for (int s = 2; s <= 5; ++s)
      inRange = inRange || starts[i] == Countdown(s, static_cast<int>(i + 1));
    EXPECT_TRUE(inRange);
  }
}

TEST(BusyServer, EachPackageHasItsOwnTries) {
  TRunHarness h(TRunHarness::TDrive::Scripted, kQuick);
  // The first package is through on its second try, the second one on its last.
  Serve(h, 1, 1, seconds(1), 3);
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.Finish());
  EXPECT_EQ(h.run.Outcome().End, TRunEnd::UpgraderStarted) << h.run.Outcome().Cause.Text();
  EXPECT_EQ(h.script.FetchedNames(),
            (std::vector<std::string>{kFirst, kFirst, kSecond, kSecond, kSecond, kSecond}));
  EXPECT_EQ(h.Read("DownLoad/readme.txt"), "first file");
  // Each try is a transfer of its own in the run log.
  ASSERT_EQ(h.view.Transfers.size(), 6u);
  EXPECT_EQ(h.view.Transfers[0].Failure, "HTTP 503");
  EXPECT_EQ(h.view.Transfers[1].Failure, "");
  EXPECT_EQ(h.view.Transfers[5].Failure, "");
}

TEST(BusyServer, APackageStillBusyAfterTheLastTryFailsAsBefore) {
  TRunHarness h(TRunHarness::TDrive::Scripted, kQuick);
  Serve(h, 1, 4, seconds(1));
  h.view.DefaultAnswer = TBoxAnswer::No;
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.Finish());
  EXPECT_EQ(h.script.FetchedNames(),
            (std::vector<std::string>{kFirst, kFirst, kFirst, kFirst, kSecond}));
  const std::vector<std::string> hints = Utf8All(h.view.Hints);
  EXPECT_NE(std::find(hints.begin(), hints.end(), "下载文件readme.txt.Zzip失败！ (HTTP 503)"),
            hints.end());
  EXPECT_EQ(h.run.Outcome().End, TRunEnd::Failed);
  EXPECT_NE(h.run.Outcome().Cause.Text().find("readme.txt.Zzip: HTTP 503"), std::string::npos)
      << h.run.Outcome().Cause.Text();
}

struct TCancelRow {
  const char* Name;
  int Mode;
  bool PackageBusy;     // else the list
  std::size_t Fetches;  // list and package fetches asked for
};

// Real seconds and a server asking for a minute: only the cancel can end the wait soon.
TEST(BusyServer, ACancelDuringTheWaitEndsIt) {
  const TCancelRow rows[] = {
      {"http list", 1, false, 1},
      {"tcp list", 2, false, 1},
      {"http package", 1, true, 2},
  };
  for (const TCancelRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TRunHarness h(TRunHarness::TDrive::Scripted);
    Serve(h, row.Mode, row.PackageBusy ? 1 : 0, seconds(60));
    if (!row.PackageBusy) {
      h.script.List.Busy = 1;
      h.script.List.RetryAfter = seconds(60);
    }
    bool cancelled = false;
    bool advancing = true;
    h.view.OnWaiting = [&](const std::string& text) {
      if (cancelled || text.empty()) return;
      cancelled = true;
      h.run.btn2Click();
      advancing = !h.run.Ended();
    };
    ASSERT_TRUE(h.Start());
    h.run.FormShow();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(h.Finish());
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(advancing);
    EXPECT_EQ(h.run.Outcome().End, TRunEnd::Cancelled);
    EXPECT_EQ(h.script.Count(TFakeCall::TKind::FetchList) +
                  h.script.Count(TFakeCall::TKind::FetchPackage),
              row.Fetches);
  }
}

TEST(BusyServer, DecliningToQuitKeepsWaiting) {
  TRunHarness h(TRunHarness::TDrive::Scripted, kQuick);
  Serve(h, 2, 0, {});
  h.script.List.Busy = 1;
  h.script.List.RetryAfter = seconds(5);
  h.view.Answers = {TBoxAnswer::No};
  bool cancelled = false;
  h.view.OnWaiting = [&](const std::string& text) {
    if (cancelled || text.empty()) return;
    cancelled = true;
    h.run.btn2Click();
  };
  ASSERT_TRUE(h.Start());
  h.run.FormShow();
  ASSERT_TRUE(h.Finish());
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(h.script.Count(TFakeCall::TKind::FetchList), 2u);
  EXPECT_EQ(h.run.Outcome().End, TRunEnd::UpgraderStarted) << h.run.Outcome().Cause.Text();
}

}  // namespace
}  // namespace pellucid::test
