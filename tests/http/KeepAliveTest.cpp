// Requests sharing a connection (KeepAlive=1): the packages of a run go one after another on
// the connection the server keeps open, and on a new one whenever it closes, with a word or
// without; without the key every request has a connection of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "http/HttpTransport.h"
#include "tests/http/FaultServer.h"
#include "tests/support/RecordingView.h"

namespace fs = std::filesystem;

namespace pellucid::test {
namespace {

const std::map<std::string, std::string> kFiles = {
    {"/Download/a.Zzip", "first package"},
    {"/Download/b.Zzip", "the second package, longer"},
    {"/Download/c.Zzip", "third"},
};

// How the scripted server keeps its connections. It goes on answering on a connection it said
// it closes, so that a client that ignored the word would show in the count.
struct TKeeping {
  int AnswersPerConnection = 100;  // then it closes without a word
  bool SaysClosingOnGet = false;   // "Connection: close" on every GET reply
  std::string Version = "HTTP/1.1";
};

// Answers HEAD and ranged GET of kFiles on one connection, as keeping says; counts the
// connections it was given.
TFaultServer::THandler Serving(const TKeeping& keeping, std::atomic<int>& connections) {
  return [keeping, &connections](TFaultConnection& c, const std::string& first) {
    ++connections;
    std::string request = first;
    for (int answered = 1; !request.empty(); ++answered) {
      const std::size_t pathStart = request.find(' ') + 1;
      const std::string path = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
      const std::string& body = kFiles.at(path);
      std::vector<std::string> fields;
      if (keeping.SaysClosingOnGet && request.starts_with("GET ")) {
        fields.push_back("Connection: close");
      }
      if (request.starts_with("HEAD ")) {
        fields.push_back("Content-Length: " + std::to_string(body.size()));
        c.Send(ReplyHeader(keeping.Version + " 200 OK", fields));
      } else {
        fields.push_back("Content-Range: bytes 0-" + std::to_string(body.size() - 1) + "/" +
                         std::to_string(body.size()));
        fields.push_back("Content-Length: " + std::to_string(body.size()));
        c.Send(ReplyHeader(keeping.Version + " 206 Partial Content", fields) + body);
      }
      if (answered == keeping.AnswersPerConnection) return;
      request = c.ReadRequest();
    }
  };
}

struct TCase {
  const char* Name;
  bool KeepAlive;
  TKeeping Keeping;
  bool LastOnItsOwn;  // the last fetch asks its size on a connection of its own
  int Connections;
};

void PrintTo(const TCase& c, std::ostream* os) { *os << c.Name; }

class KeepAlive : public ::testing::TestWithParam<TCase> {};

TEST_P(KeepAlive, EveryPackageArrivesOnTheConnectionsItShould) {
  const TCase& c = GetParam();
  std::atomic<int> connections = 0;
  TFaultServer server({Serving(c.Keeping, connections)});
  const fs::path dir = fs::temp_directory_path() / ("pellucid-keepalive-" + std::string(c.Name));
  fs::remove_all(dir);
  fs::create_directories(dir);
  THttpTransport transport(
      "",
      THttpSettings{.HeaderTimeoutMs = 5000, .BodyStallTimeoutMs = 5000, .KeepAlive = c.KeepAlive});
  std::optional<TPackageFetched> fetched;
  transport.SetEvents({.PackageFetched = [&](TPackageFetched f) { fetched = std::move(f); }});
  std::size_t index = 0;
  for (const auto& [path, body] : kFiles) {
    fetched.reset();
    const fs::path target = dir / fs::path(path).filename();
    transport.FetchPackage({.Index = index,
                            .FileName = fs::path(path).filename().string(),
                            .Url = "http://127.0.0.1:" + std::to_string(server.Port()) + path,
                            .Target = target,
                            .OwnConnection = c.LastOnItsOwn && index + 1 == kFiles.size()});
    ASSERT_TRUE(RunEventsUntil([&] { return fetched.has_value(); }, 20000)) << path;
    EXPECT_EQ(fetched->End, TPackageFetched::TEnd::Complete) << path << ": " << fetched->Cause;
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body) << path;
    ++index;
  }
  EXPECT_EQ(connections, c.Connections);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, KeepAlive,
    ::testing::Values(
        TCase{"WithoutTheKeyEveryRequestHasItsOwn", false, {}, false, 6},
        TCase{"OneConnectionForTheWholeRun", true, {}, false, 1},
        TCase{"TheLastSizeAskedOnItsOwn", true, {}, true, 2},
        TCase{"ClosedWithoutAWordAfterTwoPackages", true, {.AnswersPerConnection = 4}, false, 2},
        TCase{"ClosedWithoutAWordAfterAHead", true, {.AnswersPerConnection = 3}, false, 2},
        TCase{"ClosingSaidOnEveryGet", true, {.SaysClosingOnGet = true}, false, 3},
        TCase{"AnHttp10ServerIsNotKept", true, {.Version = "HTTP/1.0"}, false, 6}),
    [](const ::testing::TestParamInfo<TCase>& row) { return std::string(row.param.Name); });

}  // namespace
}  // namespace pellucid::test
