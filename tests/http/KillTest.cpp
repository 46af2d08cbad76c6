// pellucidsync-cli killed with SIGKILL at random moments and started again each time: of a
// throttled 200 MB download from nginx, and of the unpacking of a library with a version
// resource. In the end every file is byte-identical to its source.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "tests/http/RunFixture.h"

namespace fs = std::filesystem;

namespace pellucid::test {
namespace {

constexpr std::size_t kFileSize = 200u * 1024 * 1024;
constexpr std::size_t kChunk = 1024 * 1024;
constexpr int kKills = 20;

// The release file and its package (stored deflate blocks: fast to make, still a zlib stream).
void MakeBigFile(const fs::path& file, const fs::path& package) {
  fs::create_directories(file.parent_path());
  fs::create_directories(package.parent_path());
  std::ofstream plain(file, std::ios::binary);
  std::ofstream packed(package, std::ios::binary);
  z_stream stream{};
  ASSERT_EQ(deflateInit(&stream, Z_NO_COMPRESSION), Z_OK);
  std::mt19937_64 random(20);
  std::vector<std::uint64_t> words(kChunk / 8);
  std::vector<char> out(kChunk + 4096);
  for (std::size_t done = 0; done < kFileSize; done += kChunk) {
    for (auto& w : words) w = random();
    const char* bytes = reinterpret_cast<const char*>(words.data());
    plain.write(bytes, kChunk);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
    stream.avail_in = kChunk;
    const int flush = done + kChunk >= kFileSize ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      deflate(&stream, flush);
      packed.write(out.data(), static_cast<std::streamsize>(out.size() - stream.avail_out));
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
}

bool SameFiles(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y || fs::file_size(a) != fs::file_size(b)) return false;
  std::vector<char> p(kChunk), q(kChunk);
  while (x && y) {
    x.read(p.data(), kChunk);
    y.read(q.data(), kChunk);
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) {
      return false;
    }
  }
  return true;
}

pid_t StartCli(const fs::path& appDir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    ::execl(PELLUCIDSYNC_CLI, PELLUCIDSYNC_CLI, "--app-dir", appDir.c_str(), "--yes",
            "Sorvantdesk.exe", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The exit status, or -1 when it did not end within timeout.
int WaitCli(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The seed of the kill moments: PELLUCIDSYNC_KILL_SEED replays a run, else a fresh one.
std::uint32_t KillSeed() {
  if (const char* given = std::getenv("PELLUCIDSYNC_KILL_SEED")) {
    return static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
  }
  return std::random_device{}();
}

// The seed, printed once so that a failing series can be replayed.
std::uint32_t AnnouncedKillSeed() {
  const std::uint32_t seed = KillSeed();
  std::printf("kill moments from seed %u (replay: PELLUCIDSYNC_KILL_SEED=%u)\n", seed, seed);
  std::fflush(stdout);  // not again from every forked run
  return seed;
}

TEST(KillDuringDownload, EveryRestartResumesToAnIdenticalFile) {
  TRunFixture f("kill");
  const fs::path source = f.Release() / "big.bin";
  const fs::path package = f.Served() / "Download" / "big.bin.Zzip";
  MakeBigFile(source, package);
  f.ServeOnly("40m");
  f.InstallClient();
  WriteFile(f.Served() / "Download" / "update.txt",
            "[update]\r\n<FileCount>1</FileCount>\r\n<FileName1>big.bin.Zzip</FileName1><Ver1>"
            "</Ver1><Size1>" +
                std::to_string(fs::file_size(package)) + "</Size1><Url1>" + f.Nginx().BaseUrl() +
                "Download/big.bin.Zzip</Url1>\r\n[/update]\r\n");

  const std::uint32_t seed = AnnouncedKillSeed();
  SCOPED_TRACE("PELLUCIDSYNC_KILL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment(300, 4500);
  for (int i = 0; i < kKills; ++i) {
    const pid_t pid = StartCli(f.AppDir());
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // A package on disk is never longer than the one served.
    const fs::path partial = f.AppDir() / "DownLoad" / "big.bin.Zzip";
    if (fs::exists(partial)) {
      ASSERT_LE(fs::file_size(partial), fs::file_size(package));
    }
  }

  fs::remove(f.AppDir() / "upgrade-started.txt");
  EXPECT_EQ(WaitCli(StartCli(f.AppDir()), std::chrono::seconds(60)), 0);
  EXPECT_TRUE(SameFiles(f.AppDir() / "DownLoad" / "big.bin", source));
  // Some restart took up a partial package where it stopped.
  EXPECT_TRUE(std::regex_search(f.Nginx().AccessLog(),
                                std::regex("GET /Download/big.bin.Zzip HTTP/1.1 206 bytes=[1-9]")));
  EXPECT_TRUE(RunEventsUntil([&] { return fs::exists(f.AppDir() / "upgrade-started.txt"); }));
}

// A library whose version resource sits at its start, followed by megabytes of other data: cut
// anywhere after the start, it still reads as the new version.
void MakeVersionedLibrary(const fs::path& file) {
  std::string bytes = ReadFile(fs::path(PELLUCIDSYNC_FIXTURE_DIR) / "with_version.dll");
  bytes += RandomBytes(24u * 1024 * 1024, 21);
  WriteFile(file, bytes);
}

// Kills the run once the inflated library has reached share (0 to 1) of its size, under
// whatever name it is written; false when the run ended first.
bool KillWhileUnpacking(pid_t pid, const fs::path& downloadDir, std::uintmax_t size, double share) {
  const auto threshold = static_cast<std::uintmax_t>(share * static_cast<double>(size));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::error_code ec;
    for (fs::directory_iterator it(downloadDir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code sizeError;
      const std::uintmax_t now = it->file_size(sizeError);
      if (name.find("trade.dll") != std::string::npos && !name.ends_with(".Zzip") && !sizeError &&
          now >= threshold) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

TEST(KillDuringUnpacking, NoRestartTrustsAHalfWrittenLibrary) {
  TRunFixture f("kill-unpack");
  MakeVersionedLibrary(f.Release() / "trade.dll");
  WriteFile(f.Release() / "readme.txt", "read me");
  ASSERT_TRUE(f.PublishAndServe());
  f.InstallClient();
  fs::copy_file(fs::path(PELLUCIDSYNC_FIXTURE_DIR) / "no_version.dll", f.AppDir() / "trade.dll");
  const fs::path source = f.Release() / "trade.dll";
  const fs::path prepared = f.AppDir() / "DownLoad" / "trade.dll";
  const fs::path package = f.AppDir() / "DownLoad" / "trade.dll.Zzip";

  const std::uint32_t seed = AnnouncedKillSeed();
  SCOPED_TRACE("PELLUCIDSYNC_KILL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> percent(0, 100);
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    const double share = percent(random) / 100.0;
    ASSERT_TRUE(KillWhileUnpacking(StartCli(f.AppDir()), f.AppDir() / "DownLoad",
                                   fs::file_size(source), share));
    // Whatever the moment, the library in the download directory is the whole new one or none.
    if (fs::exists(prepared)) {
      ASSERT_TRUE(SameFiles(prepared, source));
      // Put the package back, so that the next kill lands in unpacking again.
      fs::remove(prepared);
      if (!fs::exists(package)) {
        fs::copy_file(f.Served() / "Download" / "trade.dll.Zzip", package);
      }
    }
  }

  EXPECT_EQ(WaitCli(StartCli(f.AppDir()), std::chrono::seconds(60)), 0);
  EXPECT_TRUE(SameFiles(prepared, source));
  EXPECT_EQ(ReadFile(f.AppDir() / "DownLoad" / "readme.txt"), "read me");
  for (const auto& entry : fs::recursive_directory_iterator(f.AppDir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".psync~")) << entry.path();
  }
}

}  // namespace
}  // namespace pellucid::test
