// What each file of a release costs: pellucidsync-cli fetching and unpacking COUNT packages of
// 4-64 KB from nginx on loopback, against one keep-alive curl fetching the same URLs, and
// against one curl making the CLI's own exchange (a HEAD and a ranged GET per file, each on a
// connection of its own): the least the two connections per file cost. The CLI runs twice: as
// specified, and with KeepAlive=1 in its Client.ini (the same requests on shared connections).
//   files_bench [COUNT...]        (default: 1000 10000)
// The download stages are timed from nginx's access log (the first package request's start to
// the last one's end, for each client), the CLI's also from its run log; the unpack stage from
// the run log. Goals: the CLI's download under 2x keep-alive curl's at 1,000 files (it opens
// two connections per file, curl one in all), and its cost per file at 10,000 files within 1.5x
// of that at 1,000.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/transfer/ClientRace.h"

namespace {

namespace fs = std::filesystem;
using namespace pellucid::bench;

constexpr const char* kOursAgent = "MSIE";
constexpr const char* kTwoConnectionsAgent = "curl-two-connections";

struct TStage {
  double Seconds = -1;  // -1: not found in the log
  int Requests = 0;
};

std::string PackageName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%05d.dat.Zzip", i);
  return name;
}

// count packages of 4-64 KB of random bytes (so they do not shrink), and the list naming them.
void Publish(const fs::path& served, int count, const std::string& base) {
  fs::create_directories(served / "Download");
  std::mt19937_64 random(count);
  std::uniform_int_distribution<std::size_t> size(4 * 1024, 64 * 1024);
  std::string list = "[update]\r\n<FileCount>" + std::to_string(count) + "</FileCount>\r\n";
  std::vector<unsigned char> plain;
  std::vector<unsigned char> packed;
  for (int i = 1; i <= count; ++i) {
    plain.resize(size(random));
    for (unsigned char& b : plain) b = static_cast<unsigned char>(random());
    uLongf packedSize = compressBound(static_cast<uLong>(plain.size()));
    packed.resize(packedSize);
    compress2(packed.data(), &packedSize, plain.data(), static_cast<uLong>(plain.size()),
              Z_BEST_SPEED);
    const std::string name = PackageName(i);
    std::ofstream(served / "Download" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(packed.data()),
               static_cast<std::streamsize>(packedSize));
    const std::string n = std::to_string(i);
    list += "<FileName" + n + ">" + name + "</FileName" + n + "><Ver" + n + "></Ver" + n +
            "><Size" + n + ">" + std::to_string(packedSize) + "</Size" + n + "><Url" + n + ">" +
            base + "Download/" + name + "</Url" + n + ">\r\n";
  }
  std::ofstream(served / "Download" / "update.txt", std::ios::binary) << list << "[/update]\r\n";
}

// From the access log (format of NginxCommand): the span of one client's package requests.
TStage RequestSpan(const fs::path& accessLog, const std::string& agent) {
  std::ifstream in(accessLog);
  double first = std::numeric_limits<double>::max();
  double last = 0;
  TStage stage;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    double end = 0;
    double took = 0;
    std::string method, uri;
    fields >> end >> took >> method >> uri;
    if (!uri.ends_with(".Zzip") || line.find(agent) == std::string::npos) continue;
    first = std::min(first, end - took);
    last = std::max(last, end);
    ++stage.Requests;
  }
  if (stage.Requests > 0) stage.Seconds = last - first;
  return stage;
}

// Seconds of the day of a run log line "YYYY-MM-DD HH:MM:SS.mmm KIND: TEXT".
std::optional<double> LineTime(const std::string& line) {
  int h = 0, m = 0;
  double s = 0;
  if (line.size() < 23 || std::sscanf(line.c_str() + 11, "%d:%d:%lf", &h, &m, &s) != 3) {
    return std::nullopt;
  }
  return h * 3600.0 + m * 60.0 + s;
}

// The run log's own account: the downloads from the first transfer to the stage change
// 1 -> 2, the unpacking from the first package's unpacking line to the stage change 2 -> 3.
// The log rotates at 1 MiB; both files together hold at least the unpacking.
std::pair<double, double> RunLogStages(const fs::path& downloadDir) {
  std::optional<double> firstTransfer, downloaded, firstUnpack, unpacked;
  const std::string firstName = PackageName(1);
  for (const char* file : {"pellucidsync.log.1", "pellucidsync.log"}) {
    std::ifstream in(downloadDir / file);
    for (std::string line; std::getline(in, line);) {
      const std::optional<double> t = LineTime(line);
      if (!t) continue;
      if (!firstTransfer && line.find(" transfer: 1/") != std::string::npos) firstTransfer = t;
      if (line.find(" stage: 1 -> 2") != std::string::npos) downloaded = t;
      if (downloaded && !firstUnpack && line.find(" log: ") != std::string::npos &&
          line.find(firstName) != std::string::npos) {
        firstUnpack = t;
      }
      if (line.find(" stage: 2 -> 3") != std::string::npos) unpacked = t;
    }
  }
  return {firstTransfer && downloaded ? *downloaded - *firstTransfer : -1,
          firstUnpack && unpacked ? *unpacked - *firstUnpack : -1};
}

int CountFiles(const fs::path& dir, const std::string& suffix) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("f") && name.ends_with(suffix)) ++n;
  }
  return n;
}

struct TResult {
  int Count = 0;
  TStage Ours;
  TStage Curl;
  TStage CurlTwoConnections;
  TStage OursKeepAlive;
  double OursRunLog = -1;
  double Unpack = -1;
};

std::optional<TResult> Measure(int count) {
  const fs::path work = MakeWorkDir();
  const fs::path served = work / "served";
  const fs::path app = work / "app";
  const fs::path accessLog = work / "access.log";
  const std::uint16_t port = FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::printf("%d packages, written under %s\n", count, work.c_str());
  std::fflush(stdout);
  Publish(served, count, base);
  WriteClientIni(app, 1, base);
  const fs::path appKeepAlive = work / "app-keepalive";
  WriteClientIni(appKeepAlive, 1, base);
  std::ofstream(appKeepAlive / "Client.ini", std::ios::app) << "KeepAlive=1\r\n";
  fs::create_directories(work / "curl");
  {
    std::ofstream config(work / "curl.config");
    std::ofstream twoConnections(work / "curl-two-connections.config");
    for (int i = 1; i <= count; ++i) {
      const std::string url = base + "Download/" + PackageName(i);
      const std::string output = (work / "curl" / PackageName(i)).string();
      config << "url = \"" << url << "\"\noutput = \"" << output << "\"\n";
      const std::string each = "user-agent = \"" + std::string(kTwoConnectionsAgent) +
                               "\"\nheader = \"Connection: close\"\n";
      twoConnections << (i > 1 ? "next\n" : "") << "url = \"" << url
                     << "\"\nhead\noutput = \"/dev/null\"\n"
                     << each << "next\nurl = \"" << url << "\"\nrange = \"0-\"\noutput = \""
                     << output << "\"\n"
                     << each;
    }
  }

  TResult result;
  result.Count = count;
  {
    TChild nginx(NginxCommand(work, served, port, accessLog), work / "nginx.log");
    if (!WaitForPort(port)) {
      std::fprintf(stderr, "nginx did not start: see %s\n", work.c_str());
      return std::nullopt;
    }
    // curl first also brings the packages into the page cache for both.
    RunToEnd({"curl", "-sS", "--config", (work / "curl.config").string()}, work / "curl.log",
             std::chrono::minutes(10));
    RunToEnd({"curl", "-sS", "--config", (work / "curl-two-connections.config").string()},
             work / "curl-two-connections.log", std::chrono::minutes(10));
    RunToEnd({PELLUCIDSYNC_CLI, "--app-dir", app.string(), "--no", "Sorvantdesk.exe"},
             work / "cli.log", std::chrono::minutes(30));
  }
  {
    // Its own log: its requests carry the same agent as the first run's.
    TChild nginx(NginxCommand(work, served, port, work / "access-keepalive.log"),
                 work / "nginx-keepalive.log");
    if (!WaitForPort(port)) {
      std::fprintf(stderr, "nginx did not start again: see %s\n", work.c_str());
      return std::nullopt;
    }
    RunToEnd({PELLUCIDSYNC_CLI, "--app-dir", appKeepAlive.string(), "--no", "Sorvantdesk.exe"},
             work / "cli-keepalive.log", std::chrono::minutes(30));
  }
  result.OursKeepAlive = RequestSpan(work / "access-keepalive.log", kOursAgent);
  result.Ours = RequestSpan(accessLog, kOursAgent);
  result.Curl = RequestSpan(accessLog, "curl/");
  result.CurlTwoConnections = RequestSpan(accessLog, kTwoConnectionsAgent);
  std::tie(result.OursRunLog, result.Unpack) = RunLogStages(app / "DownLoad");

  const int fetched = CountFiles(work / "curl", ".Zzip");
  const int unpackedFiles = CountFiles(app / "DownLoad", ".dat");
  const int unpackedKeepAlive = CountFiles(appKeepAlive / "DownLoad", ".dat");
  if (fetched != count || unpackedFiles != count || unpackedKeepAlive != count ||
      result.Ours.Seconds <= 0 || result.OursKeepAlive.Seconds <= 0 || result.Curl.Seconds <= 0 ||
      result.Unpack < 0) {
    std::fprintf(stderr, "incomplete: curl %d, unpacked %d and %d of %d; kept %s\n", fetched,
                 unpackedFiles, unpackedKeepAlive, count, work.c_str());
    return std::nullopt;
  }
  fs::remove_all(work);
  return result;
}

double PerFileMs(double seconds, int count) { return seconds * 1000 / count; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 10000};
  if (std::any_of(counts.begin(), counts.end(), [](int n) { return n <= 0; })) {
    std::fputs("usage: files_bench [COUNT...]\n", stderr);
    return 2;
  }
  std::vector<TResult> results;
  for (int count : counts) {
    const std::optional<TResult> result = Measure(count);
    if (!result) return 1;
    results.push_back(*result);
  }
  std::printf("%7s  %-28s  %-28s  %7s  %-22s\n", "files", "download (nginx log) cli",
              "curl keep-alive", "ratio", "unpack (run log)");
  for (const TResult& r : results) {
    std::printf(
        "%7d  %7.3f s %6.3f ms/file        %7.3f s %6.3f ms/file     %5.2fx  %7.3f s %6.3f "
        "ms/file\n",
        r.Count, r.Ours.Seconds, PerFileMs(r.Ours.Seconds, r.Count), r.Curl.Seconds,
        PerFileMs(r.Curl.Seconds, r.Count), r.Ours.Seconds / r.Curl.Seconds, r.Unpack,
        PerFileMs(r.Unpack, r.Count));
    // Past about 5,000 files the log has rotated its first transfer away.
    char runLog[32] = "rotated away";
    if (r.OursRunLog >= 0) std::snprintf(runLog, sizeof runLog, "%.3f s", r.OursRunLog);
    std::printf("%7s  (run log: %s, %d requests; curl %d requests)\n", "", runLog, r.Ours.Requests,
                r.Curl.Requests);
    std::printf("%7s  curl with the CLI's exchange: %.3f s, %d requests; CLI / it %.2fx\n", "",
                r.CurlTwoConnections.Seconds, r.CurlTwoConnections.Requests,
                r.Ours.Seconds / r.CurlTwoConnections.Seconds);
    std::printf("%7s  CLI with KeepAlive=1: %.3f s, %d requests; to keep-alive curl %.2fx\n", "",
                r.OursKeepAlive.Seconds, r.OursKeepAlive.Requests,
                r.OursKeepAlive.Seconds / r.Curl.Seconds);
  }
  const TResult& smallest = results.front();
  std::printf(
      "goal: download under 2x keep-alive curl at %d files: %.2fx as specified, %.2fx with "
      "KeepAlive=1\n",
      smallest.Count, smallest.Ours.Seconds / smallest.Curl.Seconds,
      smallest.OursKeepAlive.Seconds / smallest.Curl.Seconds);
  for (std::size_t i = 1; i < results.size(); ++i) {
    const TResult& r = results[i];
    std::printf(
        "goal: cost per file at %d within 1.5x of that at %d: download %.2fx, unpack %.2fx\n",
        r.Count, smallest.Count,
        PerFileMs(r.Ours.Seconds, r.Count) / PerFileMs(smallest.Ours.Seconds, smallest.Count),
        PerFileMs(r.Unpack, r.Count) / PerFileMs(smallest.Unpack, smallest.Count));
  }
  return 0;
}
