// Two pellucidsync-server instances behind HAProxy serving one published folder: one is killed
// during a release, and every client whose transfer it held completes on its next run through
// the other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "protocol/Packet.h"
#include "tests/support/LoadClients.h"
#include "tests/support/ServerProcess.h"
#include "toolkit/uSDK.h"

namespace pellucid::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kClients = 100;
// Twice what the kernel may buffer for one connection (4 MiB of send buffer): a killed
// instance cannot have pushed a transfer whole before its client has read half of it.
constexpr std::size_t kPackageSize = 8 << 20;

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += digits[static_cast<unsigned char>(c) >> 4];
    hex += digits[static_cast<unsigned char>(c) & 0xF];
  }
  return hex;
}

// The health check asks for the list, as a client would, and wants a packet back.
std::string HaproxyConfig(quint16 front, quint16 a, quint16 b) {
  const std::string request =
      Hex(EncodeRequest(CMD_GETFILELIST, TToolKit::EncodeStr("GetDownFileList")));
  const auto server = [](const char* name, quint16 port) {
    return std::string("  server ") + name + " 127.0.0.1:" + std::to_string(port) +
           " check inter 300ms fall 2 rise 1\n";
  };
  // Small socket buffers at the balancer (and the clients), so that the instances still hold
  // their transfers when one is killed instead of having pushed them whole into the kernel.
  return "global\n  maxconn 2000\n  tune.rcvbuf.server 65536\n  tune.sndbuf.client 65536\n"
         "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 1h\n"
         "  timeout server 1h\n  timeout check 2s\n  retries 3\n  option redispatch\n"
         "frontend updates\n  bind 127.0.0.1:" +
         std::to_string(front) +
         "\n  stick-table type ip size 100k expire 1h store conn_cur\n"
         "  tcp-request connection track-sc0 src\n"
         "  tcp-request connection reject if { sc0_conn_cur gt 128 }\n"
         "  default_backend servers\n"
         "backend servers\n  balance leastconn\n  option tcp-check\n  tcp-check connect\n"
         "  tcp-check send-binary " +
         request + "\n  tcp-check expect binary " + Hex(kPacketTag) + "\n" + server("a", a) +
         server("b", b);
}

TEST(Balancer, ClientsOfAKilledInstanceCompleteOnTheirNextRun) {
  RaiseOwnFileLimit();
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  const std::string package = WritePublishedPackage(root / "pub", "big.bin.Zzip", kPackageSize);
  // Behind the balancer every client comes from its address: it limits clients, not the server.
  const QStringList options{"--max-per-address", "0"};
  TServerChild a(root / "a.log");
  TServerChild b(root / "b.log");
  const quint16 portA = FreeLoopbackPort();
  const quint16 portB = FreeLoopbackPort();
  ASSERT_TRUE(a.Start(root / "pub", portA, options)) << a.Log();
  ASSERT_TRUE(b.Start(root / "pub", portB, options)) << b.Log();

  const quint16 front = FreeLoopbackPort();
  std::ofstream(root / "haproxy.cfg") << HaproxyConfig(front, portA, portB);
  QProcess haproxy;
  haproxy.setProcessChannelMode(QProcess::MergedChannels);
  haproxy.start("haproxy", {"-db", "-f", QString::fromStdString((root / "haproxy.cfg").string())});
  ASSERT_TRUE(haproxy.waitForStarted(5000));
  // Both instances answered a health check.
  for (int i = 0; i < 100 && (a.Count("list: ") == 0 || b.Count("list: ") == 0); ++i) {
    ::usleep(50000);
  }
  ASSERT_GT(a.Count("list: "), 0) << haproxy.readAll().toStdString();
  ASSERT_GT(b.Count("list: "), 0);

  TLoadClients clients({front, "big.bin.Zzip", kPackageSize, &package, 500ms, 64 * 1024});
  clients.Add(TClientKind::TcpDownload, kClients, 5, 100);
  const auto received = [](const TLoadClients& c) {
    return std::accumulate(
        c.Outcomes().begin(), c.Outcomes().end(), std::size_t{0},
        [](std::size_t sum, const TClientOutcome& o) { return sum + o.Received; });
  };
  // A quarter of the release is out when instance a dies.
  clients.Run(120s, [&](const TLoadClients& c) {
    return received(c) >= kClients * kPackageSize / 4 || c.Pending(TClientKind::TcpDownload) == 0;
  });
  std::printf("at the kill: a sent %d, b sent %d\n", a.Count("sent big"), b.Count("sent big"));
  a.Kill();
  clients.Run(120s, [](const TLoadClients& c) { return c.Pending(TClientKind::TcpDownload) == 0; });
  const int firstRun = clients.Count(TClientKind::TcpDownload, &TClientOutcome::Completed);
  const int lost = kClients - firstRun;
  std::printf("%d of %d transfers lost with instance a\n", lost, kClients);
  EXPECT_GT(lost, 0) << "the kill came after every transfer";
  EXPECT_EQ(clients.Count(TClientKind::TcpDownload, &TClientOutcome::Mismatch), 0);

  // Their next run.
  clients.Add(TClientKind::TcpDownload, lost, 6, 100);
  clients.Run(120s, [](const TLoadClients& c) { return c.Pending(TClientKind::TcpDownload) == 0; });
  EXPECT_EQ(clients.Count(TClientKind::TcpDownload, &TClientOutcome::Completed), kClients);
  EXPECT_EQ(clients.Count(TClientKind::TcpDownload, &TClientOutcome::Mismatch), 0);
  EXPECT_GT(b.Count("sent big.bin.Zzip"), 0);
  // The lost transfers were a's alone: b finished every transfer it began.
  EXPECT_EQ(b.Count("sent big.bin.Zzip"), b.Count("file: big.bin.Zzip"));
  EXPECT_EQ(b.Count("dropped: "), 0) << b.Log();
  EXPECT_EQ(b.Count("closed by the client"), 0) << b.Log();

  clients.CloseAll();
  haproxy.terminate();
  EXPECT_TRUE(haproxy.waitForFinished(5000));
  EXPECT_TRUE(b.Stop());
}

}  // namespace
}  // namespace pellucid::test
