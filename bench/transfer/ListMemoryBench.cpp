// Peak memory of a whole pellucidsync-cli run over lists as large as the 16 MiB list cap
// admits, served by nginx on loopback:
//   list_memory_bench
// Prints each list's size, the run's exit status and its peak resident memory against the
// bound of 64 MiB; exits 1 when a run exceeds it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/transfer/ClientRace.h"
#include "protocol/UpdateListFormat.h"

namespace {

namespace fs = std::filesystem;
using namespace pellucid::bench;

constexpr long kBoundKiB = 64 * 1024;
constexpr std::size_t kListBytes = 16 * 1000 * 1000;

// A block of blanks that counts count entries and holds none.
std::string CountOnlyList(const std::string& count) {
  std::string block = "<FileCount>" + count + "</FileCount>";
  block.resize(kListBytes - 20, ' ');
  return "[update]" + block + "[/update]";
}

// entries short entries filling the list: the first is a package the server lacks, the others
// executables of other client types, judged without touching the disk.
std::string MinimalEntries(std::size_t entries, const std::string& base) {
  std::string body;
  for (std::size_t i = 1; i <= entries; ++i) {
    const std::string n = std::to_string(i);
    const std::string name = i == 1 ? "a.txt.Zzip" : n + "Sorvantdesk.exe.Zzip";
    body += "<FileName" + n + ">" + name + "</FileName" + n + "><Size" + n + ">1</Size" + n +
            "><Url" + n + ">" + base + n + "</Url" + n + ">\r\n";
  }
  return "[update]<FileCount>" + std::to_string(entries) + "</FileCount>\r\n" + body + "[/update]";
}

// Entries of MinimalEntries that fit in kListBytes.
std::size_t EntriesThatFill(const std::string& base) {
  std::size_t low = 1;
  std::size_t high = kListBytes / 32;
  while (low < high) {
    const std::size_t mid = (low + high + 1) / 2;
    if (MinimalEntries(mid, base).size() <= kListBytes) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

struct TRunResult {
  int Status = -1;
  long PeakKiB = 0;
};

// Writes the list made by make into path from a child process: a child's peak memory counts
// what it inherits, so the lists are never held by the process that starts the runs.
template <typename Make>
void WriteInChild(const fs::path& path, Make make) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << make();
    ::_exit(0);
  }
  if (pid > 0) ::waitpid(pid, nullptr, 0);
}

TRunResult RunCli(const fs::path& appDir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execl(PELLUCIDSYNC_CLI, PELLUCIDSYNC_CLI, "--app-dir", appDir.c_str(), "--yes",
            "Sorvantdesk.exe", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  TRunResult result;
  int status = 0;
  rusage usage{};
  if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.PeakKiB = usage.ru_maxrss;
  }
  return result;
}

}  // namespace

int main() {
  const fs::path work = MakeWorkDir();
  const fs::path served = work / "served";
  const std::uint16_t port = FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string packages = base + "Download/p";
  WriteClientIni(work / "app", 1, base);
  fs::create_directories(served / "Download");

  const struct {
    const char* name;
    std::function<std::string()> make;
  } cases[] = {
      {"count 16,000,000 in a 16 MB block", [] { return CountOnlyList("16000000"); }},
      {"count 1,230,000 (one per 13 bytes) in a 16 MB block",
       [] { return CountOnlyList("1230000"); }},
      {"count 65,535 (the most admitted) in a 16 MB block",
       [] { return CountOnlyList(std::to_string(pellucid::kMaxListEntries)); }},
      {"minimal entries filling 16 MB",
       [&] { return MinimalEntries(EntriesThatFill(packages), packages); }},
      {"65,535 minimal entries (the most admitted)",
       [&] { return MinimalEntries(pellucid::kMaxListEntries, packages); }},
  };

  bool within = true;
  bool started = false;
  {
    TChild nginx(NginxCommand(work, served, port), work / "nginx.log");
    started = WaitForPort(port);
    for (const auto& c : cases) {
      if (!started) break;
      const fs::path list = served / "Download" / "update.txt";
      WriteInChild(list, c.make);
      fs::remove_all(work / "app" / "DownLoad");
      const TRunResult r = RunCli(work / "app");
      const bool ok = r.PeakKiB <= kBoundKiB;
      within = within && ok;
      std::printf("%-52s %9ju bytes  exit %d  peak %6.1f MiB  %s\n", c.name,
                  static_cast<std::uintmax_t>(fs::file_size(list)), r.Status,
                  static_cast<double>(r.PeakKiB) / 1024.0, ok ? "within 64 MiB" : "EXCEEDS 64 MiB");
      std::fflush(stdout);
    }
  }
  if (!started) std::fprintf(stderr, "nginx did not start: see %s\n", work.c_str());
  if (started) fs::remove_all(work);
  return started && within ? 0 : 1;
}
