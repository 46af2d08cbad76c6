// A fleet reporting at market open: DESKS desks post their outcome reports to
// pellucidsync-server --reports from many loopback addresses at once; half-way through the
// server is killed with SIGKILL and started again on the same database, and every desk whose
// report was not acknowledged sends it again, as its next run would. Prints the time for the
// whole fleet, the reports stored (each once), the status page's time with the fleet in it and
// the server's peak memory.
//   pellucidsync_bench_report_fleet [DESKS [THREADS [ADDRESSES]]]
// ADDRESSES (2,500 by default) is how many source addresses the desks share: 1 stands for a
// fleet behind one proxy.
// Goals: 10,000 desks within 60 s, every report stored exactly once, the page under 1 s.
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/DeskReports.h"
#include "tests/support/ServerProcess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  using namespace pellucid::bench;
  using namespace pellucid::test;
  const unsigned desks = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 10000;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 32;
  const unsigned addresses =
      std::max(1u, argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 2500u);
  QTemporaryDir dir;
  const fs::path root(dir.path().toStdString());
  WritePublishedPackage(root / "pub", "a.Zzip", 1000);
  const fs::path db = root / "reports.db";
  const quint16 metricsPort = FreeLoopbackPort();
  const QStringList arguments{"--metrics", "127.0.0.1:" + QString::number(metricsPort), "--reports",
                              QString::fromStdString(db.string())};
  auto server = std::make_unique<TServerChild>(root / "server.log");
  if (!server->Start(root / "pub", FreeLoopbackPort(), arguments)) {
    std::fprintf(stderr, "the server did not start: %s\n", server->Log().c_str());
    return 1;
  }

  std::vector<std::atomic<bool>> acked(desks);
  std::atomic<unsigned> ackedCount{0};
  std::atomic<unsigned> resent{0};
  std::mutex serverMutex;
  bool killed = false;
  long peakBeforeKill = -1;
  const auto started = Clock::now();
  // Each pass is a run of every desk not acknowledged yet; the first is the market open.
  for (int pass = 0; pass < 20 && ackedCount < desks; ++pass) {
    std::atomic<unsigned> next{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (unsigned desk; (desk = next++) < desks;) {
          if (acked[desk]) continue;
          if (pass > 0) ++resent;
          const unsigned address = desk % addresses;
          const std::string source =
              "127.1." + std::to_string(address / 250) + "." + std::to_string(address % 250 + 1);
          const int status = HttpExchange(metricsPort, source, ReportRequest(DeskReport(desk)));
          if (status == 200 || status == 201) {
            acked[desk] = true;
            ++ackedCount;
          }
          if (ackedCount >= desks / 2) {
            const std::lock_guard lock(serverMutex);
            if (!killed) {
              killed = true;
              peakBeforeKill = server->PeakKiB();
              server->Kill();
              server = std::make_unique<TServerChild>(root / "again.log");
              if (!server->Start(root / "pub", FreeLoopbackPort(), arguments)) {
                std::fprintf(stderr, "the server did not start again\n");
                std::exit(1);
              }
            }
          }
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::string page;
  const auto asked = Clock::now();
  const int pageStatus =
      HttpExchange(metricsPort, "127.0.0.1",
                   "GET /status HTTP/1.1\r\nHost: c\r\nConnection: close\r\n\r\n", &page);
  const double pageMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  const long peakAfter = server->PeakKiB();
  server->Stop();
  const long long stored = StoredReports(db);
  std::printf(
      "desks %u from %u addresses, threads %u: all acknowledged in %.1f s (%.0f reports/s), %u "
      "resent after "
      "the kill -9\n",
      desks, addresses, threads, seconds, desks / seconds, resent.load());
  std::printf("stored %lld reports, each once (%s); acknowledged %u\n", stored,
              stored == desks ? "none lost" : "MISMATCH", ackedCount.load());
  std::printf("status page: HTTP %d, %zu bytes in %.0f ms\n", pageStatus, page.size(), pageMs);
  std::printf("server peak memory: %ld KiB before the kill, %ld KiB after the restart\n",
              peakBeforeKill, peakAfter);
  return stored == desks && ackedCount == desks ? 0 : 1;
}
