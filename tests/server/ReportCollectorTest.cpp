// pellucidsync-server --reports: the updater's own report sender posts to the server's HTTP
// listener, and each report is in the SQLite file once it is acknowledged, also across a
// kill -9; a resent report is stored once; bad input is refused with a clear status, stores
// nothing and leaves the listener serving; one address flooding is told to wait while others
// are served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/OutcomeReport.h"
#include "http/ReportPost.h"
#include "protocol/ListReply.h"
#include "protocol/Packet.h"
#include "protocol/ReportCommand.h"
#include "server/ReportMetrics.h"
#include "server/ReportRecord.h"
#include "server/ReportStore.h"
#include "server/StatusPage.h"
#include "tcp/TcpReportPost.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ServerProcess.h"
#include "toolkit/uSDK.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using server::CauseLabel;
using server::ReadReport;
using server::TReportRead;

std::string ReportBody(const std::string& id, TRunEnd end, TCause cause,
                       const std::string& desk = "0123456789abcdef0123456789abcdef",
                       const std::string& release = std::string(64, 'a')) {
  TOutcomeReport report;
  report.Id = id;
  report.Time = 1767250800;
  report.InstallId = desk;
  report.Release = release;
  report.Serial = 3;
  report.Outcome = {end, {cause, "trade.dll", "disk full"}};
  report.Detail = report.Outcome.Cause.Text();
  report.Transport = "http";
  report.FetchedBytes = 1000;
  report.FullBytes = 4000;
  report.WholeFiles = 1;
  report.StageMs = {10, 200, 30, 5, 1};
  report.Version = "1.0.0.7";
  return ReportJson(report);
}

// The rows of the file, as "id outcome cause address".
std::vector<std::string> Rows(const fs::path& file) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, outcome, cause, address FROM reports ORDER BY received, id",
                       -1, &query, nullptr);
    while (query && sqlite3_step(query) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < 4; ++i) {
        row += (i ? " " : "") +
               std::string(reinterpret_cast<const char*>(sqlite3_column_text(query, i)));
      }
      rows.push_back(row);
    }
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return rows;
}

// One request on a connection of its own from source; the status of the reply, 0 for none.
int Exchange(quint16 port, const std::string& request, const char* source = "127.0.0.1") {
  const int fd = ConnectFrom(port, source, 10);
  if (fd < 0) return 0;
  int status = 0;
  if (SendAll(fd, request)) {
    char head[64] = {};
    if (::recv(fd, head, sizeof head - 1, MSG_WAITALL) > 12) status = std::atoi(head + 9);
  }
  ::close(fd);
  return status;
}

std::string Post(const std::string& body, const std::string& target = "/report") {
  return "POST " + target + " HTTP/1.1\r\nHost: c\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class ReportCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(dir_.path().toStdString());
    WritePublishedPackage(root_ / "pub", "a.Zzip", 100);
  }

  void Start(TServerChild& server, bool reports = true) {
    metricsPort_ = FreeLoopbackPort();
    serverPort_ = FreeLoopbackPort();
    QStringList arguments{"--metrics", "127.0.0.1:" + QString::number(metricsPort_)};
    if (reports) arguments << "--reports" << QString::fromStdString(Db().string());
    ASSERT_TRUE(server.Start(root_ / "pub", serverPort_, arguments)) << server.Log();
  }
  // The offers of the server's list reply.
  std::vector<std::string> ListOffers() const {
    const int fd = ConnectFrom(serverPort_, "127.0.0.1", 5);
    std::vector<std::string> offers;
    if (fd < 0) return offers;
    if (SendAll(fd, EncodeRequest(CMD_GETFILELIST, TToolKit::EncodeStr("GetDownFileList")))) {
      if (const std::optional<TLoopbackReply> reply = ReadReply(fd)) {
        offers = ReadListReply(reply->Payload).Offers;
      }
    }
    ::close(fd);
    return offers;
  }
  fs::path Db() const { return root_ / "reports.db"; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(metricsPort_) + "/report"; }
  bool Send(const std::string& body) const {
    return PostReport({.Proxy = "none"}, {Url(), body, Clock::now() + std::chrono::seconds(2)});
  }

  QTemporaryDir dir_;
  fs::path root_;
  quint16 metricsPort_ = 0;
  quint16 serverPort_ = 0;
};

TEST_F(ReportCollector, OverTcpThroughTheCommandTheListReplyNames) {
  {
    // A server that collects nothing names no command, and the client sends nothing.
    TServerChild plain(root_ / "plain.log");
    Start(plain, false);
    const std::vector<std::string> offers = ListOffers();
    EXPECT_FALSE(offers.empty());
    EXPECT_FALSE(OfferedReportCommand(offers));
    EXPECT_TRUE(plain.Stop());
  }
  TServerChild server(root_ / "server.log");
  Start(server);
  const std::optional<std::uint16_t> command = OfferedReportCommand(ListOffers());
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, CMD_REPORT);
  const TReportSender sender = TcpReportSender("127.0.0.1", std::to_string(serverPort_), *command);
  const std::string body = ReportBody(std::string(32, '9'), TRunEnd::Failed, TCause::CannotStore);
  const auto deadline = [] { return Clock::now() + std::chrono::seconds(2); };
  EXPECT_TRUE(sender({{}, body, deadline()}));
  EXPECT_TRUE(sender({{}, body, deadline()}));
  EXPECT_FALSE(sender({{}, "{\"id\":1}", deadline()}));
  EXPECT_EQ(Rows(Db()),
            std::vector<std::string>{std::string(32, '9') + " failed cannot-store 127.0.0.1"});
  // Logged just after the acknowledgement went.
  for (int i = 0; i < 100 && server.Count("report: 201 stored") == 0; ++i) ::usleep(20000);
  EXPECT_EQ(server.Count("report: 201 stored"), 1) << server.Log();
  // The file service goes on beside it.
  EXPECT_FALSE(ListOffers().empty());
  EXPECT_TRUE(server.Stop());
  // No server there: nothing is waited for beyond the deadline.
  const auto started = Clock::now();
  EXPECT_FALSE(sender({{}, body, Clock::now() + std::chrono::milliseconds(500)}));
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(800));
}

TEST_F(ReportCollector, StoresEachAcknowledgedReportOnceAcrossAKill) {
  const std::string first(32, '1');
  const std::string second(32, '2');
  {
    TServerChild server(root_ / "server.log");
    Start(server);
    ASSERT_TRUE(Send(ReportBody(first, TRunEnd::Failed, TCause::CannotStore)));
    // A retry of the same report is acknowledged and stored once.
    ASSERT_TRUE(Send(ReportBody(first, TRunEnd::Failed, TCause::CannotStore)));
    server.Kill();
  }
  EXPECT_EQ(Rows(Db()), std::vector<std::string>{first + " failed cannot-store 127.0.0.1"});
  TServerChild again(root_ / "again.log");
  Start(again);
  ASSERT_TRUE(Send(ReportBody(second, TRunEnd::UpgraderStarted, TCause::None)));
  EXPECT_TRUE(again.Stop());
  EXPECT_EQ(Rows(Db()), (std::vector<std::string>{first + " failed cannot-store 127.0.0.1",
                                                  second + " upgrader_started none 127.0.0.1"}));
}

TEST_F(ReportCollector, RefusesBadInputStoresNothingAndKeepsServing) {
  TServerChild server(root_ / "server.log");
  Start(server);
  const std::string good =
      ReportBody(std::string(32, 'c'), TRunEnd::Cancelled, TCause::HandOverDeclined);
  std::string unknown = good;
  unknown.insert(1, "\"user\":\"trader\",");
  struct TCase {
    const char* title;
    std::string request;
    int status;
  } cases[] = {
      {"not JSON", Post("{\"id\":"), 400},
      {"an array", Post("[1,2]"), 400},
      {"an unknown field", Post(unknown), 400},
      {"a body over its bound", Post(std::string(20000, ' ')), 413},
      {"GET", "GET /report HTTP/1.1\r\nHost: c\r\nConnection: close\r\n\r\n", 405},
      {"a bad head", "POST /report HTTP/1.1\nHost: c\n\n", 400},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(Exchange(metricsPort_, c.request), c.status);
  }
  std::string badOutcome = good;
  badOutcome.replace(badOutcome.find("\"cancelled\""), 11, "\"exploded\"");
  EXPECT_EQ(Exchange(metricsPort_, Post(badOutcome)), 400);
  EXPECT_TRUE(Rows(Db()).empty());
  // Still serving, both the reports and the metrics.
  EXPECT_EQ(Exchange(metricsPort_, Post(good)), 201);
  EXPECT_EQ(Exchange(metricsPort_, Post(good)), 200);
  EXPECT_EQ(Exchange(metricsPort_, "GET /metrics HTTP/1.1\r\nHost: c\r\n\r\n"), 200);
  EXPECT_EQ(Rows(Db()).size(), 1U);

  // One address flooding is told to wait; another is served meanwhile. The flood comes on
  // several connections at once: one at a time, each waits for its commit, and the commits'
  // pace alone keeps it near the rate one address is allowed.
  std::atomic<int> refused{0};
  constexpr int kFlood = 1300;
  constexpr int kFloodConnections = 16;
  std::atomic<int> next{0};
  std::vector<std::thread> flood;
  for (int c = 0; c < kFloodConnections; ++c) {
    flood.emplace_back([&] {
      for (int i; (i = next++) < kFlood;) {
        const std::string number = std::to_string(i);
        const std::string id = std::string(32 - number.size(), 'e') + number;
        const int status =
            Exchange(metricsPort_, Post(ReportBody(id, TRunEnd::NothingToDo, TCause::AllCurrent)),
                     "127.0.0.9");
        EXPECT_TRUE(status == 201 || status == 429) << status;
        refused += status == 429 ? 1 : 0;
      }
    });
  }
  for (std::thread& connection : flood) connection.join();
  EXPECT_GT(refused, 0);
  EXPECT_EQ(
      Exchange(metricsPort_,
               Post(ReportBody(std::string(32, 'f'), TRunEnd::NothingToDo, TCause::AllCurrent)),
               "127.0.0.10"),
      201);
  EXPECT_EQ(Rows(Db()).size(), static_cast<std::size_t>(1 + kFlood - refused + 1));
  EXPECT_TRUE(server.Stop());
}

// The samples of the metrics text that start with prefix, as "name{labels} value" lines.
std::vector<std::string> Samples(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.starts_with(prefix)) lines.push_back(line);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST_F(ReportCollector, MetricsCountDesksByTheirLatestReportForEachRelease) {
  TServerChild server(root_ / "server.log");
  Start(server);
  const std::string older(64, 'b');
  const std::string newer(64, 'c');
  const std::string deskA(32, 'a');
  const std::string deskB(32, 'b');
  int id = 0;
  const auto send = [&](const std::string& desk, const std::string& release, TRunEnd end,
                        TCause cause) {
    const std::string number = std::to_string(++id);
    ASSERT_TRUE(
        Send(ReportBody(std::string(32 - number.size(), '0') + number, end, cause, desk, release)));
  };
  send(deskA, older, TRunEnd::UpgraderStarted, TCause::None);
  send(deskB, older, TRunEnd::Failed, TCause::CannotStore);
  // A's first run of the newer release failed, its second started the upgrader: the latest
  // counts. B refused the newer list.
  send(deskA, newer, TRunEnd::Failed, TCause::PackageFailed);
  send(deskA, newer, TRunEnd::UpgraderStarted, TCause::None);
  send(deskB, newer, TRunEnd::Failed, TCause::ListRefused);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(metricsPort_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: c\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(Samples(text, "pellucidsync_desks{"),
            (std::vector<std::string>{
                R"(pellucidsync_desks{release="bbbbbbbbbbbbbbbb",outcome="failed"} 1)",
                R"(pellucidsync_desks{release="bbbbbbbbbbbbbbbb",outcome="upgrader_started"} 1)",
                R"(pellucidsync_desks{release="cccccccccccccccc",outcome="failed"} 1)",
                R"(pellucidsync_desks{release="cccccccccccccccc",outcome="upgrader_started"} 1)",
            }))
      << text;
  EXPECT_EQ(Samples(text, "pellucidsync_desk_failures{"),
            (std::vector<std::string>{
                R"(pellucidsync_desk_failures{release="bbbbbbbbbbbbbbbb",cause="cannot-store"} 1)",
                R"(pellucidsync_desk_failures{release="cccccccccccccccc",cause="list-refused"} 1)",
            }));
  EXPECT_EQ(
      Samples(text, "pellucidsync_release_newest{"),
      std::vector<std::string>{R"(pellucidsync_release_newest{release="cccccccccccccccc"} 1)"});
  EXPECT_NE(text.find("pellucidsync_reports_total{outcome=\"failed\"} 3\n"), std::string::npos);
  EXPECT_NE(text.find("pellucidsync_reports_total{outcome=\"upgrader_started\"} 2\n"),
            std::string::npos);
  EXPECT_NE(text.find("pellucidsync_connections_open"), std::string::npos);
  EXPECT_TRUE(server.Stop());
}

// Reports that arrive together share one commit: each is answered only once another reader of
// the file sees it, a retry waiting beside its first sending is stored once, and every report
// waiting when the store closes is committed and answered.
TEST(ReportStore, AnswersEachReportOnlyOnceCommittedAndStoresARetryOnce) {
  QTemporaryDir dir;
  const fs::path file = fs::path(dir.path().toStdString()) / "reports.db";
  using TStored = server::TReportStore::TStored;
  std::mutex mutex;
  std::map<std::string, std::vector<TStored>> answers;
  std::vector<std::string> unseen;  // answered before a reader could see them
  constexpr int kReports = 30;
  {
    server::TReportStore store(file);
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kReports; ++i) {
        const std::string number = std::to_string(i);
        const std::string id = std::string(32 - number.size(), 'a') + number;
        TReportRead read = ReadReport(ReportBody(id, TRunEnd::Failed, TCause::CannotStore));
        ASSERT_TRUE(read.Record) << read.Refusal;
        store.Store(std::move(*read.Record), "10.0.0.7", 1767250800, [&, id](TStored stored) {
          const std::vector<std::string> rows = Rows(file);
          const std::lock_guard lock(mutex);
          answers[id].push_back(stored);
          if (std::find(rows.begin(), rows.end(), id + " failed cannot-store 10.0.0.7") ==
              rows.end()) {
            unseen.push_back(id);
          }
        });
      }
    }
  }
  EXPECT_TRUE(unseen.empty()) << unseen.front();
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kReports));
  for (const auto& [id, stored] : answers) {
    SCOPED_TRACE(id);
    EXPECT_EQ(stored, (std::vector<TStored>{TStored::Stored, TStored::Duplicate}));
  }
  EXPECT_EQ(Rows(file).size(), static_cast<std::size_t>(kReports));
}

TEST(ReportMetrics, LabelsStayBoundedWhateverDesksSend) {
  std::vector<server::TReportStore::TDeskCount> desks;
  std::vector<std::string> releases;
  for (int i = 0; i < 12; ++i) {
    const std::string release(64, static_cast<char>('a' + i));
    releases.insert(releases.begin(), release);
    desks.push_back({release, "failed", i % 2 ? "made-up-cause" : "cannot-store", 1});
  }
  desks.push_back({"", "failed", "list-refused", 4});
  const std::string text = server::ReportExposition(desks, releases, {});
  const std::vector<std::string> lines = Samples(text, "pellucidsync_desks{");
  EXPECT_EQ(lines.size(), server::kNamedReleases + 2);  // the named, "older" and "none"
  EXPECT_NE(text.find(R"(pellucidsync_desks{release="older",outcome="failed"} 4)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(pellucidsync_desk_failures{release="none",cause="list-refused"} 4)"),
            std::string::npos);
  EXPECT_EQ(text.find("made-up-cause"), std::string::npos);
  EXPECT_NE(text.find(R"(cause="other")"), std::string::npos);
}

TEST(StatusPage, ChineseUnlessEnglishIsPreferredAndEveryDeskTextEscaped) {
  for (const auto& [header, english] : std::vector<std::pair<std::string, bool>>{
           {"", false},
           {"zh-CN,zh;q=0.9,en;q=0.8", false},
           {"en-US,en;q=0.9", true},
           {"EN", true},
           {"fr-FR, en;q=0.5, zh;q=0.3", true},
       }) {
    SCOPED_TRACE(header);
    EXPECT_EQ(server::PrefersEnglish(header), english);
  }
  server::TReportStore::TStatus status;
  status.Releases.push_back({std::string(64, 'a'), 0, 2, {{"failed", 2}}});
  status.Causes.push_back({"cannot-store", 2, {{"ab", "10.0.0.7", 0, "<script>x</script>"}}});
  status.Hours.resize(server::TReportStore::kStatusHours);
  status.Hours.back()["failed"] = 2;
  const std::string chinese =
      server::StatusPage(status, {TRollout::TState::Given, 30, {}}, 0, false);
  EXPECT_NE(chinese.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(chinese.find("终端更新状态"), std::string::npos);
  EXPECT_NE(chinese.find("<span id=\"rollout\">30%</span>"), std::string::npos);
  EXPECT_NE(chinese.find("<meta http-equiv=\"refresh\" content=\"30\">"), std::string::npos);
  EXPECT_EQ(chinese.find("<script>"), std::string::npos);
  EXPECT_NE(chinese.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(chinese.find("data-outcome=\"failed\" data-count=\"2\""), std::string::npos);
  // Nothing is fetched from elsewhere.
  for (const char* outside : {"src=", "href=", "@import", "url("}) {
    EXPECT_EQ(chinese.find(outside), std::string::npos) << outside;
  }
  const std::string english = server::StatusPage(status, {}, 0, true);
  EXPECT_NE(english.find("Desk update status"), std::string::npos);
  EXPECT_NE(english.find("<span id=\"rollout\">every desk</span>"), std::string::npos);
}

TEST(ReportRecord, TakesOnlyTheUpdatersReports) {
  const std::string good = ReportBody(std::string(32, 'a'), TRunEnd::Failed, TCause::ListRefused);
  const TReportRead taken = ReadReport(good);
  ASSERT_TRUE(taken.Record) << taken.Refusal;
  EXPECT_EQ(taken.Record->Outcome, "failed");
  EXPECT_EQ(taken.Record->Cause, "list-refused");
  EXPECT_EQ(taken.Record->FetchedBytes, 1000);
  EXPECT_EQ(taken.Record->StageMs.at("download"), 200);
  EXPECT_EQ(taken.Record->Version, "1.0.0.7");

  const auto with = [&good](const std::string& from, const std::string& to) {
    std::string body = good;
    const std::size_t at = body.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return body.replace(at, from.size(), to);
  };
  struct TCase {
    const char* title;
    std::string body;
    const char* says;
  } cases[] = {
      {"not an object", "\"x\"", "not a JSON object"},
      {"a short id", with(std::string(32, 'a'), "abc"), "\"id\" is not valid"},
      {"a negative count", with("\"fetched_bytes\":1000", "\"fetched_bytes\":-1"),
       "\"fetched_bytes\" is not valid"},
      {"another format", with("\"format\":1", "\"format\":2"), "\"format\" is not valid"},
      {"an unknown stage", with("\"list\":10", "\"lunch\":10"), "\"stage_ms\" is not valid"},
      {"a field twice", with("\"format\":1", "\"format\":1,\"format\":1"), "given twice"},
      {"a detail too long", with("disk full", std::string(1100, 'x')), "\"detail\" is not valid"},
      {"a missing cause", with("\"cause\":\"list-refused\",", ""), "\"cause\" is missing"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.title);
    const TReportRead refused = ReadReport(c.body);
    EXPECT_FALSE(refused.Record);
    EXPECT_NE(refused.Refusal.find(c.says), std::string::npos) << refused.Refusal;
  }
  EXPECT_EQ(CauseLabel("list-refused"), "list-refused");
  EXPECT_EQ(CauseLabel("made-up"), "other");
}

}  // namespace
}  // namespace pellucid::test
