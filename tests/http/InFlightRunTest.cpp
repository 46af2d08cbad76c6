// Whole runs in mode 1 against nginx with several packages in flight: what each package has
// alone (a missing one, a damaged one, a resumed one, the cap, a cancel) holds among the others,
// and without the list's tag or Client.ini's key the requests stay those of one at a time.
#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/UpdateRun.h"
#include "tests/http/RunFixture.h"

namespace fs = std::filesystem;

namespace pellucid::test {
namespace {

const fs::path kFixtures = PELLUCIDSYNC_FIXTURE_DIR;
constexpr int kFiles = 8;

std::string FileName(int i) { return "f" + std::to_string(i) + ".bin"; }

// A release of kFiles random files of size bytes, beside the client's executable.
void MakeRelease(const TRunFixture& f, std::size_t size) {
  fs::create_directories(f.Release());
  fs::copy_file(kFixtures / "with_version.dll", f.Release() / "Sorvantdesk.exe");
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(f.Release() / FileName(i), RandomBytes(size, static_cast<unsigned>(i + 1)));
  }
}

void InstallOldClient(TRunFixture& f, const std::string& moreLines = "") {
  f.InstallClient(moreLines);
  fs::copy_file(kFixtures / "no_version.dll", f.AppDir() / "Sorvantdesk.exe");
}

struct TLogLine {
  std::string Method, Path, Status, Range, Bytes, Connection;
};

// nginx's lines for the packages: "<method> <path> <protocol> <status> <range> <bytes> <conn>".
std::vector<TLogLine> PackageRequests(const std::string& accessLog) {
  std::vector<TLogLine> lines;
  std::istringstream in(accessLog);
  for (std::string text; std::getline(in, text);) {
    std::istringstream words(text);
    TLogLine line;
    std::string protocol;
    words >> line.Method >> line.Path >> protocol >> line.Status >> line.Range >> line.Bytes >>
        line.Connection;
    if (line.Path.ends_with(".Zzip")) lines.push_back(line);
  }
  return lines;
}

std::set<std::string> Connections(const std::vector<TLogLine>& lines) {
  std::set<std::string> connections;
  for (const TLogLine& line : lines) connections.insert(line.Connection);
  return connections;
}

TEST(InFlightRun, FourInFlightFetchTheGoodPackagesAndGiveUpTheMissingAndTheDamaged) {
  TRunFixture f("inflight-mixed");
  MakeRelease(f, 96 * 1024);
  ASSERT_TRUE(f.PublishAndServe("0", std::nullopt, {"--connections", "4"}));
  InstallOldClient(f);
  const fs::path served = f.Served() / "Download";
  fs::remove(served / (FileName(2) + ".Zzip"));
  std::string damaged = ReadFile(served / (FileName(5) + ".Zzip"));
  for (std::size_t i = damaged.size() / 2; i < damaged.size(); ++i) damaged[i] ^= '\x5a';
  WriteFile(served / (FileName(5) + ".Zzip"), damaged);
  // One package is half there from an earlier run.
  const std::string resumed = ReadFile(served / (FileName(6) + ".Zzip"));
  const std::size_t half = resumed.size() / 2;
  WriteFile(f.AppDir() / "DownLoad" / (FileName(6) + ".Zzip"), resumed.substr(0, half));

  TWholeRun whole(f.AppDir());
  ASSERT_TRUE(whole.Run());
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(FileName(i));
    const fs::path unpacked = f.AppDir() / "DownLoad" / FileName(i);
    if (i == 2 || i == 5) {
      EXPECT_FALSE(fs::exists(unpacked));
    } else {
      EXPECT_EQ(ReadFile(unpacked), ReadFile(f.Release() / FileName(i)));
    }
  }
  EXPECT_TRUE(whole.Logged("HTTP 404"));
  EXPECT_FALSE(fs::exists(f.AppDir() / "DownLoad" / (FileName(5) + ".Zzip")));

  const std::string log = f.Nginx().AccessLog();
  const std::vector<TLogLine> requests = PackageRequests(log);
  // One GET per package and no HEAD; the resumed one asked from where its file ended.
  EXPECT_EQ(requests.size(), static_cast<std::size_t>(kFiles + 1)) << log;
  for (const TLogLine& line : requests) EXPECT_EQ(line.Method, "GET") << log;
  EXPECT_NE(log.find("GET /Download/" + FileName(6) + ".Zzip HTTP/1.1 206 bytes=" +
                     std::to_string(half) + "- " + std::to_string(resumed.size() - half)),
            std::string::npos)
      << log;
  // The display shows the whole download and every file of it done.
  ASSERT_FALSE(whole.view.FilesDone.empty());
  EXPECT_EQ(whole.view.FilesDone.back(), std::make_pair(kFiles + 1, kFiles + 1));
  EXPECT_EQ(whole.view.Captions[TControl::lblPosition], "100%");
}

// Without the list's tag and Client.ini's key a package is a HEAD and a GET, one package after
// the other, each request on a connection of its own; the key alone keeps several in flight,
// and a key of 1 keeps a tagged list to one at a time.
TEST(InFlightRun, TagAndKeyDecideTheRequests) {
  const struct {
    const char* name;
    const char* connections;  // the publisher's; empty for none
    const char* key;          // Client.ini's line
    bool oneRequest;
  } cases[] = {
      {"neither", "", "", false},
      {"the key alone", "", "Connections=4\r\n", true},
      {"the tag held to one by the key", "4", "Connections=1\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRunFixture f(std::string("inflight-requests-") + c.name[4]);
    MakeRelease(f, 16 * 1024);
    const QStringList more =
        *c.connections ? QStringList{"--connections", c.connections} : QStringList{};
    ASSERT_TRUE(f.PublishAndServe("0", std::nullopt, more));
    InstallOldClient(f, c.key);
    TWholeRun whole(f.AppDir());
    ASSERT_TRUE(whole.Run());
    EXPECT_TRUE(whole.run->Outcome().End == TRunEnd::UpgraderStarted);

    const std::string log = f.Nginx().AccessLog();
    const std::vector<TLogLine> requests = PackageRequests(log);
    if (c.oneRequest) {
      EXPECT_EQ(requests.size(), static_cast<std::size_t>(kFiles + 1)) << log;
      for (const TLogLine& line : requests) EXPECT_EQ(line.Method, "GET") << log;
      continue;
    }
    // In list order: the executable, then the files.
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(2 * (kFiles + 1))) << log;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].Method, i % 2 == 0 ? "HEAD" : "GET") << log;
      EXPECT_EQ(requests[i].Path, requests[i - i % 2].Path) << log;
    }
    EXPECT_EQ(Connections(requests).size(), requests.size()) << log;
  }
}

TEST(InFlightRun, CancelWhileFourAreInFlightLeavesOnlyPartsToResume) {
  TRunFixture f("inflight-cancel");
  MakeRelease(f, 1024 * 1024);
  ASSERT_TRUE(f.PublishAndServe("64k", std::nullopt, {"--connections", "4"}));
  InstallOldClient(f);
  const fs::path download = f.AppDir() / "DownLoad";

  TWholeRun whole(f.AppDir());
  bool closed = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    int started = 0;
    for (const auto& entry : fs::directory_iterator(download)) {
      started += entry.path().extension() == ".Zzip" && fs::file_size(entry.path()) > 0;
    }
    if (closed || started < 4) return;
    closed = true;
    whole.run->HandleCloseRequest();
  });
  watch.start(20);
  ASSERT_TRUE(whole.Run());
  ASSERT_TRUE(closed);

  // The four in flight stay as parts, each the start of its package, for the next run.
  int parts = 0;
  for (const auto& entry : fs::directory_iterator(download)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".Zzip") continue;
    const std::string kept = ReadFile(entry.path());
    const std::string served = ReadFile(f.Served() / "Download" / entry.path().filename());
    EXPECT_EQ(kept, served.substr(0, kept.size())) << entry.path();
    parts += kept.size() < served.size();
  }
  EXPECT_EQ(parts, 4);
  for (int i = 0; i < kFiles; ++i) EXPECT_FALSE(fs::exists(download / FileName(i))) << i;
}

TEST(InFlightRun, RateCapHoldsOverTheSumOfFourInFlight) {
  constexpr std::int64_t kCap = 1024 * 1024;
  TRunFixture f("inflight-ratecap");
  fs::create_directories(f.Release());
  fs::copy_file(kFixtures / "with_version.dll", f.Release() / "Sorvantdesk.exe");
  std::int64_t bytes = 0;
  for (int i = 0; i < 4; ++i) {
    WriteFile(f.Release() / FileName(i), RandomBytes(768 * 1024, static_cast<unsigned>(i + 1)));
  }
  ASSERT_TRUE(f.PublishAndServe("0", std::nullopt, {"--connections", "4"}));
  for (int i = 0; i < 4; ++i) {
    bytes +=
        static_cast<std::int64_t>(fs::file_size(f.Served() / "Download" / (FileName(i) + ".Zzip")));
  }
  InstallOldClient(f, "MaxRate=1M\r\n");

  TWholeRun whole(f.AppDir());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(whole.Run());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  EXPECT_TRUE(whole.run->Outcome().End == TRunEnd::UpgraderStarted);
  const double rate = static_cast<double>(bytes) * 1000 / static_cast<double>(ms);
  RecordProperty("bytes_per_second", std::to_string(static_cast<std::int64_t>(rate)));
  // The whole run, list and unpacking included, is not faster than the cap allows the sum: a
  // cap held by each connection alone would let four times as much through.
  EXPECT_LT(rate, 1.2 * static_cast<double>(kCap)) << bytes << " bytes in " << ms << " ms";
}

}  // namespace
}  // namespace pellucid::test
