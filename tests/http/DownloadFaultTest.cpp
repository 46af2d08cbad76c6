// The HTTP transport against a scripted server: every fault ends the transfer without a hang,
// keeps the partial file, and never reports an incomplete package as complete.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "http/BlockingSocket.h"
#include "http/HttpTransport.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "tests/engine/RunHarness.h"
#include "tests/http/FaultServer.h"
#include "tests/support/RecordingView.h"
#include "toolkit/ZlibDeflater.h"

namespace fs = std::filesystem;

namespace pellucid::test {
namespace {

using THandler = TFaultServer::THandler;

// Drives THttpTransport through one fetch at a time against a local server whose replies are
// scripted down to single bytes and pauses. The handler makers build the replies; a package test
// passes them in the order of the requests, as a rule HEAD and then GET, and compares the final
// report, the file on disk, the notices and the progress. Start begins a fetch, Download also
// waits for its report, and StoppedOnce breaks it off. SmallDisk repeats this on a file system of
// known size, and the last test covers the list.
const std::string kBody = "0123456789";

std::string ReadAll(const fs::path& path) {
  // A missing file reads as an empty string, so a test that cares about the difference also asks
  // fs::exists.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::int64_t RangeStart(const std::string& request) {
  // Looks for the field name in capitals, as the transport sends it. 13 is the length of the text
  // searched for: "RANGE: bytes=4-" gives 4, since stoll stops at the hyphen. -1 means that no
  // range was asked for.
  const std::size_t at = request.find("RANGE: bytes=");
  return at == std::string::npos ? -1 : std::stoll(request.substr(at + 13));
}

// The size is announced without regard to what GET sends later, so a row can let the two replies
// disagree. extra adds whole header lines such as "Connection: close".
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
    // The request must carry a range: the -1 of a missing one would become a huge offset and get
    // the 416 below.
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

// Sends the bytes as they stand and nothing after them; rows with a cut reply count on the
// connection ending there.
THandler Raw(std::string bytes) {
  return [bytes](TFaultConnection& c, const std::string&) { c.Send(bytes); };
}

// After the bytes the connection stays open in silence, so the client's own time-out has to end
// the transfer. With an empty string the silence starts at once.
THandler RawThenStall(std::string bytes) {
  return [bytes](TFaultConnection& c, const std::string&) {
    c.Send(bytes);
    c.Stall();
  };
}

class DownloadFault : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep apart runs that share the temporary directory;
    // anything left under the same name is removed before use.
    dir_ = fs::temp_directory_path() /
           ("pellucid-http-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "DownLoad");
  }
  void TearDown() override {
    transport_.reset();
    fs::remove_all(dir_);
  }

  // Of the reply header and of a stalled body: short, so that stall rows end soon.
  virtual int TimeoutMs() const { return 300; }

  std::string UrlOf(const TFaultServer& server, const std::string& name = "a.dll.Zzip") const {
    std::string urlPath = name;
    std::replace(urlPath.begin(), urlPath.end(), '\\', '/');
    return "http://127.0.0.1:" + std::to_string(server.Port()) + "/Download/" + urlPath;
  }

  // Starts the fetch of one package through a new transport; its reports are recorded.
  void Start(const std::string& url, const std::string& name = "a.dll.Zzip",
             const std::string& proxy = {}, bool oneRequest = false) {
    fetched_.reset();
    notices_.clear();
    progress_.clear();
    transport_ = std::make_unique<THttpTransport>(
        "", THttpSettings{
                .Proxy = proxy, .HeaderTimeoutMs = TimeoutMs(), .BodyStallTimeoutMs = TimeoutMs()});
    transport_->SetEvents({
        .Progress = [this](std::int64_t done,
                           std::int64_t total) { progress_.emplace_back(done, total); },
        .Notice = [this](TFetchNotice notice) { notices_.push_back(notice); },
        .PackageFetched = [this](TPackageFetched fetched) { fetched_ = std::move(fetched); },
    });
    std::string path = name;
    std::replace(path.begin(), path.end(), '\\', '/');
    fetch_ = {.Index = 0,
              .FileName = name,
              .Url = url,
              .Target = dir_ / "DownLoad" / path,
              .OneRequest = oneRequest};
    fs::create_directories(fetch_.Target.parent_path());
    transport_->FetchPackage(fetch_);
  }
  // The whole fetch of one package and how it ended.
  TPackageFetched Download(const std::string& url, const std::string& name = "a.dll.Zzip",
                           bool oneRequest = false) {
    Start(url, name, {}, oneRequest);
    EXPECT_TRUE(RunEventsUntil([this] { return fetched_.has_value(); }, 30000));
    return fetched_.value_or(TPackageFetched{});
  }

  // The fetch of the first package, stopped once begun() holds; how long the stop took to
  // free the transport.
  std::chrono::steady_clock::duration StoppedOnce(const std::string& url,
                                                  const std::function<bool()>& begun,
                                                  const std::string& proxy = {}) {
    Start(url, "a.dll.Zzip", proxy);
    EXPECT_TRUE(RunEventsUntil(begun, 10000));
    // The clock covers Stop and the destructor together, so a Stop that returns at once but leaves
    // the destructor waiting is caught as well.
    const auto start = std::chrono::steady_clock::now();
    transport_->Stop();
    transport_.reset();
    return std::chrono::steady_clock::now() - start;
  }

  fs::path Package(const std::string& name = "a.dll.Zzip") const {
    return dir_ / "DownLoad" / name;
  }

  fs::path dir_;
  std::unique_ptr<THttpTransport> transport_;
  TPackageFetch fetch_;
  std::optional<TPackageFetched> fetched_;
  std::vector<TFetchNotice> notices_;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
};

using TEnd = TPackageFetched::TEnd;

struct FaultCase {
  const char* name;
  const char* partial;  // bytes on disk before the call
  THandler head;
  THandler get;
  const char* expectFile;
  bool expectComplete;
  bool expectLost;          // ended as a lost connection (the "连接断开" box)
  const char* expectCause;  // in the cause; none when complete
};

// Ignores the offset asked for, and its arguments may contradict the HEAD reply: from 4,
// "456789AB" and 12 give "bytes 4-11/12" with a length of 8, against a HEAD that said 10.
THandler Reply206(std::int64_t from, const std::string& body, std::int64_t total) {
  return Raw(ReplyHeader("HTTP/1.1 206 Partial Content",
                         {"Content-Range: bytes " + std::to_string(from) + "-" +
                              std::to_string(from + static_cast<std::int64_t>(body.size()) - 1) +
                              "/" + std::to_string(total),
                          "Content-Length: " + std::to_string(body.size())}) +
             body);
}

// A row puts its partial bytes on disk, runs one fetch and compares the file, the end and the
// cause. Where both flags are false, the connection held but the replies could not give a complete
// package, as with a 404 or a part from the wrong offset.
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
       false, "HTTP 404"},
      {"server error", "", Raw(ReplyHeader("HTTP/1.1 503 Service Unavailable", {})),
       Raw(ReplyHeader("HTTP/1.1 503 Service Unavailable", {})), "", false, false, "HTTP 503"},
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
         // The lines are short and well formed, so their total is what gets refused. The loop
         // could send 100000 lines of 22 bytes, about 2.2 MB, but stops when Send fails because
         // the client has gone.
         c.Send("HTTP/1.1 206 Partial Content\r\n");
         for (int i = 0; i < 100000 && c.Send("X-Filler: 0123456789\r\n"); ++i) {
         }
       },
       "", false, true, "header too long"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Package());
    // An empty partial still creates a file of 0 bytes, so the "fresh" row starts from an existing
    // empty file.
    WriteAll(Package(), c.partial);
    TFaultServer server({c.head, c.get});

    const TPackageFetched fetched = Download(UrlOf(server));
    EXPECT_EQ(ReadAll(Package()), c.expectFile);
    EXPECT_EQ(fetched.End == TEnd::Complete, c.expectComplete);
    EXPECT_EQ(fetched.End == TEnd::ConnectionLost, c.expectLost);
    // A failure names its cause.
    if (!c.expectComplete) {
      EXPECT_NE(fetched.Cause.find(c.expectCause), std::string::npos) << fetched.Cause;
    } else {
      EXPECT_TRUE(fetched.Cause.empty()) << fetched.Cause;
    }
  }
}

// A restart from byte 0 says why.
TEST_F(DownloadFault, RestartFromByteZeroIsReported) {
  const struct {
    const char* name;
    const char* partial;
    THandler get;
    TFetchNotice expectNotice;
  } cases[] = {
      {"larger than announced", "0123456789AB", RangedGet(kBody), TFetchNotice::StartedOverLarger},
      {"no range support", "0123",
       Raw(ReplyHeader("HTTP/1.1 200 OK", {"Content-Length: 10"}) + kBody),
       TFetchNotice::StartedOverNoResume},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(Package(), c.partial);
    TFaultServer server({HeadOk(10), c.get});
    EXPECT_EQ(Download(UrlOf(server)).End, TEnd::Complete);
    // The end and the file look the same as after a plain download, so the notice is what tells a
    // restart apart. Exactly one is expected.
    EXPECT_EQ(notices_, std::vector<TFetchNotice>{c.expectNotice});
    EXPECT_EQ(ReadAll(Package()), kBody);
  }
}

// The requests are compared byte for byte, with the order of the fields and the capitals of RANGE,
// so a change to how the transport writes its header has to be made here too.
TEST_F(DownloadFault, SendsRequestsAsSpecified) {
  WriteAll(Package("sub/a.dll.Zzip"), "0123");
  TFaultServer server({HeadOk(10), RangedGet(kBody)});
  EXPECT_EQ(Download(UrlOf(server, "sub\\a.dll.Zzip"), "sub\\a.dll.Zzip").End, TEnd::Complete);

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
  EXPECT_EQ(ReadAll(Package("sub/a.dll.Zzip")), kBody);
  EXPECT_EQ(transport_->ShownName(fetch_), "Download/sub/a.dll.Zzip");
  // Progress counts the bytes this GET asked for.
  ASSERT_FALSE(progress_.empty());
  // With 4 of 10 bytes on disk the GET brings 6, so the last report is 6 of 6 and not 10 of 10.
  EXPECT_EQ(progress_.back(), (std::pair<std::int64_t, std::int64_t>{6, 6}));
}

// One of several in flight asks with one ranged GET and takes the size from its reply; a reply
// that gives none, or one below the file on disk, leaves the package to the HEAD and GET.
TEST_F(DownloadFault, OneRequestTakesTheSizeFromTheReplyOrFallsBack) {
  const std::string closing = "Connection: close";
  const struct {
    const char* name;
    std::string partial;
    std::vector<THandler> handlers;  // by connection
    const char* methods;             // of the requests, in order
    bool complete;
    const char* cause;
  } cases[] = {
      // --- the size from the reply
      {"206 and its total", "", {RangedGet(kBody)}, "GET", true, ""},
      {"resumed", "0123", {RangedGet(kBody)}, "GET", true, ""},
      {"416 for the whole file on disk", kBody, {RangedGet(kBody)}, "GET", true, ""},
      {"200 with the whole file",
       "",
       {Raw(ReplyHeader("HTTP/1.1 200 OK", {"Content-Length: 10"}) + kBody)},
       "GET",
       true,
       ""},
      {"an error status fails the package",
       "",
       {Raw(ReplyHeader("HTTP/1.1 404 Not Found", {"Content-Length: 0"}))},
       "GET",
       false,
       "HTTP 404"},
      // --- the HEAD and GET instead
      {"206 without a total",
       "",
       {Raw(ReplyHeader("HTTP/1.1 206 Partial Content",
                        {"Content-Range: bytes 0-9/*", "Content-Length: 10"}) +
            kBody),
        HeadOk(10, {closing}), RangedGet(kBody)},
       "GET HEAD GET",
       true,
       ""},
      {"a total below the file on disk",
       std::string(kBody) + "xx",
       {RangedGet(kBody), HeadOk(10, {closing}), RangedGet(kBody)},
       "GET HEAD GET",
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Package());
    if (!c.partial.empty()) WriteAll(Package(), c.partial);
    TFaultServer server(c.handlers);
    const TPackageFetched fetched = Download(UrlOf(server), "a.dll.Zzip", true);
    EXPECT_EQ(fetched.End == TEnd::Complete, c.complete) << fetched.Cause;
    EXPECT_NE(fetched.Cause.find(c.cause), std::string::npos) << fetched.Cause;
    if (c.complete) {
      EXPECT_EQ(ReadAll(Package()), kBody);
    }
    std::string methods;
    for (const std::string& request : server.Requests()) {
      methods += (methods.empty() ? "" : " ") + request.substr(0, request.find(' '));
    }
    EXPECT_EQ(methods, c.methods);
  }
}

TEST_F(DownloadFault, ShowsThePublishersEscapedUrlPathDecoded) {
  TFaultServer server({HeadOk(10), RangedGet(kBody)});
  const TPackageFetched fetched =
      Download("http://127.0.0.1:" + std::to_string(server.Port()) +
                   "/Download/%E8%A1%8C%E6%83%85/%E6%B7%B1%E5%9C%B3.dat.Zzip",
               "deep.dat.Zzip");
  EXPECT_EQ(fetched.End, TEnd::Complete);
  // The shown name follows the path of the URL, not FileName, which is just deep.dat.Zzip here.
  // The escapes are UTF-8 bytes, but the name comes back in the program's own encoding, so it is
  // converted before the comparison.
  EXPECT_EQ(Utf8(transport_->ShownName(fetch_)), "Download/行情/深圳.dat.Zzip");
}

TEST_F(DownloadFault, UnreachableHostIsALostConnection) {
  // The server lives for one statement, just long enough to be given a port. Once it is destroyed
  // nothing listens there, so the connection fails.
  std::uint16_t port = 0;
  { port = TFaultServer({Raw("")}).Port(); }
  EXPECT_EQ(Download("http://127.0.0.1:" + std::to_string(port) + "/a.dll.Zzip").End,
            TEnd::ConnectionLost);
  // Start makes just the directory, so the file found here was created by the transport although
  // no byte arrived.
  EXPECT_TRUE(fs::exists(Package()));
}

// A server that takes the connection but never answers the TLS handshake ends the file by
// the time-out, as a silent reply header does; the partial file stays as it was.
TEST_F(DownloadFault, SilentTlsHandshakeEndsByTheTimeout) {
  TFaultServer server({RawThenStall("")});
  WriteAll(Package(), "01234");
  const std::string url = UrlOf(server);
  // UrlOf builds an http address; exchanging the scheme makes the transport try TLS on the same
  // port.
  const TPackageFetched fetched = Download("https://" + url.substr(std::string("http://").size()));
  EXPECT_EQ(fetched.End, TEnd::ConnectionLost);
  // The cause names the step that timed out, unlike a silent reply header, which the table above
  // expects as "header ended early".
  EXPECT_EQ(fetched.Cause, "127.0.0.1: TLS handshake timed out");
  EXPECT_EQ(ReadAll(Package()), "01234");
}

TEST_F(DownloadFault, InterruptedSystemCallsAreRetried) {
  static int pollFaults = 0;
  static int recvFaults = 0;
  TSocketCalls saved = SocketCalls();
  SocketCalls().Poll = [](pollfd* fds, nfds_t n, int timeoutMs) {
    // Calls 0, 3, 6 and so on fail before the system is asked, so the very first poll is
    // interrupted and its repetition gets through. Recv below does the same on calls 0, 4, 8. The
    // counters are static so that the lambdas need no capture.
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
  const TPackageFetched fetched = Download(UrlOf(server));
  // Restored before the checks: SocketCalls() is shared, and the faulty calls would otherwise
  // reach the tests that follow.
  SocketCalls() = saved;
  // More than one call shows that the replaced receive was in use and was called again after its
  // first failure.
  EXPECT_GT(recvFaults, 1);
  EXPECT_EQ(fetched.End, TEnd::Complete);
  EXPECT_EQ(ReadAll(Package()), kBody);
}

TEST_F(DownloadFault, ResumesBeyondFourGiB) {
  constexpr std::int64_t kFull = 5LL * 1024 * 1024 * 1024;
  // The full size is 5368709120 and the offset 5368709110. Neither fits in 32 bits, so a size or
  // offset cut down on the way would ask for another part or leave a file of the wrong length.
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
  EXPECT_EQ(Download(UrlOf(server)).End, TEnd::Complete);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_NE(server.Requests()[1].find("RANGE: bytes=" + std::to_string(kHave) + "-\r\n"),
            std::string::npos);
  EXPECT_EQ(fs::file_size(Package()), static_cast<std::uintmax_t>(kFull));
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
    // 4000 bytes go out as 20 pieces of at most 4000 / 20 + 1 = 201 bytes. The + 1 keeps the piece
    // above zero for a body shorter than 20 bytes.
    c.SendSlowly(body, body.size() / 20 + 1, 40);
  };
}

TEST_F(DownloadFault, StopEndsTheTransfer) {
  const std::string body(4000, 'z');
  TFaultServer server({HeadOk(4000), SlowGet(body)});
  EXPECT_LT(StoppedOnce(UrlOf(server), [this] { return !progress_.empty(); }),
            std::chrono::milliseconds(500));
  EXPECT_FALSE(fetched_.has_value());
  // The stop made no report, not even a failed one, and the file holds some but not all of the
  // 4000 bytes: what had arrived is kept, and the transfer did not run on to its end.
  const auto kept = fs::file_size(Package());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, body.size());
}

// A header that keeps dripping in, each byte within the time-out, still gives way to a stop.
TEST_F(DownloadFault, StopEndsADrippingHeader) {
  const THandler drip = [](TFaultConnection& c, const std::string&) {
    // The header is more than 200 bytes long and goes out one byte at a time, so it is far from
    // finished when the stop comes.
    c.SendSlowly(ReplyHeader("HTTP/1.1 200 OK",
                             {"X-Filler: " + std::string(200, 'x'), "Content-Length: 10"}),
                 1, 50);
  };
  const struct {
    const char* name;
    THandler head;
    THandler get;
    // With 1 the drip is the answer to HEAD; with 2 the HEAD reply is done and the drip answers
    // GET.
    std::size_t requests;  // when the drip has begun
  } cases[] = {
      {"HEAD reply", drip, RangedGet(kBody), 1},
      {"GET reply", HeadOk(10), drip, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFaultServer server({c.head, c.get});
    EXPECT_LT(StoppedOnce(UrlOf(server),
                          [&server, &c] { return server.Requests().size() == c.requests; }),
              std::chrono::milliseconds(500));
    EXPECT_FALSE(fetched_.has_value());
  }
}

// A proxy that drips its answer to CONNECT gives way to a stop as a dripping reply does.
TEST_F(DownloadFault, StopEndsADrippingConnectReply) {
  TFaultServer proxy({[](TFaultConnection& c, const std::string&) {
    c.SendSlowly(
        ReplyHeader("HTTP/1.1 200 Connection established", {"X-Filler: " + std::string(200, 'x')}),
        1, 50);
  }});
  // The https address makes the client ask the proxy for a tunnel with CONNECT. The host name is
  // in a domain reserved for examples and need not resolve, as the proxy is the one that receives
  // it.
  EXPECT_LT(StoppedOnce(
                "https://updates.example/Download/a.dll.Zzip",
                [&proxy] { return !proxy.Requests().empty(); },
                "http://127.0.0.1:" + std::to_string(proxy.Port())),
            std::chrono::milliseconds(500));
  EXPECT_FALSE(fetched_.has_value());
  ASSERT_FALSE(proxy.Requests().empty());
  EXPECT_TRUE(proxy.Requests()[0].starts_with("CONNECT updates.example:443 HTTP/1.1\r\n"))
      << proxy.Requests()[0];
}

// The size reply saying that the server closes is told before the transfer goes on to its end.
TEST_F(DownloadFault, ServerClosingIsToldAndTheTransferGoesOn) {
  const std::string package = DeflateBytes(std::string(3000, 'p'));
  TFaultServer server(
      {HeadOk(static_cast<std::int64_t>(package.size()), {"Connection: close"}), SlowGet(package)});
  EXPECT_EQ(Download(UrlOf(server, "a.txt.Zzip"), "a.txt.Zzip").End, TEnd::Complete);
  // The closing gives one notice and leaves the end Complete: it is a remark about the server, not
  // a failure of the transfer.
  EXPECT_EQ(notices_, std::vector<TFetchNotice>{TFetchNotice::ServerClosing});
  EXPECT_EQ(ReadAll(Package("a.txt.Zzip")), package);
}

// --- a download directory on a small file system of its own (mounting needs root)

class SmallDisk : public DownloadFault {
 protected:
  void SetUp() override {
    DownloadFault::SetUp();
    const std::string options = "size=" + std::to_string(kDiskBytes);
    // The tmpfs of 32 MiB is mounted over the DownLoad directory that the base class has just
    // made, so its SetUp has to run first. Where mounting is refused, the test is skipped and does
    // not fail.
    if (::mount("tmpfs", Disk().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    }
    // Set after a successful mount alone: TearDown also runs after a skip and must not unmount
    // what was not mounted.
    mounted_ = true;
  }
  void TearDown() override {
    // The mount has to go before the base class removes the tree, since a mount point in use
    // cannot be removed. MNT_DETACH takes it off even if a file on it is still open, which matters
    // because the transport is destroyed after this line.
    if (mounted_) ::umount2(Disk().c_str(), MNT_DETACH);
    DownloadFault::TearDown();
  }
  // Filling the disk takes a while on a busy machine: no stall must end the transfer first.
  int TimeoutMs() const override { return 10000; }
  fs::path Disk() const { return dir_ / "DownLoad"; }

  static constexpr std::uintmax_t kDiskBytes = 32 * 1024 * 1024;
  bool mounted_ = false;
};

// Announces the rest of size from the requested offset but sends just 4096 bytes, enough to show
// whether the client writes before it has looked at the free space. For a terabyte and offset 4
// the announced length is 999999999996.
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
    fs::remove(Package());
    if (c.partial) WriteAll(Package(), c.partial);
    TFaultServer server({HeadOk(kTerabyte), Announce(kTerabyte)});
    const TPackageFetched fetched = Download(UrlOf(server));
    // The fresh row expects no file at all, so even an empty one created on the way has to be
    // gone; the resumed row keeps its 4 bytes.
    EXPECT_EQ(fs::exists(Package()), c.partial != nullptr);
    if (c.partial) {
      EXPECT_EQ(ReadAll(Package()), c.partial);
    }
    EXPECT_EQ(fetched.End, TEnd::DiskFull);
    // The need is what is still missing: 1000000000000 bytes for the fresh row and 999999999996
    // for the resumed one. The text after it is not compared.
    EXPECT_TRUE(fetched.Cause.starts_with(
        "disk full: " + std::to_string(kTerabyte - (c.partial ? 4 : 0)) + " bytes needed"))
        << fetched.Cause;
  }
}

TEST_F(SmallDisk, DiskFilledDuringTheDownloadRemovesThePartialFile) {
  const std::string body(4 * 1024 * 1024, 'p');
  const fs::path filler = Disk() / "filler";
  const fs::path package = Package();
  TFaultServer server(
      {HeadOk(static_cast<std::int64_t>(body.size())),
       [&](TFaultConnection& c, const std::string&) {
         // Announces 4 MiB, which fits the empty disk of 32 MiB, so the client starts writing. The
         // first 1024 bytes show when it has.
         c.Send(ReplyHeader("HTTP/1.1 200 OK", {"Content-Length: " + std::to_string(body.size())}) +
                body.substr(0, 1024));
         // Another program fills the disk once the transfer has begun.
         for (int i = 0; i < 200 && (!fs::exists(package) || fs::file_size(package) < 1024); ++i) {
           // Waits up to 200 times 5 ms, about a second, for those bytes to reach the file.
           // Filling the disk sooner could make the client refuse the download before it had
           // begun, which is the other test's case.
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         const std::uintmax_t free = fs::space(Disk()).available;
         // Leaves 64 KiB free, less than the nearly 4 MiB still to come, so a write fails part of
         // the way through the body.
         WriteAll(filler, std::string(free - 64 * 1024, 'f'));
         c.Send(body.substr(1024));
       }});
  const TPackageFetched fetched = Download(UrlOf(server));
  EXPECT_FALSE(fs::exists(Package()));
  EXPECT_EQ(fetched.End, TEnd::DiskFull);
  EXPECT_EQ(fetched.Cause, "disk full: No space left on device, the unfinished file was removed");
}

// A small package that would inflate into the disk's last free bytes is a damaged package.
TEST_F(SmallDisk, InflationThatWouldFillTheDiskIsADamagedPackage) {
  TRunHarness h{TRunHarness::TDrive::Scripted};
  fs::remove_all(h.Root());
  // The run's root becomes a link to dir_, so its DownLoad directory is the small mounted disk.
  // The link needs its name to be free, hence the removal before it.
  fs::create_directory_symlink(dir_, h.Root());
  // Planning finds the package complete on the small disk and hands it to unpacking.
  h.Waiting("bomb.txt.Zzip", DeflateBytes(std::string(kDiskBytes * 3 / 4, 'z')));
  h.view.DefaultAnswer = TBoxAnswer::No;
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.Finish());
  ASSERT_FALSE(h.view.Boxes.empty());
  EXPECT_TRUE(Utf8(h.view.Boxes[0].Text).ends_with("bomb.txt.Zzip :解压失败!"))
      << Utf8(h.view.Boxes[0].Text);
  EXPECT_EQ(Utf8(h.view.Boxes[0].Caption), "文件解压");
  // Neither the partly inflated file nor its package may stay: the one would take up the disk, and
  // planning would find the other complete again.
  EXPECT_FALSE(fs::exists(dir_ / "DownLoad" / "bomb.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "DownLoad" / "bomb.txt.Zzip"));
}

// --- the list fetch: an error status or a transfer that fails is the fetch error, even when
// part of a list arrived; a reply the parser rejects is nothing to update.

std::string Hex(std::size_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

// Sends bytes until the client goes, or far more than any bound allows.
THandler Endless(std::string start, std::string piece) {
  return [start, piece](TFaultConnection& c, const std::string&) {
    constexpr std::size_t kMost = 256u << 20;
    c.Send(start);
    for (std::size_t sent = 0; sent < kMost && c.Send(piece); sent += piece.size()) {
    }
  };
}

THandler EndlessHeader() {
  return Endless("HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(1000, 'x') + "\r\n");
}

THandler EndlessBody() { return Endless("HTTP/1.1 200 OK\r\n\r\n", std::string(64 * 1024, 'x')); }

struct ListFetchCase {
  const char* name;
  THandler reply;
  bool expectList;          // the list text arrived
  const char* expectCause;  // else: the start of why not (the engine shows it in its box)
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
      {"error status with a list body",
       Raw(ReplyHeader("HTTP/1.1 404 Not Found",
                       {"Content-Length: " + std::to_string(list.size())}) +
           list),
       false, "HTTP 404 Not Found"},
      {"error page", Raw(ReplyHeader("HTTP/1.1 404 Not Found", {"Content-Length: 5"}) + "gone!"),
       false, "HTTP 404 Not Found"},
      {"server error",
       Raw(ReplyHeader("HTTP/1.1 500 Internal Server Error", {"Content-Length: 0"})), false,
       "HTTP 500 Internal Server Error"},
      {"control characters in the reason",
       Raw(ReplyHeader("HTTP/1.1 403 No\x1b[2J", {"Content-Length: 0"})), false, "HTTP 403 No?[2J"},
      {"closed before the end", Raw(ReplyHeader("HTTP/1.1 200 OK", {announced}) + list), false, ""},
      {"stalled before the end", RawThenStall(ReplyHeader("HTTP/1.1 200 OK", {announced}) + list),
       false, ""},
      {"closed without a reply", Raw(""), false, ""},
      // --- framings a web server may choose
      {"chunked",
       Raw(ReplyHeader("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}) + "10\r\n" +
           list.substr(0, 16) + "\r\n" + Hex(list.size() - 16) + ";ext=1\r\n" + list.substr(16) +
           "\r\n0\r\n\r\n"),
       true, ""},
      {"no length, ended by the close", Raw(ReplyHeader("HTTP/1.1 200 OK", {}) + list), true, ""},
      // --- limits
      {"a header that never ends", EndlessHeader(), false, "reply header too long"},
      {"longer than the list's limit",
       Raw(ReplyHeader("HTTP/1.1 200 OK", {"Content-Length: 16777217"})), false,
       "the reply is longer than 16777216 bytes"},
      {"unbounded without a length", EndlessBody(), false,
       "the reply is longer than 16777216 bytes"},
  };
  for (const ListFetchCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFaultServer server({c.reply});
    THttpTransport transport(
        "http://127.0.0.1:" + std::to_string(server.Port()) + "/Download/update.txt",
        THttpSettings{.HeaderTimeoutMs = 300});
    std::optional<TListFetched> fetched;
    transport.SetEvents({.ListFetched = [&fetched](TListFetched f) { fetched = std::move(f); }});
    transport.FetchList(false);
    ASSERT_TRUE(RunEventsUntil([&fetched] { return fetched.has_value(); }, 10000));
    EXPECT_EQ(fetched->Received, c.expectList);
    if (c.expectList) {
      EXPECT_EQ(fetched->Text, list);
    } else {
      EXPECT_FALSE(fetched->Cause.empty());
      EXPECT_TRUE(fetched->Cause.starts_with(c.expectCause)) << fetched->Cause;
    }
  }
}

}  // namespace
}  // namespace pellucid::test
