// URLs from the list go into request lines: one that would break the line (a control
// character, a blank) is refused with its cause and the rest of the list is still fetched; the
// bytes a URL cannot carry as they stand are percent-encoded.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "engine/UpdateRun.h"
#include "http/HttpTransport.h"
#include "tests/http/FaultServer.h"
#include "tests/support/RecordingView.h"
#include "toolkit/ZlibDeflater.h"
#include "wiring/TransportChoice.h"

namespace fs = std::filesystem;

namespace pellucid::test {
namespace {

const std::string kContent = "the file\n";

// Serves the package of kContent under the percent-encoded GBK name of "数.txt.Zzip".
TFaultServer::THandler Site(const std::string& list) {
  return [list](TFaultConnection& c, const std::string& request) {
    const std::string package = DeflateBytes(kContent);
    const std::string size = std::to_string(package.size());
    if (request.starts_with("GET /Download/update.txt ")) {
      c.Send(ReplyHeader("HTTP/1.1 200 OK",
                         {"Content-Length: " + std::to_string(list.size()), "Connection: close"}) +
             list);
    } else if (request.starts_with("HEAD /Download/%CA%FD.txt.Zzip ")) {
      c.Send(ReplyHeader("HTTP/1.1 200 OK", {"Content-Length: " + size}));
    } else if (request.starts_with("GET /Download/%CA%FD.txt.Zzip ")) {
      c.Send(ReplyHeader("HTTP/1.1 200 OK", {"Content-Length: " + size}) + package);
    } else {
      c.Send(ReplyHeader("HTTP/1.1 404 Not Found", {"Content-Length: 0"}));
    }
  };
}

bool AnyRequestHolds(const TFaultServer& server, const std::string& piece) {
  for (const std::string& request : server.Requests()) {
    if (request.find(piece) != std::string::npos) return true;
  }
  return false;
}

TEST(UrlRun, AnUnsendableUrlIsRefusedAndTheRestFetched) {
  QTemporaryDir dir;
  const fs::path app = dir.path().toStdString();
  fs::create_directories(app / "DownLoad");
  std::ofstream(app / "Upgrade.exe") << "#!/bin/sh\nexit 0\n";
  fs::permissions(app / "Upgrade.exe", fs::perms::owner_all);
  std::string list;
  TFaultServer server(
      {[&list](TFaultConnection& c, const std::string& request) { Site(list)(c, request); }});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  const std::string size = std::to_string(DeflateBytes(kContent).size());
  const auto entry = [&](int n, const std::string& name, const std::string& url) {
    const std::string i = std::to_string(n);
    return "<FileName" + i + ">" + name + "</FileName" + i + "><Ver" + i + ">1</Ver" + i +
           "><Size" + i + ">" + size + "</Size" + i + "><Url" + i + ">" + url + "</Url" + i +
           ">\r\n";
  };
  list = "[update]\r\n<FileCount>3</FileCount>\r\n" +
         entry(1, "a.txt.Zzip", base + "Download/a.txt.Zzip\r\nX-Injected: yes") +
         entry(2, "b.txt.Zzip", base + "Download/b c.Zzip") +
         entry(3, "\xca\xfd.txt.Zzip", base + "Download/\xca\xfd.txt.Zzip") + "[/update]\r\n";
  std::ofstream(app / "Client.ini", std::ios::binary)
      << Gbk("[在线升级]\r\nDownLoadType=1\r\nURL=") << base << "\r\n";

  TRecordingView view;
  TRunOptions options;
  options.AppDir = app;
  options.StageIntervalMs = 10;
  options.HeaderTimeoutMs = 3000;
  options.BodyStallTimeoutMs = 3000;
  TUpdateRun run(view, options, MakeTransport);
  view.Attach(&run);
  ASSERT_TRUE(run.FormCreate({"Sorvantdesk.exe"}));
  run.FormShow();
  ASSERT_TRUE(RunEventsUntil([&] { return view.Closed; }, 30000));

  EXPECT_FALSE(AnyRequestHolds(server, "Injected"));
  EXPECT_FALSE(AnyRequestHolds(server, "b c"));
  EXPECT_FALSE(AnyRequestHolds(server, "a.txt.Zzip"));
  const auto logged = [&view](const std::string& utf8) {
    for (const std::string& hint : view.Hints) {
      if (Utf8(hint) == utf8) return true;
    }
    return false;
  };
  EXPECT_TRUE(logged("下载文件a.txt.Zzip失败！ (the URL holds a control character (0x0D))"));
  EXPECT_TRUE(logged("下载文件b.txt.Zzip失败！ (the URL holds a blank)"));
  std::ifstream in(app / "DownLoad" / "数.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kContent);
}

TEST(UrlRun, AListUrlWithABlankIsTheFetchError) {
  TFaultServer server({[](TFaultConnection& c, const std::string&) {
    c.Send(ReplyHeader("HTTP/1.1 404 Not Found", {"Content-Length: 0"}));
  }});
  THttpTransport transport(
      "http://127.0.0.1:" + std::to_string(server.Port()) + "/Down load/update.txt",
      THttpSettings{.HeaderTimeoutMs = 3000});
  std::optional<TListFetched> fetched;
  transport.SetEvents({.ListFetched = [&fetched](TListFetched f) { fetched = std::move(f); }});
  transport.FetchList(false);
  ASSERT_TRUE(RunEventsUntil([&fetched] { return fetched.has_value(); }));
  EXPECT_FALSE(fetched->Received);
  EXPECT_EQ(fetched->Cause, "the URL holds a blank");
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace pellucid::test
