// The file service while reports arrive: one pellucidsync-server --reports serves rounds of
// CLIENTS clients fetching a PACKAGE_MB package at once (the load bench's round), alone and
// while desks post reports at RATE a second from 1,000 addresses, half over the HTTP listener
// and half over the TCP report command (TRANSPORT http or tcp for one of them). The two kinds
// of round take turns, ROUNDS of each, the first of each pair swapped every round, after a
// warm-up round. Prints every round, the median of each kind and their ratios, the reports'
// acknowledgement times and the reports stored (each once). With SERVER_CORES the server runs
// on that many of the cores the bench may use, the report senders on the last of the others
// when two are left at least, and the clients on the rest: the server's loops are then its
// own, and one that waits shows rather than hiding behind a spare core, and the senders'
// share of the loopback traffic is not taken from the clients.
//   pellucidsync_bench_reports_load [CLIENTS [PACKAGE_MB [ROUNDS [RATE [TRANSPORT
//                                    [SERVER_CORES]]]]]]
// Defaults: 2,000 clients, 10 MB, 5 rounds, 1,000 reports a second, both transports.
// Goals: no failures; with reports, the median throughput at least 0.97 of alone's and the
// median p99 at most 1.05 of it; every acknowledged report stored once. A round's throughput
// is set by its last client, and on shared cores one stalled connection halves it: the
// server's CPU time per round (which includes the reports' own) follows the others' load less.
#include <sched.h>

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/DeskReports.h"
#include "bench/server/LoadRound.h"
#include "tests/support/ServerProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pellucid::bench::TLoadRow;

enum class TTransports { Both, Http, Tcp };

std::vector<int> CoresAllowed() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cores;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &allowed)) cores.push_back(core);
  }
  return cores;
}

// This thread, and what it starts from now on, on cores.
void RunOn(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int core : cores) CPU_SET(core, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

struct TStreamFigures {
  unsigned Sent = 0;
  unsigned Acked = 0;  // 201 or 200
  double PerSecond = 0;
  double AckP50Ms = 0;
  double AckP99Ms = 0;
};

// Reports at a steady rate while it runs, each from the next desk number, from 1,000 source
// addresses (well inside the collector's bound for one address). Each sender thread takes the
// next slot of the schedule and waits for its time: a slow acknowledgement delays no other.
class TReportStream {
 public:
  // The senders run on cores, when given.
  TReportStream(quint16 httpPort, quint16 tcpPort, TTransports transports, double rate,
                std::atomic<unsigned>& nextDesk, const std::vector<int>& cores)
      : httpPort_(httpPort), tcpPort_(tcpPort), transports_(transports), rate_(rate) {
    for (int i = 0; i < kSenders; ++i) {
      senders_.emplace_back([this, &nextDesk, cores] {
        if (!cores.empty()) RunOn(cores);
        Send(nextDesk);
      });
    }
  }
  ~TReportStream() { Stop(); }
  TReportStream(const TReportStream&) = delete;
  TReportStream& operator=(const TReportStream&) = delete;

  TStreamFigures Stop() {
    const Clock::time_point stopped = Clock::now();
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& sender : senders_) {
      if (sender.joinable()) sender.join();
    }
    TStreamFigures figures;
    figures.Sent = sent_;
    figures.Acked = static_cast<unsigned>(ackMs_.size());
    figures.PerSecond = figures.Acked / std::chrono::duration<double>(stopped - started_).count();
    std::sort(ackMs_.begin(), ackMs_.end());
    if (!ackMs_.empty()) {
      figures.AckP50Ms = ackMs_[ackMs_.size() / 2];
      figures.AckP99Ms = ackMs_[std::min(ackMs_.size() - 1, ackMs_.size() * 99 / 100)];
    }
    return figures;
  }

 private:
  static constexpr int kSenders = 256;
  static constexpr unsigned kAddresses = 1000;

  void Send(std::atomic<unsigned>& nextDesk) {
    for (;;) {
      const unsigned slot = slot_++;
      const Clock::time_point due = started_ + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(slot / rate_));
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, due, [this] { return stop_; })) return;
      }
      const unsigned desk = nextDesk++;
      const unsigned address = desk % kAddresses;
      const std::string source =
          "127.2." + std::to_string(address / 250) + "." + std::to_string(address % 250 + 1);
      const bool overTcp =
          transports_ == TTransports::Tcp || (transports_ == TTransports::Both && desk % 2 == 1);
      const Clock::time_point sent = Clock::now();
      const std::string report = pellucid::bench::DeskReport(desk);
      const int status = overTcp ? pellucid::bench::TcpReport(tcpPort_, source, report)
                                 : pellucid::bench::HttpExchange(
                                       httpPort_, source, pellucid::bench::ReportRequest(report));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      const std::lock_guard lock(mutex_);
      ++sent_;
      if (status == 200 || status == 201) ackMs_.push_back(ms);
    }
  }

  const quint16 httpPort_;
  const quint16 tcpPort_;
  const TTransports transports_;
  const double rate_;
  const Clock::time_point started_ = Clock::now();
  std::atomic<unsigned> slot_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  unsigned sent_ = 0;
  std::vector<double> ackMs_;
  std::vector<std::thread> senders_;
};

struct TRound {
  TLoadRow Load;
  TStreamFigures Reports;
  double ServerCpu = 0;
};

void Print(const char* kind, int round, const TRound& r) {
  std::printf(
      "| %-12s | %2d | %7.0f | %7.1f | %6.3f | %6.3f | %6.3f | %4d | %6.2f | %7.0f | %6.1f | "
      "%6.1f |\n",
      kind, round, r.Load.MBps, r.Load.Downloads, r.Load.P50, r.Load.P99, r.Load.Max,
      r.Load.Failures, r.ServerCpu, r.Reports.PerSecond, r.Reports.AckP50Ms, r.Reports.AckP99Ms);
  std::fflush(stdout);
}

double Median(const std::vector<TRound>& rounds, double (*of)(const TRound&)) {
  std::vector<double> values;
  for (const TRound& r : rounds) values.push_back(of(r));
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pellucid::test;
  const int clients = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::size_t packageMb = argc > 2 ? std::stoul(argv[2]) : 10;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const double rate = argc > 4 && std::atof(argv[4]) > 0 ? std::atof(argv[4]) : 1000;
  const std::string transportName = argc > 5 ? argv[5] : "both";
  const TTransports transports = transportName == "http"  ? TTransports::Http
                                 : transportName == "tcp" ? TTransports::Tcp
                                                          : TTransports::Both;
  const std::vector<int> cores = CoresAllowed();
  const std::size_t serverCores =
      std::min(argc > 6 ? static_cast<std::size_t>(std::atoi(argv[6])) : 0,
               cores.size() > 1 ? cores.size() - 1 : 0);
  const auto serverEnd = cores.begin() + static_cast<long>(serverCores);
  const bool sendersApart = serverCores > 0 && cores.end() - serverEnd >= 2;
  const std::vector<int> clientCores(serverEnd, sendersApart ? cores.end() - 1 : cores.end());
  const std::vector<int> senderCores(sendersApart ? cores.end() - 1 : cores.end(), cores.end());
  // As many client loops as the clients have cores, up to 8: one loop takes one core's worth.
  const int clientLoops = static_cast<int>(std::clamp<std::size_t>(clientCores.size(), 1, 8));
  RaiseOwnFileLimit();

  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  const std::size_t size = packageMb * 1000 * 1000;
  WritePublishedPackage(root / "pub", "big.bin.Zzip", size);
  const fs::path db = root / "reports.db";
  const quint16 port = FreeLoopbackPort();
  const quint16 metricsPort = FreeLoopbackPort();
  TServerChild server(root / "server.log");
  if (serverCores > 0) RunOn({cores.begin(), serverEnd});
  const bool started = server.Start(root / "pub", port,
                                    {"--metrics", "127.0.0.1:" + QString::number(metricsPort),
                                     "--reports", QString::fromStdString(db.string())});
  if (serverCores > 0) RunOn(clientCores);
  if (!started) {
    std::fprintf(stderr, "pellucidsync-server did not start:\n%s", server.Log().c_str());
    return 1;
  }
  const auto pid = static_cast<pid_t>(server.Pid());

  std::printf(
      "%d clients x %zu MB each round, %d rounds alone and %d with reports at %.0f/s over %s, "
      "one server; %zu cores of %u, the server on %s, %d client loops\n\n",
      clients, packageMb, rounds, rounds, rate, transportName.c_str(), cores.size(),
      std::thread::hardware_concurrency(),
      serverCores > 0 ? (std::to_string(serverCores) + " of them, the clients on " +
                         std::to_string(clientCores.size()) + ", the senders on " +
                         (sendersApart ? "1" : "the clients'"))
                            .c_str()
                      : "all of them beside the clients",
      clientLoops);
  std::printf(
      "| round | # | MB/s | downloads/s | p50 s | p99 s | max s | failures | server CPU s | "
      "reports/s | ack p50 ms | ack p99 ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  const auto begun = Clock::now();
  constexpr std::chrono::seconds kRoundLimit{120};
  int net = 10;
  std::atomic<unsigned> nextDesk{0};
  const auto measure = [&](bool withReports) {
    TRound r;
    const double cpu = pellucid::bench::CpuSeconds(pid);
    if (withReports) {
      TReportStream stream(metricsPort, port, transports, rate, nextDesk, senderCores);
      // The stream at its pace before the clients come.
      std::this_thread::sleep_for(300ms);
      r.Load = pellucid::bench::MeasureLoad(port, TClientKind::TcpDownload, clients, size, net,
                                            kRoundLimit, clientLoops);
      r.Reports = stream.Stop();
    } else {
      r.Load = pellucid::bench::MeasureLoad(port, TClientKind::TcpDownload, clients, size, net,
                                            kRoundLimit, clientLoops);
    }
    net += clientLoops;
    r.ServerCpu = pellucid::bench::CpuSeconds(pid) - cpu;
    return r;
  };
  Print("warm-up", 0, measure(false));
  std::vector<TRound> alone;
  std::vector<TRound> with;
  for (int round = 1; round <= rounds; ++round) {
    for (const bool withReports : {round % 2 == 0, round % 2 == 1}) {
      TRound r = measure(withReports);
      Print(withReports ? "with reports" : "alone", round, r);
      (withReports ? with : alone).push_back(r);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  server.Stop();

  const auto mbps = [](const TRound& r) { return r.Load.MBps; };
  const auto downloads = [](const TRound& r) { return r.Load.Downloads; };
  const auto p50 = [](const TRound& r) { return r.Load.P50; };
  const auto p99 = [](const TRound& r) { return r.Load.P99; };
  int failuresAlone = 0;
  int failuresWith = 0;
  unsigned sent = 0;
  unsigned acked = 0;
  for (const TRound& r : alone) failuresAlone += r.Load.Failures;
  for (const TRound& r : with) {
    failuresWith += r.Load.Failures;
    sent += r.Reports.Sent;
    acked += r.Reports.Acked;
  }
  std::printf("\nmedians over %d rounds each (%.0f s in all):\n", rounds, seconds);
  std::printf("  alone:        %.0f MB/s, %.1f downloads/s, p50 %.3f s, p99 %.3f s\n",
              Median(alone, mbps), Median(alone, downloads), Median(alone, p50),
              Median(alone, p99));
  std::printf(
      "  with reports: %.0f MB/s, %.1f downloads/s, p50 %.3f s, p99 %.3f s; reports %.0f/s "
      "acknowledged, ack p50 %.1f ms, p99 %.1f ms\n",
      Median(with, mbps), Median(with, downloads), Median(with, p50), Median(with, p99),
      Median(with, [](const TRound& r) { return r.Reports.PerSecond; }),
      Median(with, [](const TRound& r) { return r.Reports.AckP50Ms; }),
      Median(with, [](const TRound& r) { return r.Reports.AckP99Ms; }));
  const auto cpu = [](const TRound& r) { return r.ServerCpu; };
  std::printf(
      "  with/alone:   throughput %.3f (goal >= 0.97), downloads/s %.3f, p50 %.3f, p99 %.3f "
      "(goal <= 1.05), server CPU per round %.3f (%.2f s against %.2f s)\n",
      Median(with, mbps) / Median(alone, mbps), Median(with, downloads) / Median(alone, downloads),
      Median(with, p50) / Median(alone, p50), Median(with, p99) / Median(alone, p99),
      Median(with, cpu) / Median(alone, cpu), Median(with, cpu), Median(alone, cpu));
  const long long stored = pellucid::bench::StoredReports(db);
  std::printf(
      "failures: %d alone, %d with reports (goal 0); reports sent %u, acknowledged %u, stored "
      "%lld (%s)\n",
      failuresAlone, failuresWith, sent, acked, stored,
      stored >= acked && stored <= sent ? "each once, none acknowledged lost" : "MISMATCH");
  return stored >= acked && stored <= sent ? 0 : 1;
}
