// The download against a scripted server: every fault ends the transfer without a hang, keeps
// the partial file, and never marks an incomplete package as downloaded.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/UpdateRun.h"
#include "http/BlockingSocket.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "tests/http/FaultServer.h"
#include "tests/support/RecordingView.h"
#include "tests/support/RunProbe.h"
#include "toolkit/ZlibDeflater.h"

namespace fs = std::filesystem;

namespace pellucid::test {
namespace {

using THandler = TFaultServer::THandler;

const std::string kBody = "0123456789";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::int64_t RangeStart(const std::string& request) {
  const std::size_t at = request.find("RANGE: bytes=");
  return at == std::string::npos ? -1 : std::stoll(request.substr(at + 13));
}

THandler HeadOk(std::int64_t size, std::vector<std::string> extra = {}) {
  return [size, extra](TFaultConnection& c, const std::string&) {
    std::vector<std::string> fields = {"Content-Length: " + std::to_string(size)};
    fields.insert(fields.end(), extra.begin(), extra.end());
    c.Send(ReplyHeader("HTTP/1.1 200 OK", fields));
  };
}

// An honest ranged reply of body from the requested offset.
THandler RangedGet(std::string body) {
  return [body](TFaultConnection& c, const std::string& request) {
    const auto from = static_cast<std::size_t>(RangeStart(request));
    const std::string total = std::to_string(body.size());
    if (from >= body.size()) {
      c.Send(ReplyHeader("HTTP/1.1 416 Range Not Satisfiable",
                         {"Content-Range: bytes */" + total, "Content-Length: 0"}));
      return;
    }
    c.Send(ReplyHeader("HTTP/1.1 206 Partial Content",
                       {"Content-Range: bytes " + std::to_string(from) + "-" +
                            std::to_string(body.size() - 1) + "/" + total,
                        "Content-Length: " + std::to_string(body.size() - from)}) +
           body.substr(from));
  };
}

THandler Raw(std::string bytes) {
  return [bytes](TFaultConnection& c, const std::string&) { c.Send(bytes); };
}

THandler RawThenStall(std::string bytes) {
  return [bytes](TFaultConnection& c, const std::string&) {
    c.Send(bytes);
    c.Stall();
  };
}

class DownloadFault : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pellucid-http-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "DownLoad");
    StartRun();
  }
  void TearDown() override {
    run_.reset();
    fs::remove_all(dir_);
  }

  // A fresh run in the download stage with an empty list.
  void StartRun() {
    TRunOptions options;
    options.AppDir = dir_;
    options.StageIntervalMs = 50;
    options.HeaderTimeoutMs = TimeoutMs();
    options.BodyStallTimeoutMs = TimeoutMs();
    run_ = std::make_unique<TUpdateRun>(view_, options);
    view_.Attach(run_.get());
    TRunProbe(*run_).FDownLoadType() = 1;
    TRunProbe(*run_).FUpdateList().emplace();
    TRunProbe(*run_).SetStage(kStageDownload);
  }
  // Of the reply header and of a stalled body: short, so that stall rows end soon.
  virtual int TimeoutMs() const { return 300; }

  // Adds an entry served by server; the first entry of two, so it is not the last one.
  TUpdate& AddEntry(const TFaultServer& server, const std::string& name = "a.dll.Zzip") {
    std::string urlPath = name;
    std::replace(urlPath.begin(), urlPath.end(), '\\', '/');
    TRunProbe(*run_).FUpdateList()->push_back(
        {name, "", "", "http://127.0.0.1:" + std::to_string(server.Port()) + "/Download/" + urlPath,
         false});
    return TRunProbe(*run_).FUpdateList()->back();
  }

  void Download(std::int32_t index = 0) {
    TRunProbe(*run_).FFileIndex() = index + 1;
    run_->DownloadFile((*TRunProbe(*run_).FUpdateList())[static_cast<std::size_t>(index)], index);
  }

  // The first download, with the window asked to close 200 ms into it; how long it took.
  std::chrono::steady_clock::duration DownloadClosedAfter200Ms() {
    TRunProbe(*run_).FAskOnClose() = false;
    QTimer::singleShot(200, run_.get(), [this] { run_->HandleCloseRequest(); });
    const auto start = std::chrono::steady_clock::now();
    Download();
    return std::chrono::steady_clock::now() - start;
  }

  bool ConnectionLostShown() const {
    for (const TMessageBox& box : view_.Boxes) {
      if (Utf8(box.Text) == "连接断开……") return true;
    }
    return false;
  }

  fs::path Package(const std::string& name = "a.dll.Zzip") const {
    return dir_ / "DownLoad" / name;
  }

  fs::path dir_;
  TRecordingView view_;
  std::unique_ptr<TUpdateRun> run_;
};

struct FaultCase {
  const char* name;
  const char* partial;  // bytes on disk before the call
  THandler head;
  THandler get;
  const char* expectFile;
  bool expectDownloaded;
  bool expectLostBox;
  const char* expectCause;  // in the failure line of the log; none when downloaded
};

THandler Reply206(std::int64_t from, const std::string& body, std::int64_t total) {
  return Raw(ReplyHeader("HTTP/1.1 206 Partial Content",
                         {"Content-Range: bytes " + std::to_string(from) + "-" +
                              std::to_string(from + static_cast<std::int64_t>(body.size()) - 1) +
                              "/" + std::to_string(total),
                          "Content-Length: " + std::to_string(body.size())}) +
             body);
}

TEST_F(DownloadFault, EndsAsMended) {
  const std::string full = kBody;
  const std::string header206 = ReplyHeader("HTTP/1.1 206 Partial Content",
                                            {"Content-Range: bytes 0-9/10", "Content-Length: 10"});
  const THandler whole200 = Raw(ReplyHeader("HTTP/1.1 200 OK", {"Content-Length: 10"}) + full);
  const FaultCase cases[] = {
      // --- honest replies
      {"fresh", "", HeadOk(10), RangedGet(full), "0123456789", true, false, ""},
      {"resume", "0123", HeadOk(10), RangedGet(full), "0123456789", true, false, ""},
      {"resume at half", "01234", HeadOk(10), RangedGet(full), "0123456789", true, false, ""},
      {"already complete", "0123456789", HeadOk(10), RangedGet(full), "0123456789", true, false,
       ""},
      {"200 from byte 0 is the whole file", "", HeadOk(10), whole200, "0123456789", true, false,
       ""},
      {"complete file against a server without ranges", "0123456789", HeadOk(10), whole200,
       "0123456789", true, false, ""},
      // --- a partial file that cannot be resumed starts over from byte 0
      {"200 to a resume starts the file over", "0123", HeadOk(10), whole200, "0123456789", true,
       false, ""},
      {"part from byte 0 to a resume starts the file over", "0123", HeadOk(10),
       Reply206(0, full, 10), "0123456789", true, false, ""},
      {"larger on disk than announced starts over", "0123456789AB", HeadOk(10), RangedGet(full),
       "0123456789", true, false, ""},
      {"larger on disk, then a 200", "0123456789AB", HeadOk(10), whole200, "0123456789", true,
       false, ""},
      {"body longer than announced stops at the announced size", "", HeadOk(10),
       Reply206(0, full + "AB", 12), "0123456789", true, false, ""},
      {"resumed body longer than announced", "0123", HeadOk(10), Reply206(4, "456789AB", 12),
       "0123456789", true, false, ""},
      // --- the server sends what was not asked for or lacks the file
      {"part from another offset", "0123", HeadOk(10), Reply206(2, "23456789", 10), "0123", false,
       false, "not the part asked for"},
      {"missing on the server", "",
       Raw(ReplyHeader("HTTP/1.1 404 Not Found", {"Content-Length: 5"}) + "gone!"),
       Raw(ReplyHeader("HTTP/1.1 404 Not Found", {"Content-Length: 5"}) + "gone!"), "", false,
       false, "(HTTP 404)"},
      {"server error", "", Raw(ReplyHeader("HTTP/1.1 503 Service Unavailable", {})),
       Raw(ReplyHeader("HTTP/1.1 503 Service Unavailable", {})), "", false, false, "(HTTP 503)"},
      // Only a 200 reply to HEAD announces the full size.
      {"complete file against a 404 HEAD with a length", "0123456789",
       Raw(ReplyHeader("HTTP/1.1 404 Not Found", {"Content-Length: 10"})), RangedGet(full),
       "0123456789", false, false, "HTTP 416"},
      {"whole body after a 404 HEAD with a length", "",
       Raw(ReplyHeader("HTTP/1.1 404 Not Found", {"Content-Length: 10"})), RangedGet(full),
       "0123456789", false, false, "announced no size"},
      // --- sizes not announced
      {"HEAD without Content-Length", "", Raw(ReplyHeader("HTTP/1.1 200 OK", {})), RangedGet(full),
       "0123456789", false, false, "announced no size"},
      {"GET without Content-Length", "", HeadOk(10),
       Raw(ReplyHeader("HTTP/1.1 206 Partial Content", {"Content-Range: bytes 0-9/10"}) + full), "",
       false, false, "no Content-Length"},
      // --- early ends
      {"close mid-header", "", Raw("HTTP/1.1 200 OK\r\nContent-Le"), RangedGet(full), "", false,
       true, "header ended early"},
      {"close mid-body", "01", HeadOk(10),
       Raw(ReplyHeader("HTTP/1.1 206 Partial Content",
                       {"Content-Range: bytes 2-9/10", "Content-Length: 8"}) +
           "2345"),
       "012345", false, true, "closed during the body"},
      {"stall in header", "", RawThenStall("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"),
       RangedGet(full), "", false, true, "header ended early"},
      {"stall in body", "", HeadOk(10), RawThenStall(header206 + "0123"), "0123", false, true,
       "timed out"},
      {"no reply at all", "", Raw(""), RangedGet(full), "", false, true, "header ended early"},
      // --- malformed fields
      {"length not a number", "", Raw(ReplyHeader("HTTP/1.1 200 OK", {"Content-Length: ten"})),
       RangedGet(full), "", false, true, "not a number"},
      {"length beyond 64 bits", "",
       Raw(ReplyHeader("HTTP/1.1 200 OK", {"Content-Length: 18446744073709551616"})),
       RangedGet(full), "", false, true, "not a number"},
      {"10 MB header line", "",
       Raw("HTTP/1.1 200 OK\r\nX-Junk: " + std::string(10 * 1024 * 1024, 'x') + "\r\n\r\n"),
       RangedGet(full), "", false, true, "header"},
      {"endless header", "", HeadOk(10),
       [](TFaultConnection& c, const std::string&) {
         c.Send("HTTP/1.1 206 Partial Content\r\n");
         for (int i = 0; i < 100000 && c.Send("X-Filler: 0123456789\r\n"); ++i) {
         }
       },
       "", false, true, "header too long"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    view_.Boxes.clear();
    view_.Hints.clear();
    TRunProbe(*run_).FUpdateList()->clear();
    fs::remove(Package());
    WriteAll(Package(), c.partial);
    TFaultServer server({c.head, c.get});
    AddEntry(server);
    AddEntry(server, "b.dll.Zzip");

    const auto start = std::chrono::steady_clock::now();
    Download();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(ReadAll(Package()), c.expectFile);
    EXPECT_EQ((*TRunProbe(*run_).FUpdateList())[0].Downloaded, c.expectDownloaded);
    EXPECT_EQ(ConnectionLostShown(), c.expectLostBox);
    EXPECT_EQ(run_->Stage(), kStageDownload);
    // A failure is logged with the file's name and its cause.
    const std::string failed = "下载文件a.dll.Zzip失败！ (";
    bool logged = false;
    for (const std::string& hint : view_.Hints) {
      const std::string line = Utf8(hint);
      if (line.starts_with(failed)) logged = line.find(c.expectCause) != std::string::npos;
    }
    EXPECT_EQ(logged, !c.expectDownloaded);
  }
}

// A restart from byte 0 says why in the log.
TEST_F(DownloadFault, RestartFromByteZeroIsLogged) {
  const struct {
    const char* name;
    const char* partial;
    THandler get;
    const char* expectHint;
  } cases[] = {
      {"larger than announced", "0123456789AB", RangedGet(kBody),
       "a.dll.Zzip:本地文件比服务器上的大,从头重新下载."},
      {"no range support", "0123",
       Raw(ReplyHeader("HTTP/1.1 200 OK", {"Content-Length: 10"}) + kBody),
       "a.dll.Zzip:服务器不支持断点续传,从头重新下载."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_.Hints.clear();
    TRunProbe(*run_).FUpdateList()->clear();
    WriteAll(Package(), c.partial);
    TFaultServer server({HeadOk(10), c.get});
    AddEntry(server);
    AddEntry(server, "b.dll.Zzip");
    Download();
    ASSERT_FALSE(view_.Hints.empty());
    EXPECT_EQ(Utf8(view_.Hints.front()), c.expectHint);
    EXPECT_TRUE((*TRunProbe(*run_).FUpdateList())[0].Downloaded);
    EXPECT_EQ(ReadAll(Package()), kBody);
  }
}

TEST_F(DownloadFault, SendsRequestsAsSpecified) {
  WriteAll(Package("sub/a.dll.Zzip"), "0123");
  TFaultServer server({HeadOk(10), RangedGet(kBody)});
  AddEntry(server, "sub\\a.dll.Zzip");
  AddEntry(server, "b.dll.Zzip");
  Download();

  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
  const std::string agent =
      "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; .NET CLR 1.0.3705)\r\n";
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0],
            "HEAD /Download/sub/a.dll.Zzip HTTP/1.1\r\nPragma: no-cache\r\n"
            "Cache-Control: no-cache\r\n" +
                agent + host + "\r\n");
  EXPECT_EQ(requests[1],
            "GET /Download/sub/a.dll.Zzip HTTP/1.1\r\n"
            "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n" +
                agent + "RANGE: bytes=4-\r\n" + host + "\r\n");
  EXPECT_TRUE((*TRunProbe(*run_).FUpdateList())[0].Downloaded);
  EXPECT_EQ(ReadAll(Package("sub/a.dll.Zzip")), kBody);
  EXPECT_EQ(view_.Captions[TControl::lblDownFileName], "Download/sub/a.dll.Zzip");
  EXPECT_EQ(view_.Captions[TControl::lblPosition], "100%");
  EXPECT_EQ(view_.BarLefts.back(), 330);
}

TEST_F(DownloadFault, ShowsThePublishersEscapedUrlPathDecoded) {
  TFaultServer server({HeadOk(10), RangedGet(kBody)});
  AddEntry(server, Gbk("行情\\深圳.dat.Zzip")).Url =
      "http://127.0.0.1:" + std::to_string(server.Port()) +
      "/Download/%E8%A1%8C%E6%83%85/%E6%B7%B1%E5%9C%B3.dat.Zzip";
  AddEntry(server, "b.dll.Zzip");
  Download();
  EXPECT_TRUE((*TRunProbe(*run_).FUpdateList())[0].Downloaded);
  EXPECT_EQ(Utf8(view_.Captions[TControl::lblDownFileName]), "Download/行情/深圳.dat.Zzip");
}

TEST_F(DownloadFault, CreatesMissingSubDirectories) {
  TFaultServer server({HeadOk(10), RangedGet(kBody)});
  AddEntry(server, "x\\y\\a.dll.Zzip");
  AddEntry(server, "b.dll.Zzip");
  Download();
  EXPECT_EQ(ReadAll(Package("x/y/a.dll.Zzip")), kBody);
}

TEST_F(DownloadFault, DirectoryThatCannotBeMadeIsReportedAndTheRunGoesOn) {
  WriteAll(dir_ / "DownLoad" / "sub", "a file where the directory should be");
  TFaultServer server({HeadOk(10), RangedGet(kBody)});
  AddEntry(server, "sub\\a.txt.Zzip");
  AddEntry(server, "b.txt.Zzip");
  TRunProbe(*run_).SetStage(kStageDownload);
  run_->DownloadListedFiles();

  ASSERT_FALSE(view_.Boxes.empty());
  EXPECT_EQ(view_.Boxes[0].Caption, kDownloadCaption);
  EXPECT_EQ(view_.Boxes[0].Icon, TBoxIcon::Error);
  EXPECT_NE(view_.Boxes[0].Text.find("DownLoad/sub"), std::string::npos);
  EXPECT_EQ(ReadAll(Package("b.txt.Zzip")), kBody);
  EXPECT_TRUE((*TRunProbe(*run_).FUpdateList())[1].Downloaded);
  EXPECT_EQ(run_->Stage(), kStageUnpack);
}

TEST_F(DownloadFault, UnreachableHostShowsConnectionLost) {
  std::uint16_t port = 0;
  { port = TFaultServer({Raw("")}).Port(); }
  TRunProbe(*run_).FUpdateList()->push_back(
      {"a.dll.Zzip", "", "", "http://127.0.0.1:" + std::to_string(port) + "/a.dll.Zzip", false});
  TRunProbe(*run_).FUpdateList()->push_back({"b.dll.Zzip", "", "", "http://127.0.0.1:1/b", false});
  Download();
  EXPECT_TRUE(ConnectionLostShown());
  EXPECT_TRUE(fs::exists(Package()));
  EXPECT_FALSE((*TRunProbe(*run_).FUpdateList())[0].Downloaded);
}

// A server that takes the connection but never answers the TLS handshake ends the file by
// the time-out, as a silent reply header does; the partial file stays as it was.
TEST_F(DownloadFault, SilentTlsHandshakeEndsByTheTimeout) {
  TFaultServer server({RawThenStall("")});
  WriteAll(Package(), "01234");
  AddEntry(server);
  AddEntry(server, "b.dll.Zzip");
  std::string& url = (*TRunProbe(*run_).FUpdateList())[0].Url;
  url = "https://" + url.substr(std::string("http://").size());
  const auto start = std::chrono::steady_clock::now();
  Download();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(ConnectionLostShown());
  EXPECT_EQ(ReadAll(Package()), "01234");
  EXPECT_FALSE((*TRunProbe(*run_).FUpdateList())[0].Downloaded);
  bool logged = false;
  for (const std::string& hint : view_.Hints) {
    logged =
        logged || Utf8(hint) == "下载文件a.dll.Zzip失败！ (127.0.0.1: TLS handshake timed out)";
  }
  EXPECT_TRUE(logged);
}

TEST_F(DownloadFault, InterruptedSystemCallsAreRetried) {
  static int pollFaults = 0;
  static int recvFaults = 0;
  TSocketCalls saved = SocketCalls();
  SocketCalls().Poll = [](pollfd* fds, nfds_t n, int timeoutMs) {
    if (pollFaults++ % 3 == 0) {
      errno = EINTR;
      return -1;
    }
    return ::poll(fds, n, timeoutMs);
  };
  SocketCalls().Recv = [](int fd, void* buffer, std::size_t size, int flags) -> ssize_t {
    if (recvFaults++ % 4 == 0) {
      errno = EINTR;
      return -1;
    }
    return ::recv(fd, buffer, size, flags);
  };
  TFaultServer server({HeadOk(10), RangedGet(kBody)});
  AddEntry(server);
  AddEntry(server, "b.dll.Zzip");
  Download();
  SocketCalls() = saved;
  EXPECT_GT(recvFaults, 1);
  EXPECT_TRUE((*TRunProbe(*run_).FUpdateList())[0].Downloaded);
  EXPECT_EQ(ReadAll(Package()), kBody);
}

TEST_F(DownloadFault, ResumesBeyondFourGiB) {
  constexpr std::int64_t kFull = 5LL * 1024 * 1024 * 1024;
  constexpr std::int64_t kHave = kFull - 10;
  WriteAll(Package(), "");
  fs::resize_file(Package(), static_cast<std::uintmax_t>(kHave));  // sparse: no disk used
  TFaultServer server(
      {HeadOk(kFull), [](TFaultConnection& c, const std::string&) {
         c.Send(ReplyHeader("HTTP/1.1 206 Partial Content",
                            {"Content-Range: bytes " + std::to_string(kHave) + "-" +
                                 std::to_string(kFull - 1) + "/" + std::to_string(kFull),
                             "Content-Length: 10"}) +
                kBody);
       }});
  AddEntry(server);
  AddEntry(server, "b.dll.Zzip");
  Download();
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_NE(server.Requests()[1].find("RANGE: bytes=" + std::to_string(kHave) + "-\r\n"),
            std::string::npos);
  EXPECT_EQ(fs::file_size(Package()), static_cast<std::uintmax_t>(kFull));
  EXPECT_TRUE((*TRunProbe(*run_).FUpdateList())[0].Downloaded);
  std::ifstream in(Package(), std::ios::binary);
  in.seekg(kHave);
  std::string tail(10, '\0');
  in.read(tail.data(), 10);
  EXPECT_EQ(tail, kBody);
}

// A slow body, so that the event loop runs many times while it arrives.
THandler SlowGet(std::string body) {
  return [body](TFaultConnection& c, const std::string&) {
    c.Send(ReplyHeader("HTTP/1.1 206 Partial Content",
                       {"Content-Range: bytes 0-" + std::to_string(body.size() - 1) + "/" +
                            std::to_string(body.size()),
                        "Content-Length: " + std::to_string(body.size())}));
    c.SendSlowly(body, body.size() / 20 + 1, 40);
  };
}

TEST_F(DownloadFault, ClosingTheWindowStopsTheTransfer) {
  const std::string body(4000, 'z');
  TFaultServer server({HeadOk(4000), SlowGet(body)});
  AddEntry(server);
  AddEntry(server, "b.dll.Zzip");
  EXPECT_LT(DownloadClosedAfter200Ms(), std::chrono::milliseconds(700));
  EXPECT_EQ(run_->Stage(), kStageClosed);
  EXPECT_FALSE(TRunProbe(*run_).FUpdateList().has_value());
  EXPECT_FALSE(ConnectionLostShown());
  const auto kept = fs::file_size(Package());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, body.size());
}

// A header that keeps dripping in, each byte within the time-out, still gives way to a close.
TEST_F(DownloadFault, ClosingTheWindowStopsADrippingHeader) {
  const THandler drip = [](TFaultConnection& c, const std::string&) {
    c.SendSlowly(ReplyHeader("HTTP/1.1 200 OK",
                             {"X-Filler: " + std::string(200, 'x'), "Content-Length: 10"}),
                 1, 50);
  };
  const struct {
    const char* name;
    THandler head;
    THandler get;
  } cases[] = {
      {"HEAD reply", drip, RangedGet(kBody)},
      {"GET reply", HeadOk(10), drip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartRun();
    view_.Boxes.clear();
    TFaultServer server({c.head, c.get});
    AddEntry(server);
    AddEntry(server, "b.dll.Zzip");
    EXPECT_LT(DownloadClosedAfter200Ms(), std::chrono::seconds(5));
    EXPECT_EQ(run_->Stage(), kStageClosed);
    EXPECT_FALSE(ConnectionLostShown());
  }
}

// A proxy that drips its answer to CONNECT gives way to a close as a dripping reply does.
TEST_F(DownloadFault, ClosingTheWindowStopsADrippingConnectReply) {
  TFaultServer proxy({[](TFaultConnection& c, const std::string&) {
    c.SendSlowly(
        ReplyHeader("HTTP/1.1 200 Connection established", {"X-Filler: " + std::string(200, 'x')}),
        1, 50);
  }});
  TRunProbe(*run_).FNetwork().Proxy = "http://127.0.0.1:" + std::to_string(proxy.Port());
  for (const char* name : {"a.dll.Zzip", "b.dll.Zzip"}) {
    TRunProbe(*run_).FUpdateList()->push_back(
        {name, "", "", std::string("https://updates.example/Download/") + name, false});
  }
  EXPECT_LT(DownloadClosedAfter200Ms(), std::chrono::seconds(2));
  EXPECT_EQ(run_->Stage(), kStageClosed);
  EXPECT_FALSE(ConnectionLostShown());
  ASSERT_FALSE(proxy.Requests().empty());
  EXPECT_TRUE(proxy.Requests()[0].starts_with("CONNECT updates.example:443 HTTP/1.1\r\n"))
      << proxy.Requests()[0];
}

TEST_F(DownloadFault, ConnectionCloseOnLastEntryHoldsUnpackingBack) {
  const std::string plain = std::string(3000, 'p');
  const std::string package = DeflateBytes(plain);
  TFaultServer server(
      {HeadOk(static_cast<std::int64_t>(package.size()), {"Connection: close"}), SlowGet(package)});
  TRunProbe(*run_).FUpdateList()->push_back(
      {"first.txt.Zzip", "", "", "http://127.0.0.1:1/unused", false});
  AddEntry(server, "a.txt.Zzip");
  TRunProbe(*run_).FPendingCount() = 1;

  Download(1);
  // The stage timer was armed by the HEAD reply; its ticks passed while the body arrived.
  for (const std::string& hint : view_.Hints) {
    EXPECT_EQ(Utf8(hint).find("解压文件"), std::string::npos) << Utf8(hint);
  }
  EXPECT_EQ(Utf8(view_.Hints.at(0)), "下载文件a.txt.Zzip失败！");
  EXPECT_EQ(Utf8(view_.Hints.at(1)), "开始解压......");
  EXPECT_EQ(run_->Stage(), kStageUnpack);
  EXPECT_TRUE((*TRunProbe(*run_).FUpdateList())[1].Downloaded);
  EXPECT_EQ(ReadAll(Package("a.txt.Zzip")), package);

  // Unpacking follows once the transfer has returned.
  EXPECT_TRUE(RunEventsUntil([&] { return run_->Stage() != kStageUnpack; }, 5000));
  EXPECT_EQ(ReadAll(dir_ / "DownLoad" / "a.txt"), plain);
}

// --- a download directory on a small file system of its own (mounting needs root)

class SmallDisk : public DownloadFault {
 protected:
  void SetUp() override {
    DownloadFault::SetUp();
    const std::string options = "size=" + std::to_string(kDiskBytes);
    if (::mount("tmpfs", Disk().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(Disk().c_str(), MNT_DETACH);
    DownloadFault::TearDown();
  }
  // Filling the disk takes a while on a busy machine: no stall must end the transfer first.
  int TimeoutMs() const override { return 10000; }
  fs::path Disk() const { return dir_ / "DownLoad"; }
  ::testing::AssertionResult Logged(const std::string& utf8) const {
    std::string hints;
    for (const std::string& hint : view_.Hints) {
      if (Utf8(hint).find(utf8) != std::string::npos) return ::testing::AssertionSuccess();
      hints += Utf8(hint) + "\n";
    }
    return ::testing::AssertionFailure() << "logged:\n" << hints;
  }
  bool DiskFullShown() const {
    for (const TMessageBox& box : view_.Boxes) {
      if (Utf8(box.Text).starts_with("磁盘空间不足:") && box.Icon == TBoxIcon::Error) return true;
    }
    return false;
  }

  static constexpr std::uintmax_t kDiskBytes = 32 * 1024 * 1024;
  bool mounted_ = false;
};

THandler Announce(std::int64_t size) {
  return [size](TFaultConnection& c, const std::string& request) {
    const std::int64_t from = RangeStart(request);
    c.Send(ReplyHeader("HTTP/1.1 206 Partial Content",
                       {"Content-Range: bytes " + std::to_string(from) + "-" +
                            std::to_string(size - 1) + "/" + std::to_string(size),
                        "Content-Length: " + std::to_string(size - from)}) +
           std::string(4096, 'x'));
  };
}

TEST_F(SmallDisk, DownloadLargerThanTheFreeSpaceWritesNothing) {
  constexpr std::int64_t kTerabyte = 1000LL * 1000 * 1000 * 1000;
  const struct {
    const char* name;
    const char* partial;  // nullptr: no file
  } cases[] = {{"fresh", nullptr}, {"resumed", "0123"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_.Hints.clear();
    view_.Boxes.clear();
    TRunProbe(*run_).FUpdateList()->clear();
    fs::remove(Package());
    if (c.partial) WriteAll(Package(), c.partial);
    TFaultServer server({HeadOk(kTerabyte), Announce(kTerabyte)});
    AddEntry(server);
    AddEntry(server, "b.dll.Zzip");
    Download();
    EXPECT_EQ(fs::exists(Package()), c.partial != nullptr);
    if (c.partial) {
      EXPECT_EQ(ReadAll(Package()), c.partial);
    }
    EXPECT_FALSE((*TRunProbe(*run_).FUpdateList())[0].Downloaded);
    EXPECT_TRUE(Logged("下载文件a.dll.Zzip失败！ (disk full: " +
                       std::to_string(kTerabyte - (c.partial ? 4 : 0)) + " bytes needed"));
    EXPECT_TRUE(DiskFullShown());
    EXPECT_FALSE(ConnectionLostShown());
  }
}

TEST_F(SmallDisk, DiskFilledDuringTheDownloadRemovesThePartialFile) {
  const std::string body(4 * 1024 * 1024, 'p');
  const fs::path filler = Disk() / "filler";
  const fs::path package = Package();
  TFaultServer server(
      {HeadOk(static_cast<std::int64_t>(body.size())),
       [&](TFaultConnection& c, const std::string&) {
         c.Send(ReplyHeader("HTTP/1.1 200 OK", {"Content-Length: " + std::to_string(body.size())}) +
                body.substr(0, 1024));
         // Another program fills the disk once the transfer has begun.
         for (int i = 0; i < 200 && (!fs::exists(package) || fs::file_size(package) < 1024); ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         const std::uintmax_t free = fs::space(Disk()).available;
         WriteAll(filler, std::string(free - 64 * 1024, 'f'));
         c.Send(body.substr(1024));
       }});
  AddEntry(server);
  AddEntry(server, "b.dll.Zzip");
  Download();
  EXPECT_FALSE(fs::exists(Package()));
  EXPECT_FALSE((*TRunProbe(*run_).FUpdateList())[0].Downloaded);
  EXPECT_TRUE(
      Logged("下载文件a.dll.Zzip失败！ (disk full: No space left on device, the unfinished "
             "file was removed)"));
  EXPECT_TRUE(DiskFullShown());
  EXPECT_FALSE(ConnectionLostShown());
}

// A small package that would inflate into the disk's last free bytes is a damaged package.
TEST_F(SmallDisk, InflationThatWouldFillTheDiskIsADamagedPackage) {
  WriteAll(dir_ / "DownLoad" / "bomb.txt.Zzip", DeflateBytes(std::string(kDiskBytes * 3 / 4, 'z')));
  TRunProbe(*run_).FUpdateList()->push_back({"bomb.txt.Zzip", "", "", "", true});
  TRunProbe(*run_).FPendingCount() = 1;
  TRunProbe(*run_).SetStage(kStageUnpack);
  view_.DefaultAnswer = TBoxAnswer::No;
  run_->UnpackPackages();
  ASSERT_FALSE(view_.Boxes.empty());
  EXPECT_TRUE(Utf8(view_.Boxes[0].Text).ends_with("bomb.txt.Zzip :解压失败!"))
      << Utf8(view_.Boxes[0].Text);
  EXPECT_EQ(Utf8(view_.Boxes[0].Caption), "文件解压");
  EXPECT_FALSE(fs::exists(dir_ / "DownLoad" / "bomb.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "DownLoad" / "bomb.txt.Zzip"));
}

// --- the list fetch: an error status or a transfer that fails is the fetch error, even when
// part of a list arrived; a reply the parser rejects is nothing to update.

struct ListFetchCase {
  const char* name;
  THandler reply;
  bool expectRows;        // the list was parsed and shown
  const char* expectBox;  // else: the one box shown
};

TEST(ListFetch, ReplyOrFetchError) {
  const std::string list =
      "[update]<FileCount>1</FileCount><FileName1>a.txt.Zzip</FileName1><Ver1>1</Ver1>"
      "<Size1>5</Size1><Url1>http://127.0.0.1:1/a.txt.Zzip</Url1>[/update]";
  const std::string announced = "Content-Length: " + std::to_string(list.size() + 100);
  const ListFetchCase cases[] = {
      {"list",
       Raw(ReplyHeader("HTTP/1.1 200 OK", {"Content-Length: " + std::to_string(list.size())}) +
           list),
       true, ""},
      {"no list in the reply", Raw(ReplyHeader("HTTP/1.1 200 OK", {"Content-Length: 5"}) + "empty"),
       false, "没有待升级文件,退出升级!"},
      {"error status with a list body",
       Raw(ReplyHeader("HTTP/1.1 404 Not Found",
                       {"Content-Length: " + std::to_string(list.size())}) +
           list),
       false, "错误:HTTP 404 Not Found.自动升级即将退出."},
      {"error page", Raw(ReplyHeader("HTTP/1.1 404 Not Found", {"Content-Length: 5"}) + "gone!"),
       false, "错误:HTTP 404 Not Found.自动升级即将退出."},
      {"server error",
       Raw(ReplyHeader("HTTP/1.1 500 Internal Server Error", {"Content-Length: 0"})), false,
       "错误:HTTP 500 Internal Server Error.自动升级即将退出."},
      {"control characters in the reason",
       Raw(ReplyHeader("HTTP/1.1 403 No\x1b[2J", {"Content-Length: 0"})), false,
       "错误:HTTP 403 No?[2J.自动升级即将退出."},
      {"closed before the end", Raw(ReplyHeader("HTTP/1.1 200 OK", {announced}) + list), false,
       "错误:"},
      {"stalled before the end", RawThenStall(ReplyHeader("HTTP/1.1 200 OK", {announced}) + list),
       false, "错误:"},
      {"closed without a reply", Raw(""), false, "错误:"},
  };
  for (const ListFetchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir =
        fs::temp_directory_path() / ("pellucid-listfetch-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "DownLoad");
    TFaultServer server({c.reply});
    TRecordingView view;
    TRunOptions options;
    options.AppDir = dir;
    options.HeaderTimeoutMs = 300;
    TUpdateRun run(view, options);
    view.Attach(&run);
    TRunProbe(run).FUpdateList().emplace();
    TRunProbe(run).FListUrl() =
        "http://127.0.0.1:" + std::to_string(server.Port()) + "/Download/update.txt";

    run.GetUpdateList();
    EXPECT_EQ(!view.Rows.empty(), c.expectRows);
    EXPECT_EQ(run.Stage(), c.expectRows ? kStageDownload : kStageClosed);
    if (!c.expectRows) {
      ASSERT_EQ(view.Boxes.size(), 1u);
      const TMessageBox& box = view.Boxes[0];
      const std::string text = Utf8(box.Text);
      EXPECT_TRUE(text.starts_with(c.expectBox)) << text;
      if (text.starts_with("错误:")) {
        EXPECT_EQ(box.Caption, TranslateText(Builtin(Txt::GetListCaption)));
        EXPECT_EQ(box.Icon, TBoxIcon::Error);
        EXPECT_TRUE(text.ends_with(".自动升级即将退出.")) << text;
      }
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace pellucid::test
