// The outcome report in whole runs over the scripted transport: a run whose trusted list names
// a report address sends one report that says what the run did; a refused or missing list is
// reported to the address remembered; a report the collector does not take waits in the
// download directory, bounded, and goes with the next run; without an address nothing is sent
// and nothing is written.
#include <gtest/gtest.h>
#include <sodium.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/OutcomeReport.h"
#include "engine/ReportQueue.h"
#include "engine/ReportStep.h"
#include "engine/UpdateRun.h"
#include "protocol/ListReport.h"
#include "protocol/ListRollout.h"
#include "sign/Minisign.h"
#include "sign/Rollout.h"
#include "sign/Sha256.h"
#include "sign/SignedList.h"
#include "tests/support/FakeTransport.h"
#include "tests/support/RecordingView.h"
#include "toolkit/IniFile.h"
#include "toolkit/ZlibDeflater.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPackage = "readme.txt.Zzip";
constexpr const char* kAddress = "http://collector.test:9100/report";
constexpr const char* kOtherAddress = "http://elsewhere.test/report";

std::string Content() { return DeflateBytes(std::string(20, 'n')); }

// The one-file release, with the report address's tag (none when empty) and the rollout.
std::string HttpList(const std::string& address, int percent = kFullRollout) {
  return "[update]\r\n<FileCount>1</FileCount>\r\n" + HttpRolloutTag(percent) +
         HttpReportUrlTag(address) + "\r\n<FileName1>" + kPackage +
         "</FileName1><Ver1>1.0</Ver1><Size1>" + std::to_string(Content().size()) +
         "</Size1><Url1>http://updates.test/Download/" + kPackage + "</Url1>\r\n[/update]\r\n";
}

std::string ReleaseOfList() {
  const std::string size = std::to_string(Content().size());
  std::string hex;
  for (const unsigned char byte : ReleaseDigest({{kPackage, "1.0", size}})) {
    constexpr const char* kDigits = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

TSecretKey ListKey() {
  TSecretKey key;
  key.KeyId = {'r', 'e', 'p', 'o', 'r', 't', 't', 't'};
  unsigned char seed[crypto_sign_SEEDBYTES] = {'r', 'e', 'p', 'o', 'r', 't'};
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  EXPECT_GE(sodium_init(), 0);
  crypto_sign_seed_keypair(publicKey, key.Key.data(), seed);
  return key;
}

std::string Signature(std::string_view message, std::int64_t serial) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  return SignMessage(ListKey(), message, FreshnessComment({now, serial, now + 3600}), "test");
}

QJsonObject Json(const TReportPost& post) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(post.Body)).object();
}

class ReportRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    fs::create_directories(App("DownLoad"));
    std::ofstream(App("Upgrade.exe")) << "#!/bin/sh\nexit 0\n";
    fs::permissions(App("Upgrade.exe"), fs::perms::owner_all);
    WriteIni("");
  }

  fs::path App(const std::string& relative) const {
    return fs::path(dir_.path().toStdString()) / relative;
  }
  // Client.ini of mode (1 HTTP, 2 TCP) with extra lines.
  void WriteIni(const std::string& extra, int mode = 1) const {
    std::ofstream(App("Client.ini"), std::ios::binary)
        << Gbk("[在线升级]\r\nDownLoadType=" + std::to_string(mode) + "\r\nURL=" +
               (mode == 1 ? "http://updates.test/" : "updates.test 3800") + "\r\n" + extra);
  }
  std::string Ini(const char* key) const {
    return TIniFile(App("Client.ini")).ReadString(Gbk("在线升级"), key, "");
  }
  std::string IniText() const {
    std::ifstream in(App("Client.ini"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::size_t Waiting() const { return TReportQueue(App("DownLoad")).Waiting().size(); }

  // One whole run, destroyed at its end as the programs destroy it; how long its end took.
  std::chrono::milliseconds Run(TFakeScript& script, TBoxAnswer handOver = TBoxAnswer::Ok) {
    if (script.Packages.empty()) script.Packages[kPackage] = {TFakeEnd::Complete, Content()};
    TRecordingView view;
    view.Answers = {handOver};
    std::chrono::steady_clock::time_point ended;
    {
      TUpdateRun run(view, TRunOptions{.AppDir = App(""), .SelfExe = {}, .StageIntervalMs = 10},
                     script.Factory());
      view.Attach(&run);
      EXPECT_TRUE(run.FormCreate({"Sorvantdesk.exe"}));
      run.FormShow();
      EXPECT_TRUE(RunEventsUntil([&] { return view.Closed || run.Ended(); }));
      ended = std::chrono::steady_clock::now();
      outcome_ = run.Outcome();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 ended);
  }

  QTemporaryDir dir_;
  TRunOutcome outcome_;
};

TEST_F(ReportRun, OneReportSaysWhatTheRunDid) {
  struct TCase {
    const char* title;
    TFakeEnd package;
    int percent;
    TBoxAnswer handOver;
    const char* outcome;
    const char* cause;
  } cases[] = {
      {"updated", TFakeEnd::Complete, 100, TBoxAnswer::Ok, "upgrader_started", "none"},
      {"a full disk", TFakeEnd::DiskFull, 100, TBoxAnswer::Ok, "failed", "package-failed"},
      {"the hand-over declined", TFakeEnd::Complete, 100, TBoxAnswer::Cancel, "cancelled",
       "hand-over-declined"},
      {"not offered", TFakeEnd::Complete, 0, TBoxAnswer::Ok, "not_offered", "not-offered"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove_all(App("DownLoad"));
    fs::create_directories(App("DownLoad"));
    WriteIni("");
    TFakeScript script;
    script.List.Text = HttpList(kAddress, c.percent);
    script.Packages[kPackage] = {c.package, Content()};
    Run(script, c.handOver);

    const std::vector<TReportPost> posts = script.Reports();
    ASSERT_EQ(posts.size(), 1U);
    EXPECT_EQ(posts[0].Url, kAddress);
    const QJsonObject report = Json(posts[0]);
    EXPECT_EQ(report["outcome"].toString().toStdString(), c.outcome);
    EXPECT_EQ(report["outcome"].toString().toStdString(), OutcomeName(outcome_));
    EXPECT_EQ(report["cause"].toString().toStdString(), CauseCode(outcome_.Cause.Cause));
    EXPECT_EQ(report["cause"].toString().toStdString(), c.cause);
    EXPECT_EQ(report["detail"].toString().toStdString(),
              ReportDetail(outcome_.Cause, ThisDesk(App("").string())));
    EXPECT_EQ(report["format"].toInt(), kReportFormat);
    EXPECT_EQ(report["id"].toString().size(), 32);
    EXPECT_EQ(report["install_id"].toString().toStdString(), Ini("InstallId"));
    EXPECT_EQ(report["install_id"].toString().size(), 32);
    EXPECT_EQ(report["release"].toString().toStdString(), ReleaseOfList());
    EXPECT_EQ(report["transport"].toString(), "http");
    EXPECT_FALSE(report["version"].toString().isEmpty());
    EXPECT_TRUE(report["stage_ms"].toObject().contains("download"));
    const bool fetched = c.percent > 0 && c.package == TFakeEnd::Complete;
    EXPECT_EQ(report["whole_files"].toInt(), fetched ? 1 : 0);
    EXPECT_EQ(report["fetched_bytes"].toInteger(),
              fetched ? static_cast<qint64>(Content().size()) : 0);
    EXPECT_EQ(report["patched_files"].toInt(), 0);
    EXPECT_EQ(Ini("ReportUrl"), kAddress);
    // Acknowledged: nothing waits.
    EXPECT_EQ(Waiting(), 0U);
  }
}

TEST_F(ReportRun, WithoutAnAddressNothingIsSentNorWritten) {
  TFakeScript script;
  script.List.Text = HttpList("");
  const std::string before = IniText();
  Run(script);
  EXPECT_EQ(outcome_.End, TRunEnd::UpgraderStarted);
  EXPECT_TRUE(script.Reports().empty());
  EXPECT_EQ(IniText(), before);
  EXPECT_EQ(Waiting(), 0U);

  // A trusted list that no longer names one ends the reports of a remembered address.
  WriteIni("ReportUrl=" + std::string(kAddress) + "\r\n");
  TFakeScript again;
  again.List.Text = HttpList("");
  Run(again);
  EXPECT_EQ(Ini("ReportUrl"), "");
  EXPECT_TRUE(again.Reports().empty());
}

TEST_F(ReportRun, AListNotTrustedOrNotFetchedIsReportedToTheRememberedAddress) {
  const std::string keyLine = "PublicKey=" + PublicKeyLine(PublicHalf(ListKey())) + "\r\n";
  const std::string remembered = "ReportUrl=" + std::string(kAddress) + "\r\n";
  struct TCase {
    const char* title;
    bool signedWell;
    bool fetched;
    const char* cause;
  } cases[] = {
      {"a signature that fails", false, true, "list-refused"},
      {"a list not fetched", true, false, "list-not-fetched"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.title);
    WriteIni(keyLine + remembered);
    TFakeScript script;
    // The list names another address: a list the run refuses changes none.
    script.List.Text = HttpList(kOtherAddress);
    script.List.Signature =
        c.signedWell ? Signature(script.List.Text, 5) : Signature(HttpList(kAddress), 5);
    if (!c.fetched) {
      script.List.End = TFakeList::TEnd::Failed;
      script.List.Cause = "HTTP 404 Not Found";
    }
    Run(script);
    const std::vector<TReportPost> posts = script.Reports();
    ASSERT_EQ(posts.size(), 1U);
    EXPECT_EQ(posts[0].Url, kAddress);
    EXPECT_EQ(Json(posts[0])["outcome"].toString(), "failed");
    EXPECT_EQ(Json(posts[0])["cause"].toString().toStdString(), c.cause);
    EXPECT_EQ(Json(posts[0])["serial"].toInteger(), 0);
    EXPECT_EQ(Ini("ReportUrl"), kAddress);
  }

  // Signed well, the list's address and serial are taken.
  WriteIni(keyLine + remembered);
  TFakeScript script;
  script.List.Text = HttpList(kOtherAddress);
  script.List.Signature = Signature(script.List.Text, 7);
  Run(script);
  ASSERT_EQ(script.Reports().size(), 1U);
  EXPECT_EQ(script.Reports()[0].Url, kOtherAddress);
  EXPECT_EQ(Json(script.Reports()[0])["serial"].toInteger(), 7);
  EXPECT_EQ(Ini("ReportUrl"), kOtherAddress);
}

TEST_F(ReportRun, ReportsNotTakenWaitBoundedAndGoWithTheNextRun) {
  WriteIni("ReportUrl=" + std::string(kAddress) + "\r\n");
  const auto run = [this](TFakeCollector collector) {
    TFakeScript script;
    script.List = {.End = TFakeList::TEnd::Failed, .Cause = "HTTP 404 Not Found"};
    script.Collector = collector;
    const std::chrono::milliseconds took = Run(script);
    return std::pair(script.Reports(), took);
  };

  // Refusing, then slow (it would answer after 10 s): each run ends within the bound.
  const auto [refused, refusedTook] = run({.Acknowledges = false});
  EXPECT_EQ(refused.size(), 1U);
  EXPECT_LT(refusedTook, std::chrono::milliseconds(500));
  EXPECT_EQ(Waiting(), 1U);
  const auto [slow, slowTook] = run({.Answers = std::chrono::seconds(10)});
  // The first waiting one took the whole bound: the rest wait for the next run.
  EXPECT_EQ(slow.size(), 1U);
  EXPECT_GE(slowTook, kReportBound - std::chrono::milliseconds(50));
  EXPECT_LT(slowTook, kReportBound + std::chrono::milliseconds(500));
  EXPECT_EQ(Waiting(), 2U);

  for (int i = 0; i < 20; ++i) run({.Acknowledges = false});
  EXPECT_EQ(Waiting(), kMaxWaitingReports);
  const std::vector<TWaitingReport> kept = TReportQueue(App("DownLoad")).Waiting();

  // A collector that takes them gets every waiting one, oldest first, this run's last.
  const auto [taken, takenTook] = run({});
  ASSERT_EQ(taken.size(), kMaxWaitingReports);
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
    EXPECT_EQ(taken[i].Body, kept[i + 1].Body) << i;
  }
  EXPECT_EQ(Waiting(), 0U);
}

TEST_F(ReportRun, TheNextRunSaysWhetherTheHandOverTook) {
  // The list gives the installed file's hash: planning then judges the installed file.
  std::string list = HttpList(kAddress);
  list.replace(list.find("</Url1>") + 7, 0,
               "<FileHash1>" + Sha256Hex(std::string(20, 'n')) + "</FileHash1>");
  const auto run = [&] {
    TFakeScript script;
    script.List.Text = list;
    Run(script);
    EXPECT_EQ(script.Reports().size(), 1U);
    return script.Reports().empty() ? QJsonObject() : Json(script.Reports().back());
  };
  const QJsonObject first = run();
  EXPECT_EQ(first["outcome"].toString(), "upgrader_started");
  EXPECT_EQ(first["previous_handover"].toString(), "");
  EXPECT_EQ(Ini("HandOverRelease"), ReleaseOfList());

  // The upgrader installed nothing: the release is fetched again.
  fs::remove_all(App("DownLoad"));
  fs::create_directories(App("DownLoad"));
  const QJsonObject second = run();
  EXPECT_EQ(second["previous_handover"].toString(), "not_taken");
  EXPECT_EQ(second["outcome"].toString(), "upgrader_started");

  // Now it did: every file is current.
  std::ofstream(App("readme.txt"), std::ios::binary) << std::string(20, 'n');
  fs::remove_all(App("DownLoad"));
  fs::create_directories(App("DownLoad"));
  const QJsonObject third = run();
  EXPECT_EQ(third["outcome"].toString(), "nothing_to_do");
  EXPECT_EQ(third["previous_handover"].toString(), "took");
  EXPECT_EQ(Ini("HandOverRelease"), "");
  EXPECT_EQ(run()["previous_handover"].toString(), "");
}

TEST(ReportDetail, TellsNothingOfTheDeskOutsideTheProgramDirectory) {
  const TDeskPrivacy desk{"/home/trader7/prog/", "/home/trader7", "trader7", "desk-0042"};
  struct TCase {
    const char* title;
    TRunCause cause;
    const char* detail;
  } cases[] = {
      {"inside the program directory",
       {TCause::DownloadDirUnusable, {}, "/home/trader7/prog/DownLoad: Permission denied"},
       "the download directory cannot be used: DownLoad: Permission denied"},
      {"the program directory itself",
       {TCause::UnpackFailed, "a.dll", "/home/trader7/prog full"},
       "a.dll: cannot be unpacked: . full"},
      {"the home directory",
       {TCause::PackageFailed, "a.dll", "cannot write /home/trader7/tmp/x"},
       "a.dll: cannot write ~/tmp/x"},
      {"the user and the host",
       {TCause::ListNotFetched, {}, "desk-0042: proxy refused trader7"},
       "the update list could not be fetched: <host>: proxy refused <user>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(ReportDetail(c.cause, desk), c.detail);
  }
  // Names too short to tell apart from words are left.
  EXPECT_EQ(ReportDetail({TCause::ListNotFetched, {}, "a b"}, {"/p", "", "a", "b"}),
            "the update list could not be fetched: a b");
}

TEST_F(ReportRun, TcpRunsSendNone) {
  WriteIni("ReportUrl=" + std::string(kAddress) + "\r\n", 2);
  TFakeScript script;
  script.List.Text = std::string(kPackage) + "&1.0&" + std::to_string(Content().size()) + "#";
  Run(script);
  EXPECT_EQ(outcome_.End, TRunEnd::UpgraderStarted);
  EXPECT_TRUE(script.Reports().empty());
  EXPECT_EQ(Waiting(), 0U);
}

}  // namespace
}  // namespace pellucid::test
