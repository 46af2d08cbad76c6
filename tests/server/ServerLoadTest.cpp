// pellucidsync-server under attack at market open: 1,000 clients hold their connection after
// one list, then the crowd grows in waves to 2,000 clients fetching the list and a package,
// each wave joined by garbage senders and clients dripping their request (slowloris), 100 and
// 200 in all. All clients live in this process on one epoll loop.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>

#include "tests/support/LoadClients.h"
#include "tests/support/ServerProcess.h"

namespace pellucid::test {
namespace {

using namespace std::chrono_literals;

constexpr int kDownloaders = 2000;
constexpr int kGarbage = 100;
constexpr int kSlowloris = 200;
constexpr int kQuiet = 1000;
constexpr int kWaves = 4;
constexpr std::size_t kPackageSize = 1 << 20;

TEST(ServerLoad, EveryClientServedWhileAttackersAreDropped) {
  ASSERT_GE(RaiseOwnFileLimit(),
            static_cast<std::size_t>(kDownloaders + kGarbage + kSlowloris + kQuiet + 100));
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const std::filesystem::path dir = root.path().toStdString();
  const std::string package = WritePublishedPackage(dir / "pub", "big.bin.Zzip", kPackageSize);
  const quint16 port = FreeLoopbackPort();
  TServerChild server(dir / "server.log");
  ASSERT_TRUE(server.Start(dir / "pub", port, {"--request-timeout", "2", "--idle-timeout", "30"}))
      << server.Log();

  TLoadClients clients({port, "big.bin.Zzip", kPackageSize, &package, 250ms});
  clients.Add(TClientKind::Quiet, kQuiet, 2, 100);
  clients.Run(60s, [](const TLoadClients& c) {
    return c.Count(TClientKind::Quiet, &TClientOutcome::Completed) == kQuiet;
  });
  EXPECT_EQ(clients.Count(TClientKind::Quiet, &TClientOutcome::Completed), kQuiet);

  const auto start = std::chrono::steady_clock::now();
  // Every group comes from hosts of its own, each within the per-address limit.
  int downloadersInFlight = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    clients.Add(TClientKind::TcpDownload, kDownloaders / kWaves, 10 + wave, 100);
    clients.Add(TClientKind::Garbage, kGarbage / kWaves, 20 + wave, 50);
    clients.Add(TClientKind::Slowloris, kSlowloris / kWaves, 30 + wave, 100);
    clients.Run(50ms, [](const TLoadClients&) { return false; });
    downloadersInFlight = std::max(downloadersInFlight, clients.Pending(TClientKind::TcpDownload));
  }
  clients.Run(240s, [](const TLoadClients& c) {
    return c.Pending(TClientKind::TcpDownload) == 0 && c.Pending(TClientKind::Slowloris) == 0 &&
           c.Pending(TClientKind::Garbage) == 0;
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = server.PeakKiB();

  const int served = clients.Count(TClientKind::TcpDownload, &TClientOutcome::Completed);
  std::printf("%d/%d clients served in %.1f s, up to %d at once; server VmHWM %ld KiB\n", served,
              kDownloaders, seconds, downloadersInFlight, peak);
  EXPECT_EQ(served, kDownloaders);
  EXPECT_EQ(clients.Count(TClientKind::TcpDownload, &TClientOutcome::Mismatch), 0);
  EXPECT_EQ(clients.Count(TClientKind::TcpDownload, &TClientOutcome::ConnectFailed), 0);
  EXPECT_EQ(clients.Count(TClientKind::Garbage, &TClientOutcome::ServerClosed), kGarbage);
  EXPECT_EQ(clients.Count(TClientKind::Slowloris, &TClientOutcome::ServerClosed), kSlowloris);
  // Room was never short: the quiet ones are still held.
  EXPECT_EQ(clients.Count(TClientKind::Quiet, &TClientOutcome::ServerClosed), 0);
  clients.CloseAll();
  EXPECT_TRUE(server.Stop());

  EXPECT_EQ(server.Count("dropped: bad packet tag"), kGarbage);
  EXPECT_EQ(server.Count("dropped: request not whole in time"), kSlowloris);
  EXPECT_EQ(server.Count("sent big.bin.Zzip (1048576 bytes) in "), kDownloaders);
  EXPECT_EQ(server.Count("refused"), 0);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 96 * 1024) << "server memory grows with the clients' transfers";
}

}  // namespace
}  // namespace pellucid::test
