// The metrics endpoint under two floods. One client reconnects to it as soon as it is let go
// and holds every connection it is given: how many scrapes from six other addresses, one a
// second, are answered, and the list reply's median beside it. Scrapers ask for the metrics as fast
// as they can: the median time of a list reply (connect, request, whole reply) with and without
// them.
//   pellucidsync_bench_metrics_flood [SECONDS [LIST_REQUESTS]]
// Goals: every scrape answered under the reconnect flood; the list reply's median under the
// scrape flood within a few tenths of a millisecond of its median without it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Packet.h"
#include "tests/support/LoadClients.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ServerProcess.h"
#include "toolkit/uSDK.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pellucid::test::ConnectFrom;
using pellucid::test::ReadReply;
using pellucid::test::SendAll;

// Reads one HTTP reply with its Content-Length body from pending and the socket; false when
// the connection ends first or the reply is no 200.
bool ReadMetricsReply(int fd, std::string& pending) {
  char chunk[16384];
  for (;;) {
    const std::size_t headEnd = pending.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const std::size_t at = pending.find("Content-Length: ");
      if (at == std::string::npos || at > headEnd) return false;
      const std::size_t length = std::stoul(pending.substr(at + 16));
      if (pending.size() >= headEnd + 4 + length) {
        const bool ok = pending.starts_with("HTTP/1.1 200 ");
        pending.erase(0, headEnd + 4 + length);
        return ok;
      }
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

bool ScrapeOnce(quint16 port, const char* source) {
  const int fd = ConnectFrom(port, source, 5);
  if (fd < 0) return false;
  std::string pending;
  const bool ok = SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n") &&
                  ReadMetricsReply(fd, pending);
  ::close(fd);
  return ok;
}

// One list request on a connection of its own, up to the reply's last packet; its time in ms,
// negative when it failed.
double ListReplyMs(quint16 port) {
  static const std::string request = pellucid::EncodeRequest(
      pellucid::CMD_GETFILELIST, pellucid::TToolKit::EncodeStr("GetDownFileList"));
  const Clock::time_point start = Clock::now();
  const int fd = ConnectFrom(port, "127.0.0.1", 5);
  if (fd < 0) return -1;
  const bool whole = SendAll(fd, request) && ReadReply(fd).has_value();
  ::close(fd);
  return whole ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
}

// Connects again as soon as the server lets a connection go, up to 64 at a time, and holds
// every one it keeps.
void ReconnectFlood(quint16 port, const std::atomic<bool>& stop, std::atomic<long>& connects) {
  std::vector<pollfd> open;
  while (!stop) {
    while (open.size() < 64) {
      const int fd = ConnectFrom(port, "127.0.0.1", 5);
      if (fd < 0) break;
      ++connects;
      open.push_back({fd, POLLIN, 0});
    }
    if (::poll(open.data(), open.size(), 1) <= 0) continue;
    std::erase_if(open, [](const pollfd& p) {
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
      ::close(p.fd);
      return true;
    });
  }
  for (const pollfd& p : open) ::close(p.fd);
}

// Keep-alive scrapes, one after another, as fast as the endpoint answers them.
void ScrapeFlood(quint16 port, const char* source, const std::atomic<bool>& stop,
                 std::atomic<long>& scrapes) {
  while (!stop) {
    const int fd = ConnectFrom(port, source, 5);
    if (fd < 0) continue;
    std::string pending;
    while (!stop && SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: b\r\n\r\n") &&
           ReadMetricsReply(fd, pending)) {
      ++scrapes;
    }
    ::close(fd);
  }
}

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<double> ListReplies(quint16 port, int count, int& failures) {
  std::vector<double> took;
  for (int i = 0; i < count; ++i) {
    const double ms = ListReplyMs(port);
    if (ms < 0) {
      ++failures;
    } else {
      took.push_back(ms);
    }
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int listRequests = argc > 2 ? std::atoi(argv[2]) : 2000;
  pellucid::test::RaiseOwnFileLimit();
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  pellucid::test::WritePublishedPackage(root / "pub", "a.bin.Zzip", 1000);
  const quint16 port = pellucid::test::FreeLoopbackPort();
  const quint16 metricsPort = pellucid::test::FreeLoopbackPort();
  pellucid::test::TServerChild server(root / "server.log");
  if (!server.Start(root / "pub", port,
                    {"--metrics", "127.0.0.1:" + QString::number(metricsPort)})) {
    std::fprintf(stderr, "pellucidsync-server did not start:\n%s", server.Log().c_str());
    return 1;
  }

  {
    std::atomic<bool> stop{false};
    std::atomic<long> connects{0};
    std::thread flood(ReconnectFlood, metricsPort, std::cref(stop), std::ref(connects));
    const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4",
                             "127.0.0.5", "127.0.0.6", "127.0.0.7"};
    int answered = 0;
    for (int i = 0; i < seconds; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      answered += ScrapeOnce(metricsPort, sources[i % 6]) ? 1 : 0;
    }
    int failed = 0;
    const double beside = Median(ListReplies(port, listRequests, failed));
    stop = true;
    flood.join();
    std::printf(
        "reconnect flood from 127.0.0.1 (%ld connections in %d s): %d of %d scrapes from six "
        "other addresses answered (goal: all); list reply median beside it %.3f ms, %d failed\n",
        connects.load(), seconds, answered, seconds, beside, failed);
  }

  int failures = 0;
  ListReplies(port, listRequests / 10, failures);  // warm-up
  const double quiet = Median(ListReplies(port, listRequests, failures));
  double flooded = 0;
  long scraped = 0;
  {
    std::atomic<bool> stop{false};
    std::atomic<long> scrapes{0};
    std::vector<std::thread> scrapers;
    const char* sources[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"};
    for (int i = 0; i < 8; ++i) {
      scrapers.emplace_back(ScrapeFlood, metricsPort, sources[i % 4], std::cref(stop),
                            std::ref(scrapes));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Clock::time_point start = Clock::now();
    flooded = Median(ListReplies(port, listRequests, failures));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    scraped = static_cast<long>(static_cast<double>(scrapes.load()) / took);
    stop = true;
    for (std::thread& t : scrapers) t.join();
  }
  std::printf(
      "list reply median over %d requests: %.3f ms alone, %.3f ms beside 8 scrapers "
      "(%ld scrapes/s); %d failed\n",
      listRequests, quiet, flooded, scraped, failures);
  server.Stop();
  return 0;
}
