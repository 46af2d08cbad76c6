// A busy web server (503, 429) over the HTTP transport: Retry-After read in its three forms,
// the list and the packages reported busy, and whole runs that wait and try again, fail as
// before after the last try, or are cancelled during the wait.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/UpdateRun.h"
#include "http/HttpHeaderReader.h"
#include "http/HttpTransport.h"
#include "http/RetryAfter.h"
#include "tests/http/FaultServer.h"
#include "tests/support/ClockPhase.h"
#include "tests/support/RecordingView.h"
#include "toolkit/ZlibDeflater.h"
#include "wiring/TransportChoice.h"

namespace fs = std::filesystem;

namespace pellucid::test {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(RetryAfter, SecondsDatesAndGarbage) {
  using namespace std::chrono_literals;
  // Fri, 18 Dec 2026 12:00:00.5 GMT
  const system_clock::time_point now =
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 18) + 12h + 500ms;
  struct TCase {
    const char* Name;
    const char* Value;
    std::optional<seconds> Wait;
  };
  // From now to midnight of that day, beyond the clock's nanosecond range too.
  const auto untilDay = [](std::chrono::year_month_day day) {
    return seconds(std::chrono::sys_days(day) -
                   std::chrono::sys_days(std::chrono::year(2026) / 12 / 18)) -
           12h;
  };
  const TCase cases[] = {
      // --- delay-seconds
      {"seconds", "120", seconds(120)},
      {"blanks and CR around", " 7 \r", seconds(7)},
      {"zero", "0", seconds(0)},
      {"more than a minute, capped later", "86400", seconds(86400)},
      // --- HTTP dates; part of a second counts as a whole one
      {"IMF-fixdate", "Fri, 18 Dec 2026 12:00:30 GMT", seconds(30)},
      {"IMF-fixdate in the past", "Fri, 18 Dec 2026 11:59:00 GMT", seconds(0)},
      {"IMF-fixdate next year", "Fri, 01 Jan 2027 00:00:00 GMT", seconds(1166400)},
      {"RFC 850", "Friday, 18-Dec-26 12:01:00 GMT", seconds(60)},
      {"RFC 850 of the last century", "Sunday, 06-Nov-94 08:49:37 GMT", seconds(0)},
      {"asctime", "Fri Dec 18 12:00:05 2026", seconds(5)},
      {"asctime with a one-digit day", "Fri Jan  1 00:00:00 2027", seconds(1166400)},
      {"after the year 2262", "Sat, 01 Jan 2263 00:00:00 GMT",
       untilDay(std::chrono::year(2263) / 1 / 1)},
      {"the year 9999", "Fri, 31 Dec 9999 00:00:00 GMT",
       untilDay(std::chrono::year(9999) / 12 / 31)},
      {"the year 9999 as asctime", "Fri Dec 31 00:00:00 9999",
       untilDay(std::chrono::year(9999) / 12 / 31)},
      // --- garbage: the caller backs off
      {"empty", "", std::nullopt},
      {"a word", "soon", std::nullopt},
      {"negative", "-5", std::nullopt},
      {"a unit", "5s", std::nullopt},
      {"a fraction", "1.5", std::nullopt},
      {"too many digits", "99999999999999999999", std::nullopt},
      {"no such day", "Fri, 31 Feb 2026 12:00:00 GMT", std::nullopt},
      {"no such hour", "Fri, 18 Dec 2026 25:00:00 GMT", std::nullopt},
      {"no such month", "Fri, 18 Foo 2026 12:00:30 GMT", std::nullopt},
      {"another zone", "Fri, 18 Dec 2026 12:00:30 UTC", std::nullopt},
      {"trailing text", "Fri, 18 Dec 2026 12:00:30 GMT x", std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ParseRetryAfter(c.Value, now), c.Wait);
  }
  const THeaderLine line = ClassifyHeaderLine("retry-AFTER:  Fri, 18 Dec 2026 12:00:30 GMT \r\n");
  EXPECT_EQ(line.Field, THeaderField::RetryAfter);
  EXPECT_EQ(line.Value, "Fri, 18 Dec 2026 12:00:30 GMT");
}

// An IMF-fixdate that many seconds from now.
std::string DateIn(int secondsFromNow) {
  // The date is fixed when it is built, so part of the wait is gone by the time a client reads it;
  // tests have to accept a slightly smaller result.
  const std::time_t at = std::time(nullptr) + secondsFromNow;
  std::tm parts{};
  gmtime_r(&at, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// An empty retryAfter leaves the field out, which is another case than a field with an unreadable
// value. A status other than 503 gets the 429 status line.
std::string Busy(int status, const std::string& retryAfter) {
  std::vector<std::string> fields = {"Content-Length: 0", "Connection: close"};
  if (!retryAfter.empty()) fields.push_back("Retry-After: " + retryAfter);
  return ReplyHeader(
      status == 503 ? "HTTP/1.1 503 Service Unavailable" : "HTTP/1.1 429 Too Many Requests",
      fields);
}

// A web server that is busy for the first requests of each kind, then serves.
struct TBusySite {
  std::string List;
  std::string Package;
  std::vector<std::string> ListBusy;  // replies to the first list requests
  std::vector<std::string> HeadBusy;  // to the first HEAD requests of the package
  std::vector<std::string> GetBusy;   // to the first GET requests of the package
  // Called on the server's thread as a request arrives, and just before a busy reply goes.
  std::function<void()> Arrived;
  std::function<void()> Refusing;
};

TFaultServer::THandler Serve(const std::shared_ptr<TBusySite>& site) {
  return [site](TFaultConnection& c, const std::string& request) {
    const auto next = [](std::vector<std::string>& busy, std::string& reply) {
      if (busy.empty()) return false;
      reply = busy.front();
      busy.erase(busy.begin());
      return true;
    };
    if (site->Arrived) site->Arrived();
    std::string reply;
    if (request.starts_with("GET /Download/update.txt ")) {
      if (next(site->ListBusy, reply)) {
        if (site->Refusing) site->Refusing();
      } else {
        reply = ReplyHeader(
                    "HTTP/1.1 200 OK",
                    {"Content-Length: " + std::to_string(site->List.size()), "Connection: close"}) +
                site->List;
      }
    } else if (request.starts_with("HEAD ")) {
      if (!next(site->HeadBusy, reply)) {
        reply = ReplyHeader("HTTP/1.1 200 OK",
                            {"Content-Length: " + std::to_string(site->Package.size())});
      }
    } else if (!next(site->GetBusy, reply)) {
      const std::string total = std::to_string(site->Package.size());
      reply = ReplyHeader("HTTP/1.1 206 Partial Content",
                          {"Content-Range: bytes 0-" + std::to_string(site->Package.size() - 1) +
                               "/" + total,
                           "Content-Length: " + total}) +
              site->Package;
    }
    c.Send(reply);
  };
}

int Requests(const TFaultServer& server, const std::string& start) {
  int n = 0;
  for (const std::string& request : server.Requests()) n += request.starts_with(start);
  return n;
}

TEST(BusyTransport, TheListReportsABusyServerAndWhenToComeBack) {
  struct TCase {
    const char* Name;
    std::string Reply;
    bool Busy;
    // Bounds instead of one value: the date is built before the request, so up to two of its 30 s
    // may have passed. Both are nullopt when no usable time is sent.
    std::optional<seconds> Least, Most;  // of the time asked for
    const char* Cause;
  };
  const TCase cases[] = {
      {"503 with seconds", Busy(503, "7"), true, seconds(7), seconds(7),
       "HTTP 503 Service Unavailable"},
      {"429 with a date", Busy(429, DateIn(30)), true, seconds(28), seconds(30),
       "HTTP 429 Too Many Requests"},
      {"503 without a time", Busy(503, ""), true, std::nullopt, std::nullopt,
       "HTTP 503 Service Unavailable"},
      {"503 with garbage", Busy(503, "later"), true, std::nullopt, std::nullopt,
       "HTTP 503 Service Unavailable"},
      {"500 is not busy",
       ReplyHeader("HTTP/1.1 500 Internal Server Error", {"Content-Length: 0", "Retry-After: 5"}),
       false, std::nullopt, std::nullopt, "HTTP 500 Internal Server Error"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto site = std::make_shared<TBusySite>();
    // A single busy reply is queued: a transport that tried again by itself would get the list,
    // and Received would be true.
    site->ListBusy = {c.Reply};
    TFaultServer server({Serve(site)});
    THttpTransport transport(
        "http://127.0.0.1:" + std::to_string(server.Port()) + "/Download/update.txt",
        THttpSettings{.HeaderTimeoutMs = 3000});
    std::optional<TListFetched> fetched;
    transport.SetEvents({.ListFetched = [&fetched](TListFetched f) { fetched = std::move(f); }});
    transport.FetchList(false);
    ASSERT_TRUE(RunEventsUntil([&fetched] { return fetched.has_value(); }));
    EXPECT_FALSE(fetched->Received);
    EXPECT_EQ(fetched->Cause, c.Cause);
    ASSERT_EQ(fetched->Busy.has_value(), c.Busy);
    // The 500 row sends Retry-After: 5 as well, yet no Busy is expected: the status decides, not
    // the field.
    if (!c.Busy) continue;
    if (!c.Least) {
      EXPECT_FALSE(fetched->Busy->RetryAfter.has_value());
      continue;
    }
    ASSERT_TRUE(fetched->Busy->RetryAfter.has_value());
    EXPECT_GE(*fetched->Busy->RetryAfter, *c.Least);
    EXPECT_LE(*fetched->Busy->RetryAfter, *c.Most);
  }
}

// The package has 10 bytes. A busy HEAD ends the fetch before a GET is sent, and a busy GET ends
// it as failed; but when HEAD has announced 10 bytes and 10 are on disk, a busy GET still counts
// as complete.
TEST(BusyTransport, APackageReportsABusyServerAndKeepsItsPartialFile) {
  QTemporaryDir dir;
  const fs::path target = fs::path(dir.path().toStdString()) / "a.txt.Zzip";
  struct TCase {
    const char* Name;
    std::vector<std::string> Head, Get;
    std::string Partial;
    TPackageFetched::TEnd End;
    int Status;
    bool Busy;
    std::optional<seconds> RetryAfter;
    int Gets;  // GET requests made
  };
  using TEnd = TPackageFetched::TEnd;
  const TCase cases[] = {
      {"HEAD 503 with seconds: no GET",
       {Busy(503, "3")},
       {},
       "01234",
       TEnd::Failed,
       503,
       true,
       seconds(3),
       0},
      {"GET 429 without a time",
       {},
       {Busy(429, "")},
       "01234",
       TEnd::Failed,
       429,
       true,
       std::nullopt,
       1},
      {"GET 503 of a package already whole",
       {},
       {Busy(503, "3")},
       "0123456789",
       TEnd::Complete,
       503,
       false,
       std::nullopt,
       1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto site = std::make_shared<TBusySite>();
    site->Package = "0123456789";
    site->HeadBusy = c.Head;
    site->GetBusy = c.Get;
    TFaultServer server({Serve(site)});
    std::ofstream(target, std::ios::binary | std::ios::trunc) << c.Partial;
    THttpTransport transport("", THttpSettings{.HeaderTimeoutMs = 3000});
    std::optional<TPackageFetched> fetched;
    transport.SetEvents({.PackageFetched = [&](TPackageFetched f) { fetched = std::move(f); }});
    transport.FetchPackage(
        {.Url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/Download/a.txt.Zzip",
         .Target = target});
    ASSERT_TRUE(RunEventsUntil([&] { return fetched.has_value(); }));
    EXPECT_EQ(fetched->End, c.End) << fetched->Cause;
    EXPECT_EQ(fetched->Status, c.Status);
    ASSERT_EQ(fetched->Busy.has_value(), c.Busy);
    if (c.Busy) {
      EXPECT_EQ(fetched->Busy->RetryAfter, c.RetryAfter);
      // The cause of a package is the number alone, while that of the list also carries the reason
      // phrase.
      EXPECT_EQ(fetched->Cause, "HTTP " + std::to_string(c.Status));
    }
    EXPECT_EQ(Requests(server, "GET "), c.Gets);
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.Partial);
  }
}

// A whole update from the scripted site, a second of every wait shortened to 10 ms unless the
// policy says otherwise.
class BusyRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run unpacks what it downloads, so this has to be real deflated data for the run to reach
    // the upgrader.
    site_->Package = DeflateBytes("the file\n");
    fs::create_directories(App() / "DownLoad");
    std::ofstream(App() / "Upgrade.exe") << "#!/bin/sh\nexit 0\n";
    fs::permissions(App() / "Upgrade.exe", fs::perms::owner_all);
  }
  fs::path App() const { return fs::path(dir_.path().toStdString()); }

  void Run(TBusyPolicy policy = {.SecondMs = 10}) {
    server_ = std::make_unique<TFaultServer>(std::vector<TFaultServer::THandler>{Serve(site_)});
    const std::string base = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/";
    site_->List =
        "[update]\r\n<FileCount>1</FileCount>\r\n<FileName1>a.txt.Zzip</FileName1>"
        "<Ver1>1</Ver1><Size1>" +
        std::to_string(site_->Package.size()) + "</Size1><Url1>" + base +
        "Download/a.txt.Zzip</Url1>\r\n[/update]\r\n";
    std::ofstream(App() / "Client.ini", std::ios::binary)
        << Gbk("[在线升级]\r\nDownLoadType=1\r\nURL=") << base << "\r\n";
    TRunOptions options;
    options.AppDir = App();
    options.StageIntervalMs = 10;
    options.HeaderTimeoutMs = 3000;
    options.BodyStallTimeoutMs = 3000;
    options.Busy = policy;
    run_ = std::make_unique<TUpdateRun>(view_, options, MakeTransport);
    view_.Attach(run_.get());
    ASSERT_TRUE(run_->FormCreate({"Sorvantdesk.exe"}));
    run_->FormShow();
    ASSERT_TRUE(RunEventsUntil([&] { return view_.Closed || run_->Ended(); }, 30000));
  }

  // The first countdown text of each wait.
  std::vector<std::string> WaitStarts() const {
    std::vector<std::string> starts;
    bool inWait = false;
    for (const std::string& text : view_.Waiting) {
      // A text starts a wait when the one before it was empty: "A", "B", "", "C" gives A and C.
      // Two waits with no empty text between them would count as one.
      if (!inWait && !text.empty()) starts.push_back(Utf8(text));
      inWait = !text.empty();
    }
    return starts;
  }
  bool Logged(const std::string& utf8) const {
    for (const std::string& hint : view_.Hints) {
      if (Utf8(hint) == utf8) return true;
    }
    return false;
  }

  QTemporaryDir dir_;
  std::shared_ptr<TBusySite> site_ = std::make_shared<TBusySite>();
  std::unique_ptr<TFaultServer> server_;
  // Declared before run_, which is given this view, so the run is destroyed first.
  TRecordingView view_;
  std::unique_ptr<TUpdateRun> run_;
};

TEST_F(BusyRun, EveryBusyAnswerIsWaitedForAndTheRunGoesThrough) {
  site_->ListBusy = {Busy(503, "1")};
  site_->HeadBusy = {Busy(429, "")};
  site_->GetBusy = {Busy(503, DateIn(3))};
  Run();
  EXPECT_TRUE(run_->Outcome().End == TRunEnd::UpgraderStarted) << run_->Outcome().Cause.Text();
  EXPECT_EQ(Requests(*server_, "GET /Download/update.txt"), 2);
  EXPECT_EQ(Requests(*server_, "HEAD "), 3);
  EXPECT_EQ(Requests(*server_, "GET /Download/a.txt.Zzip"), 2);
  const std::vector<std::string> starts = WaitStarts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0], "服务器繁忙,1秒后重试(第1次,共3次)");
  // A back-off of 2 to 5 s, then the date's 2 or 3 s; the package's tries count on.
  EXPECT_TRUE(starts[1].starts_with("服务器繁忙,") && starts[1].ends_with("秒后重试(第1次,共3次)"))
      << starts[1];
  const int backoff = std::stoi(starts[1].substr(std::string("服务器繁忙,").size()));
  EXPECT_GE(backoff, 2);
  EXPECT_LE(backoff, 5);
  EXPECT_TRUE(starts[2] == "服务器繁忙,3秒后重试(第2次,共3次)" ||
              starts[2] == "服务器繁忙,2秒后重试(第2次,共3次)")
      << starts[2];
  EXPECT_TRUE(Logged("服务器繁忙,1秒后重试(第1次,共3次) (HTTP 503 Service Unavailable)"));
  EXPECT_TRUE(Logged(starts[1] + " (HTTP 429)"));
}

// However far the date, the wait is the cap: one minute, of 10 ms seconds here.
TEST_F(BusyRun, ADateFarAheadWaitsTheCap) {
  site_->ListBusy = {Busy(503, "Sat, 01 Jan 2263 00:00:00 GMT"),
                     Busy(503, "Fri, 31 Dec 9999 23:59:59 GMT")};
  Run();
  EXPECT_TRUE(run_->Outcome().End == TRunEnd::UpgraderStarted) << run_->Outcome().Cause.Text();
  EXPECT_EQ(WaitStarts(), (std::vector<std::string>{"服务器繁忙,60秒后重试(第1次,共3次)",
                                                    "服务器繁忙,60秒后重试(第2次,共3次)"}));
}

// Asked for one second, the run comes back after at least one, wherever in the clock's second
// the wait falls.
TEST_F(BusyRun, TheWaitIsNeverShorterThanAsked) {
  using std::chrono::milliseconds;
  const std::vector<milliseconds> phases = {milliseconds(10), milliseconds(25), milliseconds(40)};
  site_->ListBusy = std::vector<std::string>(phases.size(), Busy(503, "1"));
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> refused, arrived;
  site_->Refusing = [&] {
    const auto at = AtPhase(phases[refused.size()]);
    const std::lock_guard lock(mutex);
    refused.push_back(at);
  };
  site_->Arrived = [&] {
    const std::lock_guard lock(mutex);
    arrived.push_back(std::chrono::steady_clock::now());
  };
  Run(TBusyPolicy{});
  EXPECT_TRUE(run_->Outcome().End == TRunEnd::UpgraderStarted) << run_->Outcome().Cause.Text();
  const std::lock_guard lock(mutex);
  ASSERT_EQ(refused.size(), phases.size());
  ASSERT_GT(arrived.size(), phases.size());
  for (std::size_t i = 0; i < phases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(arrived[i + 1] - refused[i], std::chrono::seconds(1));
  }
}

TEST_F(BusyRun, AListStillBusyAfterTheLastTryIsTheFetchError) {
  // Four replies cover the first request and three retries. A fifth request would be served the
  // list, so a count of 4 shows that the run gave up.
  site_->ListBusy = std::vector<std::string>(4, Busy(503, "1"));
  Run();
  EXPECT_EQ(Requests(*server_, "GET /Download/update.txt"), 4);
  ASSERT_FALSE(view_.Boxes.empty());
  EXPECT_EQ(Utf8(view_.Boxes[0].Text), "错误:HTTP 503 Service Unavailable.自动升级即将退出.");
  EXPECT_EQ(Utf8(view_.Boxes[0].Caption), "获得升级文件列表");
  EXPECT_EQ(run_->Outcome().End, TRunEnd::Failed);
}

TEST_F(BusyRun, APackageStillBusyAfterTheLastTryFailsAsBefore) {
  site_->HeadBusy = std::vector<std::string>(4, Busy(429, "1"));
  view_.DefaultAnswer = TBoxAnswer::No;
  Run();
  EXPECT_EQ(Requests(*server_, "HEAD "), 4);
  EXPECT_EQ(Requests(*server_, "GET /Download/a.txt.Zzip"), 0);
  EXPECT_TRUE(Logged("下载文件a.txt.Zzip失败！ (HTTP 429)"));
  EXPECT_FALSE(run_->Outcome().End == TRunEnd::UpgraderStarted);
}

TEST_F(BusyRun, ACancelDuringTheWaitEndsItAtOnce) {
  // One busy reply: if the wait ran out, the next request would be served and the count below
  // would be 2.
  site_->ListBusy = {Busy(503, "60")};
  bool cancelled = false;
  view_.OnWaiting = [&](const std::string& text) {
    // The countdown calls this again and again, and the click itself may do so too; the flag is
    // set before the click, so the button is pressed once.
    if (cancelled || text.empty()) return;
    cancelled = true;
    run_->btn2Click();
  };
  QElapsedTimer clock;
  clock.start();
  // Whole seconds: only the cancel ends a wait of a minute soon.
  Run(TBusyPolicy{});
  EXPECT_TRUE(cancelled);
  EXPECT_LT(clock.elapsed(), 10000);
  EXPECT_TRUE(view_.Closed);
  EXPECT_EQ(run_->Outcome().End, TRunEnd::Cancelled);
  EXPECT_EQ(Requests(*server_, "GET /Download/update.txt"), 1);
}

}  // namespace
}  // namespace pellucid::test
