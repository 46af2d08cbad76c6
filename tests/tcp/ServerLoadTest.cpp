// pellucidsync-server under load: 200 clients fetch the list and a 10 MB package at once
// while 50 others send garbage. A plain poll loop plays all clients in this process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "toolkit/Packet.h"
#include "toolkit/ZlibInflater.h"
#include "toolkit/uSDK.h"

namespace pellucid {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 200;
constexpr int kGarbageClients = 50;
constexpr std::size_t kPackageSize = 10 << 20;

std::string Noise(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = static_cast<char>(seed);
  }
  return bytes;
}

long VmHwmKiB(qint64 pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct TClient {
  int Fd = -1;
  bool Garbage = false;
  std::string Out;  // bytes still to send
  TPacketReassembler In;
  int Phase = 0;  // 0 list, 1 file, 2 done
  std::size_t Received = 0;
  bool Mismatch = false;
  bool Ended = false;  // the server closed
  Clock::duration Took{};
};

int ConnectTo(quint16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

TEST(ServerLoad, ManyClientsAndGarbageSenders) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const std::filesystem::path dir = std::filesystem::path(root.path().toStdString()) / "Download";
  std::filesystem::create_directories(dir);
  const std::string package = Noise(kPackageSize, 99);
  std::ofstream(dir / "big.bin.Zzip", std::ios::binary).write(package.data(), kPackageSize);
  std::ofstream(dir / "update.txt", std::ios::binary)
      << "[update]<FileCount>1</FileCount><FileName1>big.bin.Zzip</FileName1><Ver1>1</Ver1>"
         "<Size1>"
      << kPackageSize << "</Size1><Url1>x</Url1>[/update]";

  quint16 port = 0;
  {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    port = probe.serverPort();
  }
  // The log goes to a file: a pipe nobody reads would stall the server.
  const QString logPath = root.filePath("server.log");
  QProcess server;
  server.setStandardErrorFile(logPath);
  server.start(PELLUCIDSYNC_SERVER, {"--root", root.path(), "--listen",
                                     "127.0.0.1:" + QString::number(port), "--idle-timeout", "30"});
  const auto ReadLog = [&] {
    std::ifstream in(logPath.toStdString());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (int i = 0; i < 200 && ReadLog().find("listening on") == std::string::npos; ++i) {
    ::usleep(50000);
  }
  ASSERT_NE(ReadLog().find("listening on"), std::string::npos) << ReadLog();

  const std::string listRequest =
      EncodeRequest(CMD_GETFILELIST, TToolKit::EncodeStr("GetDownFileList"));
  const std::string fileRequest = EncodeRequest(CMD_GETFILE, TToolKit::EncodeStr("big.bin.Zzip"));
  std::vector<TClient> clients(kClients + kGarbageClients);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    TClient& c = clients[i];
    c.Garbage = i >= kClients;
    c.Fd = ConnectTo(port);
    ASSERT_GE(c.Fd, 0);
    c.Out = c.Garbage ? Noise(4096, static_cast<std::uint32_t>(i + 1)) : listRequest;
  }

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(120);
  std::vector<char> buffer(256 * 1024);
  std::size_t open = clients.size();
  while (open > 0 && Clock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<TClient*> owners;
    for (TClient& c : clients) {
      if (c.Fd < 0) continue;
      fds.push_back({c.Fd, static_cast<short>(POLLIN | (c.Out.empty() ? 0 : POLLOUT)), 0});
      owners.push_back(&c);
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0) break;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      TClient& c = *owners[k];
      const auto finish = [&] {
        ::close(c.Fd);
        c.Fd = -1;
        --open;
      };
      if ((fds[k].revents & POLLOUT) && !c.Out.empty()) {
        const ssize_t n = ::send(c.Fd, c.Out.data(), c.Out.size(), MSG_NOSIGNAL);
        if (n > 0) c.Out.erase(0, static_cast<std::size_t>(n));
      }
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(c.Fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        c.Ended = true;
        finish();
        continue;
      }
      c.In.Append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      TPacketHeader h;
      std::string_view payload;
      while (c.Fd >= 0 && c.In.Next(h, payload) == TPacketReassembler::Status::Done) {
        if (c.Phase == 0) {
          std::string area = InflateBounded(payload, 8192);
          area.resize(std::min(area.size(), area.find('\0')));
          c.Mismatch = TToolKit::DecodeStr(area) != "big.bin.Zzip&1&10485760#";
          c.Out = fileRequest;
          c.Phase = 1;
        } else {
          c.Mismatch =
              c.Mismatch || c.Received + payload.size() > kPackageSize ||
              std::memcmp(payload.data(), package.data() + c.Received, payload.size()) != 0;
          c.Received += payload.size();
          if (h.IsLast()) {
            c.Phase = 2;
            c.Took = Clock::now() - start;
            finish();
          }
        }
      }
    }
  }
  for (TClient& c : clients) {
    if (c.Fd >= 0) ::close(c.Fd);
  }
  const long hwm = VmHwmKiB(server.processId());
  server.terminate();
  ASSERT_TRUE(server.waitForFinished(10000));
  EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(server.exitCode(), 0);

  Clock::duration slowest{}, fastest = Clock::duration::max();
  int served = 0, dropped = 0;
  for (const TClient& c : clients) {
    if (c.Garbage) {
      dropped += c.Ended;
      continue;
    }
    served += c.Phase == 2 && !c.Mismatch && c.Received == kPackageSize;
    slowest = std::max(slowest, c.Took);
    fastest = std::min(fastest, c.Took);
  }
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::printf(
      "server VmHWM %ld KiB; %d/%d clients served in %lld..%lld ms; %d/%d garbage "
      "senders dropped\n",
      hwm, served, kClients, static_cast<long long>(duration_cast<milliseconds>(fastest).count()),
      static_cast<long long>(duration_cast<milliseconds>(slowest).count()), dropped,
      kGarbageClients);
  EXPECT_EQ(served, kClients);
  EXPECT_EQ(dropped, kGarbageClients);
  EXPECT_GT(hwm, 0);
  EXPECT_LT(hwm, 256 * 1024) << "server memory grows with the clients' transfers";
}

}  // namespace
}  // namespace pellucid
