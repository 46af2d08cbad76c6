// The update server at market open against nginx serving the same package over HTTP, same
// machine, same run, same minimal epoll client for both: aggregate throughput, client times,
// failures, server peak memory and server CPU time per GB served for 200 to 10,000 clients at
// once, then one client fetching one large package.
//   pellucidsync_bench_server_load [PACKAGE_MB [LARGE_MB [CLIENTS...]]]
// Goals: no failures; TCP throughput at least 0.9 of nginx's at every client count; the single
// large download at most 1.1x nginx's time; server peak memory under 128 MiB at 10,000.
// On 2 shared cores the wall clock follows whatever else runs; the CPU time per GB does not.
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/server/LoadRound.h"
#include "tests/support/ServerProcess.h"

namespace {

using pellucid::bench::CpuSeconds;
using pellucid::bench::MeasureLoad;
using pellucid::bench::TLoadRow;
using pellucid::test::TClientKind;
namespace fs = std::filesystem;

long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::vector<pid_t> Children(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                   "/children");
  std::vector<pid_t> children;
  for (pid_t child = 0; in >> child;) children.push_back(child);
  return children;
}

// nginx as master and workers: the sum of their peaks.
long TreePeakKiB(pid_t master) {
  long total = PeakKiB(master);
  for (const pid_t child : Children(master)) total += PeakKiB(child);
  return total;
}

double TreeCpuSeconds(pid_t master) {
  double total = CpuSeconds(master);
  for (const pid_t child : Children(master)) total += CpuSeconds(child);
  return total;
}

class TNginx {
 public:
  explicit TNginx(const fs::path& prefix, const fs::path& root, quint16 port) : prefix_(prefix) {
    fs::create_directories(prefix);
    std::ofstream(prefix / "nginx.conf")
        << "daemon off;\nworker_processes auto;\nworker_rlimit_nofile 20000;\npid "
        << (prefix / "nginx.pid").string() << ";\nerror_log " << (prefix / "error.log").string()
        << ";\nevents { worker_connections 16384; }\nhttp {\n access_log off;\n sendfile on;\n"
        << " tcp_nopush on;\n open_file_cache max=16;\n client_body_temp_path " << prefix.string()
        << ";\n"
        << " proxy_temp_path " << prefix.string() << ";\n fastcgi_temp_path " << prefix.string()
        << ";\n uwsgi_temp_path " << prefix.string() << ";\n scgi_temp_path " << prefix.string()
        << ";\n server {\n  listen 127.0.0.1:" << port << ";\n  root " << root.string()
        << ";\n }\n}\n";
    process_.start("nginx", {"-p", QString::fromStdString(prefix.string()), "-c",
                             QString::fromStdString((prefix / "nginx.conf").string())});
    process_.waitForStarted();
    ::usleep(500000);
  }
  ~TNginx() {
    process_.terminate();
    process_.waitForFinished(10000);
  }
  long PeakKiB() const { return TreePeakKiB(static_cast<pid_t>(process_.processId())); }
  double CpuSeconds() const { return TreeCpuSeconds(static_cast<pid_t>(process_.processId())); }

 private:
  fs::path prefix_;
  QProcess process_;
};

void Print(const char* server, int clients, std::size_t size, const TLoadRow& row) {
  const double gigabytes = static_cast<double>(size) * clients / 1e9;
  std::printf("| %6d | %-5s | %8.0f | %6.2f | %6.2f | %6.2f | %8d | %8.1f | %8.2f |\n", clients,
              server, row.MBps, row.P50, row.P99, row.Max, row.Failures,
              static_cast<double>(row.PeakKiB) / 1024.0, row.CpuSeconds / gigabytes);
  std::fflush(stdout);
}

constexpr int kLargeRounds = 5;

double Least(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The goals that one client count decides, each with its measure.
void PrintGoals(int clients, const TLoadRow& tcp, const TLoadRow& nginx) {
  std::printf(
      "  %d clients: tcp failures %d (goal 0), throughput tcp/nginx %.2f (goal >= 0.9),"
      " CPU per GB tcp/nginx %.2f",
      clients, tcp.Failures, tcp.MBps / nginx.MBps, tcp.CpuSeconds / nginx.CpuSeconds);
  if (clients == 10000) {
    std::printf(", tcp peak %.1f MiB (goal < 128)", static_cast<double>(tcp.PeakKiB) / 1024.0);
  }
  std::printf("\n");
}

// A server that does not start would show as a row of failures: end the run instead.
void StartOrExit(pellucid::test::TServerChild& server, const fs::path& root, quint16 port) {
  if (server.Start(root, port)) return;
  std::fprintf(stderr, "pellucidsync-server did not start:\n%s", server.Log().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t packageMb = argc > 1 ? std::stoul(argv[1]) : 5;
  const std::size_t largeMb = argc > 2 ? std::stoul(argv[2]) : 512;
  std::vector<int> counts;
  for (int i = 3; i < argc; ++i) counts.push_back(std::stoi(argv[i]));
  if (counts.empty()) counts = {200, 1000, 2000, 5000, 10000};
  pellucid::test::RaiseOwnFileLimit();

  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  // nginx's workers read as an unprivileged user.
  fs::permissions(root, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const std::size_t size = packageMb * 1000 * 1000;
  pellucid::test::WritePublishedPackage(root / "pub", "big.bin.Zzip", size);
  for (const fs::path& p : {root / "pub", root / "pub" / "Download"}) {
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  fs::permissions(root / "pub" / "Download" / "big.bin.Zzip", fs::perms::others_read,
                  fs::perm_options::add);

  std::printf("%zu MB package per client, every client at once\n\n", packageMb);
  std::printf(
      "| clients | server | MB/s | p50 s | p99 s | max s | failures | peak MiB | CPU s/GB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  int net = 10;
  std::vector<std::pair<TLoadRow, TLoadRow>> rows;  // tcp, nginx
  for (const int clients : counts) {
    auto& [tcp, http] = rows.emplace_back();
    {
      pellucid::test::TServerChild server(root / "server.log");
      const quint16 port = pellucid::test::FreeLoopbackPort();
      StartOrExit(server, root / "pub", port);
      tcp = MeasureLoad(port, TClientKind::TcpDownload, clients, size, net++);
      tcp.PeakKiB = server.PeakKiB();
      tcp.CpuSeconds = CpuSeconds(static_cast<pid_t>(server.Pid()));
      Print("tcp", clients, size, tcp);
      server.Stop();
    }
    {
      const quint16 port = pellucid::test::FreeLoopbackPort();
      TNginx nginx(root / "nginx", root / "pub", port);
      http = MeasureLoad(port, TClientKind::HttpDownload, clients, size, net++);
      http.PeakKiB = nginx.PeakKiB();
      http.CpuSeconds = nginx.CpuSeconds();
      Print("nginx", clients, size, http);
    }
  }
  std::printf("\ngoals:\n");
  for (std::size_t i = 0; i < counts.size(); ++i) {
    PrintGoals(counts[i], rows[i].first, rows[i].second);
  }

  const std::size_t large = largeMb << 20;
  pellucid::test::WritePublishedPackage(root / "pub", "big.bin.Zzip", large);
  fs::permissions(root / "pub" / "Download" / "big.bin.Zzip", fs::perms::others_read,
                  fs::perm_options::add);
  // One large download, taken in turns over several rounds: the figure of a single transfer
  // on 2 shared cores varies by a tenth from one round to the next.
  std::vector<double> tcp;
  std::vector<double> http;
  for (int round = 0; round < kLargeRounds; ++round) {
    {
      pellucid::test::TServerChild server(root / "server.log");
      const quint16 port = pellucid::test::FreeLoopbackPort();
      StartOrExit(server, root / "pub", port);
      tcp.push_back(MeasureLoad(port, TClientKind::TcpDownload, 1, large, net++).Seconds);
      server.Stop();
    }
    const quint16 port = pellucid::test::FreeLoopbackPort();
    TNginx nginx(root / "nginx", root / "pub", port);
    http.push_back(MeasureLoad(port, TClientKind::HttpDownload, 1, large, net++).Seconds);
  }
  std::printf(
      "\none client, %zu MiB, %d rounds: tcp min %.2f s median %.2f s, nginx min %.2f s median "
      "%.2f s, ratio min %.2f median %.2f (goal <= 1.1)\n",
      largeMb, kLargeRounds, Least(tcp), Median(tcp), Least(http), Median(http),
      Least(tcp) / Least(http), Median(tcp) / Median(http));
  return 0;
}
