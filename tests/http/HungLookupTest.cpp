// A collector whose name the resolver never resolves: the test process moves into network and
// mount namespaces of its own, where /etc/resolv.conf names a name server on loopback that
// takes every query and answers none. The report still ends by its bound and waits in the
// download directory; the run that sent it ends within the bound too.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/ReportQueue.h"
#include "engine/ReportStep.h"
#include "engine/UpdateRun.h"
#include "http/ReportPost.h"
#include "protocol/ListReport.h"
#include "protocol/ReportCommand.h"
#include "tcp/TcpReportPost.h"
#include "tests/http/FaultServer.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/RecordingView.h"
#include "tests/toolkit/TempDir.h"
#include "toolkit/ZlibDeflater.h"
#include "wiring/TransportChoice.h"

namespace pellucid::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kHungName = "collector.hung.test";
constexpr const char* kBody = R"({"format":1,"outcome":"failed"})";
// What the run's end may take beyond the bound: the step's thread and the last poll slice.
constexpr milliseconds kSlack{400};

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// The loopback of a new network namespace starts down.
bool LoopbackUp() {
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
  ::close(control);
  return up;
}

// The name server of 127.0.0.1 in this process's own namespaces: it holds its port open and
// never answers, so the resolver waits its whole time-out (30 s) for every query.
class THungResolver {
 public:
  static THungResolver& Get() {
    static THungResolver resolver;
    return resolver;
  }
  // Empty when the resolver hangs; else why it could not be made to.
  const std::string& Fault() const { return fault_; }
  // Whether a query came since the last call.
  bool Asked() {
    bool asked = false;
    char datagram[512];
    while (::recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT) > 0) asked = true;
    return asked;
  }

 private:
  THungResolver() { fault_ = Enter(); }

  std::string Enter() {
    if (!PrivateMounts()) return Failed("no mount namespace");
    if (::unshare(CLONE_NEWNET) != 0) return Failed("no network namespace");
    if (!LoopbackUp()) return Failed("loopback");
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return Failed("name server port");
    }
    // The resolver asks the name server alone, whatever the machine's lookup order names.
    const struct {
      const char* name;
      const char* text;
    } files[] = {
        {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"},
        {"nsswitch.conf", "hosts: files dns\n"},
    };
    for (const auto& file : files) {
      const fs::path written = dir_.Path() / file.name;
      std::ofstream(written) << file.text;
      const fs::path over = fs::path("/etc") / file.name;
      if (::mount(written.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return Failed(over.string());
      }
    }
    return {};
  }

  TempDir dir_;
  int fd_ = -1;
  std::string fault_;
};

// Both transports' senders, as the report step drives them after a run's end.
TEST(HungLookup, AReportEndsByItsBoundAndWaits) {
  THungResolver& resolver = THungResolver::Get();
  if (!resolver.Fault().empty()) GTEST_SKIP() << resolver.Fault();
  const struct {
    const char* title;
    TReportSender sender;
    std::string url;
  } cases[] = {
      {"http", HttpReportSender({.Proxy = "none"}),
       "http://" + std::string(kHungName) + ":9100/report"},
      {"tcp", TcpReportSender(kHungName, "3800", CMD_REPORT), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const TempDir download;
    TReportStep step;
    const auto started = Clock::now();
    step.Start(c.sender, c.url, NewReportId(), kBody, TReportQueue(download.Path()));
    step.Wait();
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    EXPECT_LT(took, kReportBound + kSlack) << took.count() << " ms";
    EXPECT_TRUE(resolver.Asked()) << "the name server got no query";
    EXPECT_EQ(TReportQueue(download.Path()).Waiting().size(), 1U);
  }
}

// A whole run over HTTP from a loopback server, whose list names the collector by that name.
TEST(HungLookup, TheRunEndsWithinTheBound) {
  THungResolver& resolver = THungResolver::Get();
  if (!resolver.Fault().empty()) GTEST_SKIP() << resolver.Fault();
  const std::string package = DeflateBytes("the file\n");
  std::string list;
  TFaultServer server({[&list, &package](TFaultConnection& c, const std::string& request) {
    const std::string& body = request.starts_with("GET /Download/update.txt ") ? list : package;
    if (!request.starts_with("HEAD ")) {
      c.Send(ReplyHeader("HTTP/1.1 200 OK",
                         {"Content-Length: " + std::to_string(body.size()), "Connection: close"}) +
             body);
    } else {
      c.Send(ReplyHeader("HTTP/1.1 200 OK", {"Content-Length: " + std::to_string(body.size())}));
    }
  }});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  list = "[update]\r\n<FileCount>1</FileCount>\r\n" +
         HttpReportUrlTag("http://" + std::string(kHungName) + ":9100/report") +
         "\r\n<FileName1>a.txt.Zzip</FileName1><Ver1>1</Ver1><Size1>" +
         std::to_string(package.size()) + "</Size1><Url1>" + base +
         "Download/a.txt.Zzip</Url1>\r\n[/update]\r\n";

  QTemporaryDir dir;
  const fs::path app = dir.path().toStdString();
  fs::create_directories(app / "DownLoad");
  std::ofstream(app / "Upgrade.exe") << "#!/bin/sh\nexit 0\n";
  fs::permissions(app / "Upgrade.exe", fs::perms::owner_all);
  std::ofstream(app / "Client.ini", std::ios::binary)
      << Gbk("[在线升级]\r\nDownLoadType=1\r\nURL=") << base << "\r\n";
  TRecordingView view;
  TRunOptions options;
  options.AppDir = app;
  options.StageIntervalMs = 10;
  Clock::time_point ended;
  {
    TUpdateRun run(view, options, MakeTransport);
    view.Attach(&run);
    ASSERT_TRUE(run.FormCreate({"Sorvantdesk.exe"}));
    run.FormShow();
    ASSERT_TRUE(RunEventsUntil([&] { return view.Closed || run.Ended(); }, 30000));
    EXPECT_EQ(run.Outcome().End, TRunEnd::UpgraderStarted) << run.Outcome().Cause.Text();
    ended = Clock::now();
  }
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - ended);
  EXPECT_LT(took, kReportBound + kSlack) << took.count() << " ms";
  EXPECT_TRUE(resolver.Asked()) << "the name server got no query";
  EXPECT_EQ(TReportQueue(app / "DownLoad").Waiting().size(), 1U);
}

}  // namespace
}  // namespace pellucid::test
