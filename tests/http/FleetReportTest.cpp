// Real updater runs report to the project's server: nginx serves a release published with a
// report address for half the desks, and the server serves the same release over its TCP
// service. Desks update over HTTP and over TCP, decline the hand-over, refuse the list, find
// their disk full or are left out by the rollout, and the server's database, its /metrics and
// its /status page (read in headless Chromium) agree with what each desk did.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/UpdateRun.h"
#include "protocol/UpdateListFormat.h"
#include "sign/Minisign.h"
#include "sign/Rollout.h"
#include "sign/Sha256.h"
#include "tests/http/FaultServer.h"
#include "tests/http/RunFixture.h"
#include "tests/support/PrivateMounts.h"
#include "toolkit/FreeSpace.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;

// The rows of the reports file as "outcome cause release transport" by InstallId, "none"
// standing for no release.
std::multimap<std::string, std::string> Rows(const fs::path& file) {
  std::multimap<std::string, std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "SELECT install_id, outcome, cause, release, transport FROM reports", -1,
                       &query, nullptr);
    while (query && sqlite3_step(query) == SQLITE_ROW) {
      const auto text = [query](int i) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(query, i)));
      };
      rows.emplace(text(0), text(1) + " " + text(2) + " " + (text(3).empty() ? "none" : text(3)) +
                                " " + text(4));
    }
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return rows;
}

// The share of the desks the fleet's release is published for.
constexpr int kRolloutShare = 50;

// The digest that names the release the publisher wrote into served, as the rollout takes it.
std::string PublishedRelease(const fs::path& served) {
  const std::vector<TListEntry> entries =
      ReadUpdateList(ReadFile(served / "Download" / "update.txt"))
          .value_or(std::vector<TListEntry>{});
  std::vector<TReleaseFile> files;
  for (const TListEntry& e : entries) files.push_back({e.FileName, e.Ver, e.Size});
  return ReleaseDigest(files);
}

// InstallIds counted up, each taken when the rollout does or does not offer the release to it:
// which desks it leaves out is then fixed, not left to the identities runs would make.
class TDeskIds {
 public:
  explicit TDeskIds(std::string release) : release_(std::move(release)) {}
  std::string Next(bool offered) {
    for (;;) {
      char id[33];
      std::snprintf(id, sizeof id, "%032x", ++counter_);
      if (RolloutOffers(RolloutBucket(id, release_), kRolloutShare) == offered) return id;
    }
  }

 private:
  std::string release_;
  unsigned counter_ = 0;
};

// What Chromium renders of url, as its DOM; empty when it is not installed.
std::string RenderedDom(const std::string& url, const fs::path& profile) {
  const QString chromium = QStandardPaths::findExecutable("chromium");
  if (chromium.isEmpty()) return {};
  QStringList arguments{"--headless",
                        "--disable-gpu",
                        "--disable-quic",
                        "--no-first-run",
                        "--disable-background-networking",
                        "--disable-component-update",
                        "--disable-sync",
                        "--user-data-dir=" + QString::fromStdString(profile.string()),
                        "--dump-dom",
                        QString::fromStdString(url)};
  // Chromium will not start as root with its sandbox.
  if (::geteuid() == 0) arguments.prepend("--no-sandbox");
  QProcess browser;
  browser.start(chromium, arguments);
  if (!browser.waitForFinished(60000)) return {};
  return browser.readAllStandardOutput().toStdString();
}

// The text of the first element of dom that pattern (a regex with one group) finds.
std::string Found(const std::string& dom, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(dom, match, std::regex(pattern)) ? match[1].str() : std::string();
}

// A program directory whose Client.ini gives the mode, the server's address and more lines.
void WriteDesk(const fs::path& dir, int mode, const std::string& address,
               const std::string& lines) {
  fs::create_directories(dir / "DownLoad");
  WriteFile(dir / "Client.ini", Gbk("[在线升级]\r\nDownLoadType=") + std::to_string(mode) +
                                    "\r\nURL=" + address + "\r\n" + lines);
  WriteFile(dir / "Upgrade.exe", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / "Upgrade.exe", fs::perms::owner_all);
}

// The project's server collecting into db (its log beside it), its TCP service on tcpPort
// (any when 0) and its metrics on metricsPort; false when it does not come up.
bool StartCollector(TRunFixture& f, const fs::path& db, std::uint16_t tcpPort,
                    std::uint16_t metricsPort, QProcess& collector) {
  fs::create_directories(db.parent_path());
  collector.setStandardErrorFile(QString::fromStdString((db.parent_path() / "log").string()));
  collector.start(PELLUCIDSYNC_SERVER, {"--root", QString::fromStdString(f.Served().string()),
                                        "--listen", "127.0.0.1:" + QString::number(tcpPort),
                                        "--metrics", "127.0.0.1:" + QString::number(metricsPort),
                                        "--reports", QString::fromStdString(db.string())});
  return RunEventsUntil(
      [&] { return ReadFile(db.parent_path() / "log").find("listening on") != std::string::npos; });
}

TEST(FleetReport, TheDatabaseTheMetricsAndThePageAgreeWithTheDesks) {
  // Before anything starts a thread: the threads of every run share the full desk's disk.
  if (!PrivateMounts()) GTEST_SKIP() << "no mount namespace of its own here (needs root)";
  TRunFixture f("fleet");
  WriteFile(f.Release() / "Sorvantdesk.exe", RandomBytes(40000, 7));
  f.ServeOnly();
  const std::uint16_t tcpPort = FreeLoopbackPort();
  const std::uint16_t metricsPort = FreeLoopbackPort();
  const std::string reportUrl = "http://127.0.0.1:" + std::to_string(metricsPort) + "/report";
  ASSERT_TRUE(f.Publish(f.Nginx().BaseUrl(), {"--report-url", QString::fromStdString(reportUrl),
                                              "--rollout", QString::number(kRolloutShare)}));
  const std::string digest = PublishedRelease(f.Served());
  const std::string release = LowerHex(digest);
  TDeskIds ids(digest);

  const fs::path db = f.Scratch("collector") / "reports.db";
  QProcess collector;
  ASSERT_TRUE(StartCollector(f, db, tcpPort, metricsPort, collector))
      << ReadFile(db.parent_path() / "log");
  // What each desk's report must have left in the database, by its InstallId.
  std::multimap<std::string, std::string> expected;

  // Updated over HTTP.
  const std::string updatedId = ids.Next(true);
  f.InstallClient("InstallId=" + updatedId + "\r\n");
  TWholeRun updated(f.AppDir());
  ASSERT_TRUE(updated.Run());
  EXPECT_EQ(updated.run->Outcome().End, TRunEnd::UpgraderStarted);
  expected.emplace(updatedId, "upgrader_started none " + release + " http");
  // Updated over TCP from the collecting server, whose list reply names its report command.
  const std::string tcpId = ids.Next(true);
  const std::string tcpAddress = "127.0.0.1 " + std::to_string(tcpPort);
  WriteDesk(f.Scratch("tcp"), 2, tcpAddress, "InstallId=" + tcpId + "\r\n");
  TWholeRun overTcp(f.Scratch("tcp"));
  ASSERT_TRUE(overTcp.Run());
  EXPECT_EQ(overTcp.run->Outcome().End, TRunEnd::UpgraderStarted);
  expected.emplace(tcpId, "upgrader_started none " + release + " tcp");
  // Declines the hand-over.
  const std::string decliningId = ids.Next(true);
  WriteDesk(f.Scratch("declining"), 1, f.Nginx().BaseUrl(), "InstallId=" + decliningId + "\r\n");
  TWholeRun declining(f.Scratch("declining"));
  declining.view.DefaultAnswer = TBoxAnswer::Cancel;
  ASSERT_TRUE(declining.Run());
  EXPECT_EQ(declining.run->Outcome().Cause.Cause, TCause::HandOverDeclined);
  expected.emplace(decliningId, "cancelled hand-over-declined " + release + " http");
  // Holds a key the release is not signed with: refuses the list, and tells the address it
  // remembers.
  ASSERT_GE(sodium_init(), 0);
  TSecretKey key;
  key.KeyId = {'f', 'l', 'e', 'e', 't', 'k', 'e', 'y'};
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(publicKey, key.Key.data());
  const std::string refusingId = ids.Next(true);
  WriteDesk(f.Scratch("refusing"), 1, f.Nginx().BaseUrl(),
            "InstallId=" + refusingId + "\r\nPublicKey=" + PublicKeyLine(PublicHalf(key)) +
                "\r\nReportUrl=" + reportUrl + "\r\n");
  TWholeRun refusing(f.Scratch("refusing"));
  ASSERT_TRUE(refusing.Run());
  EXPECT_EQ(refusing.run->Outcome().Cause.Cause, TCause::ListRefused);
  expected.emplace(refusingId, "failed list-refused none http");
  // Its program directory sits on a small disk filled but for a few pages: the package does
  // not fit, the desk's own small files do.
  const fs::path full = f.Scratch("full");
  fs::create_directories(full);
  const TSmallDisk disk(full, "size=1m");
  ASSERT_TRUE(disk.Mounted());
  const std::string fullId = ids.Next(true);
  WriteDesk(full, 1, f.Nginx().BaseUrl(), "InstallId=" + fullId + "\r\n");
  WriteFile(full / "filler", std::string(static_cast<std::size_t>(FreeBytes(full) - 16384), 'f'));
  TWholeRun filled(full);
  ASSERT_TRUE(filled.Run());
  EXPECT_EQ(filled.run->Outcome().Cause.Cause, TCause::PackageFailed);
  EXPECT_TRUE(filled.run->Outcome().Cause.Detail.starts_with("disk full: "))
      << filled.run->Outcome().Cause.Detail;
  expected.emplace(fullId, "failed package-failed " + release + " http");
  // Their buckets lie beyond the rollout's share: the release is not offered to them yet,
  // over HTTP nor from the list file the TCP service offers.
  const std::string laterId = ids.Next(false);
  WriteDesk(f.Scratch("later"), 1, f.Nginx().BaseUrl(), "InstallId=" + laterId + "\r\n");
  TWholeRun later(f.Scratch("later"));
  ASSERT_TRUE(later.Run());
  EXPECT_EQ(later.run->Outcome().Cause.Cause, TCause::NotOffered);
  expected.emplace(laterId, "not_offered not-offered " + release + " http");
  const std::string laterTcpId = ids.Next(false);
  WriteDesk(f.Scratch("later-tcp"), 2, tcpAddress, "InstallId=" + laterTcpId + "\r\n");
  TWholeRun laterOverTcp(f.Scratch("later-tcp"));
  ASSERT_TRUE(laterOverTcp.Run());
  EXPECT_EQ(laterOverTcp.run->Outcome().Cause.Cause, TCause::NotOffered);
  expected.emplace(laterTcpId, "not_offered not-offered " + release + " tcp");
  // The reports went before the runs were destroyed.
  for (TWholeRun* desk :
       {&updated, &overTcp, &declining, &refusing, &filled, &later, &laterOverTcp}) {
    desk->run->AwaitReport();
  }

  EXPECT_EQ(Rows(db), expected);

  const std::string label = release.substr(0, 16);
  QProcess scrape;
  scrape.start("curl", {"-s", "http://127.0.0.1:" + QString::number(metricsPort) + "/metrics"});
  ASSERT_TRUE(scrape.waitForFinished(10000));
  const std::string metrics = scrape.readAllStandardOutput().toStdString();
  const std::string desks = "pellucidsync_desks{release=\"" + label + "\",outcome=";
  for (const std::string& sample :
       {desks + "\"upgrader_started\"} 2\n", desks + "\"not_offered\"} 2\n",
        desks + "\"cancelled\"} 1\n", desks + "\"failed\"} 1\n",
        std::string("pellucidsync_desks{release=\"none\",outcome=\"failed\"} 1\n"),
        "pellucidsync_desk_failures{release=\"" + label + "\",cause=\"package-failed\"} 1\n",
        std::string("pellucidsync_desk_failures{release=\"none\",cause=\"list-refused\"} 1\n"),
        std::string("pellucidsync_reports_total{outcome=\"upgrader_started\"} 2\n"),
        std::string("pellucidsync_reports_total{outcome=\"nothing_to_do\"} 0\n"),
        std::string("pellucidsync_reports_total{outcome=\"not_offered\"} 2\n"),
        std::string("pellucidsync_reports_total{outcome=\"cancelled\"} 1\n"),
        std::string("pellucidsync_reports_total{outcome=\"failed\"} 2\n")}) {
    EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
  }
  EXPECT_EQ(metrics.find(desks + "\"nothing_to_do\"}"), std::string::npos) << metrics;

  const std::string dom = RenderedDom("http://127.0.0.1:" + std::to_string(metricsPort) + "/status",
                                      f.Scratch("profile"));
  if (dom.empty()) {
    collector.terminate();
    collector.waitForFinished();
    GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  }
  EXPECT_EQ(Found(dom, "<span id=\"rollout\">(\\d+)%</span>"), std::to_string(kRolloutShare))
      << dom;
  const std::string row = Found(dom, "<tr data-release=\"" + label + "\">(.*?)</tr>");
  EXPECT_EQ(Found(row, "<td class=\"desks\">(\\d+)</td>"), "6") << dom;
  EXPECT_EQ(Found(row, "<td class=\"upgrader_started\">(\\d+)</td>"), "2");
  EXPECT_EQ(Found(row, "<td class=\"nothing_to_do\">(\\d+)</td>"), "0");
  EXPECT_EQ(Found(row, "<td class=\"not_offered\">(\\d+)</td>"), "2");
  EXPECT_EQ(Found(row, "<td class=\"cancelled\">(\\d+)</td>"), "1");
  EXPECT_EQ(Found(row, "<td class=\"failed\">(\\d+)</td>"), "1");
  EXPECT_EQ(Found(dom,
                  "<ol id=\"list-failures\"><li data-cause=\"list-refused\"><b>list-refused"
                  "</b>: <span class=\"desks\">(\\d+)</span>"),
            "1");
  const std::string diskFull =
      Found(dom, "<ol id=\"causes\">(<li data-cause=\"package-failed\">.*?</li>)");
  EXPECT_EQ(Found(diskFull, "<span class=\"desks\">(\\d+)</span>"), "1") << dom;
  EXPECT_NE(diskFull.find("disk full: "), std::string::npos) << diskFull;
  EXPECT_NE(diskFull.find(fullId), std::string::npos) << diskFull;
  EXPECT_EQ(Found(dom, "<span id=\"silent\">(\\d+)</span>"), "0");
  EXPECT_NE(dom.find("<svg id=\"chart\""), std::string::npos);

  collector.terminate();
  EXPECT_TRUE(collector.waitForFinished(10000));
}

// A collector that is not there, then one that would answer after 10 s, then one that refuses:
// each run ends within the bound, its report waits, and the next run with a live collector
// sends them all.
TEST(FleetReport, ACollectorDeadSlowOrRefusingDelaysNoRunBeyondTheBound) {
  TRunFixture f("deadslow");
  WriteFile(f.Release() / "Sorvantdesk.exe", RandomBytes(4000, 9));
  f.ServeOnly();
  const auto publish = [&f](std::uint16_t port) {
    return QProcess::execute(
        PELLUCIDSYNC_PUBLISH,
        {QString::fromStdString(f.Release().string()), QString::fromStdString(f.Served().string()),
         "--base-url", QString::fromStdString(f.Nginx().BaseUrl()), "--report-url",
         "http://127.0.0.1:" + QString::number(port) + "/report"});
  };
  f.InstallClient();
  const auto waiting = [&f] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(f.AppDir() / "DownLoad")) {
      count += entry.path().filename().string().starts_with(".report-") ? 1 : 0;
    }
    return count;
  };
  // The time the run's end and its destruction take beyond the run itself.
  const auto run = [&f] {
    TWholeRun whole(f.AppDir());
    EXPECT_TRUE(whole.Run());
    const auto ended = std::chrono::steady_clock::now();
    whole.run.reset();
    return std::chrono::steady_clock::now() - ended;
  };

  TFaultServer slow({[](TFaultConnection& connection, const std::string&) { connection.Stall(); }});
  TFaultServer refusing({[](TFaultConnection& connection, const std::string&) {
    connection.Send(ReplyHeader("HTTP/1.1 503 Service Unavailable", {"Content-Length: 0"}));
  }});
  struct TPhase {
    const char* title;
    std::uint16_t port;
  } phases[] = {
      {"dead", FreeLoopbackPort()},
      {"slow", slow.Port()},
      {"refusing", refusing.Port()},
  };
  std::size_t expected = 0;
  for (const TPhase& phase : phases) {
    SCOPED_TRACE(phase.title);
    ASSERT_EQ(publish(phase.port), 0);
    EXPECT_LT(run(), std::chrono::milliseconds(2500));
    EXPECT_EQ(waiting(), ++expected);
  }
  EXPECT_EQ(slow.Requests().size(), 1U);
  EXPECT_EQ(refusing.Requests().size(), 1U);

  const std::uint16_t metricsPort = FreeLoopbackPort();
  ASSERT_EQ(publish(metricsPort), 0);
  const fs::path db = f.Scratch("collector") / "reports.db";
  QProcess collector;
  ASSERT_TRUE(StartCollector(f, db, 0, metricsPort, collector));
  run();
  EXPECT_EQ(waiting(), 0U);
  EXPECT_EQ(Rows(db).size(), 4U);
  collector.terminate();
  EXPECT_TRUE(collector.waitForFinished(10000));
}

}  // namespace
}  // namespace pellucid::test
