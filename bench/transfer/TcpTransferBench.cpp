// One 512 MiB package over the TCP transport (pellucidsync-server to the channel, in this
// process) and over HTTP (nginx to curl), on loopback in the same run. Prints throughput and
// this process's peak memory, which holds only the TCP client.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "tcp/uMyTcpComm.h"
#include "toolkit/Packet.h"
#include "toolkit/uSDK.h"

namespace {

// Times the same 512 MiB package over two transports, one after the other, from one temporary root
// directory. The TCP client runs inside this process and is driven by its event loop, while the
// HTTP side is nginx and curl as separate processes. Each timing function starts its own server,
// stops it again and returns seconds, or -1 when the whole package did not arrive. Peak memory is
// read between the two runs, so that nothing from the HTTP run is in it.
constexpr std::int64_t kPackageSize = std::int64_t{512} << 20;

// Listening on port 0 lets the system pick an unused port. The probe closes on return, which
// leaves the number for the server started next to bind.
quint16 FreePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

long VmHwmKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; stol then passes over the blanks and stops at the
    // unit, so "VmHWM:   20480 kB" gives 20480.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void WritePackage(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  // One 1 MiB block is refilled 512 times. Building the whole package in memory would raise the
  // peak that main reports for the client.
  std::string block(1 << 20, '\0');
  std::uint32_t x = 12345;
  for (std::int64_t done = 0; done < kPackageSize;
       done += static_cast<std::int64_t>(block.size())) {
    for (char& c : block) {
      // Unsigned arithmetic wraps modulo 2^32 by definition, and the fixed seed gives the same
      // bytes on every run. The top byte is used because the low bits of such a generator repeat
      // after short cycles.
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// Pumps this thread's event loop instead of blocking, so that callbacks delivered through it can
// run and change what done reads. The last call to done counts a condition met during the final
// pass even if the time has run out.
bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < timeoutMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return done();
}

double TcpSeconds(const QTemporaryDir& root, const QTemporaryDir& downloads) {
  const quint16 port = FreePort();
  QProcess server;
  server.setStandardErrorFile(root.filePath("server.log"));
  server.start(PELLUCIDSYNC_SERVER,
               {"--root", root.path(), "--listen", "127.0.0.1:" + QString::number(port)});
  if (!server.waitForStarted()) return -1;
  // waitForStarted only tells that the process was launched, so this pause gives it time to open
  // its port.
  QThread::msleep(300);

  QObject context;
  pellucid::TMyTcpComm channel;
  bool listed = false;
  std::int64_t received = -1;
  QElapsedTimer timer;
  channel.Addr = "127.0.0.1";
  channel.Port = std::to_string(port);
  channel.DownloadDir = downloads.path().toStdString();
  channel.SetTarget({&context,
                     [&](std::int32_t lParam) {
                       // A result of 0 leads to the package request; others are ignored. The timer
                       // starts just before that request, which keeps connecting and listing out
                       // of the measured time.
                       if (lParam != 0) return;
                       listed = true;
                       // 512 MiB is 536,870,912 bytes, which fits in 32 signed bits; a package of
                       // 2 GiB or more would not.
                       channel.TotalSize = static_cast<std::int32_t>(kPackageSize);
                       timer.start();
                       channel.SendPacket(pellucid::CMD_GETFILE,
                                          pellucid::TToolKit::EncodeStr("big.bin.Zzip"));
                     },
                     [&](std::int32_t) { received = channel.TakeReceivedFile().Size; },
                     {}});
  channel.Connect();
  // A closed connection also ends the wait, so a failed transfer does not use up the full ten
  // minutes.
  WaitFor([&] { return received >= 0 || !channel.IsOpen(); }, 600000);
  const double seconds = static_cast<double>(timer.elapsed()) / 1000.0;
  channel.Disconnect();
  server.terminate();
  server.waitForFinished();
  // Without a listing the timer never started, so the seconds count only when listed is set and
  // the size matches.
  return listed && received == kPackageSize ? seconds : -1;
}

double HttpSeconds(const QTemporaryDir& root) {
  const quint16 port = FreePort();
  QTemporaryDir prefix;
  // All paths nginx writes to lie under the temporary prefix, so it needs no system directories.
  // With "daemon off" it stays the child that terminate reaches.
  const std::string conf =
      "daemon off;\nworker_processes 1;\npid " + prefix.filePath("nginx.pid").toStdString() +
      ";\nerror_log " + prefix.filePath("error.log").toStdString() +
      ";\nevents { worker_connections 64; }\nhttp {\n access_log off;\n client_body_temp_path " +
      prefix.path().toStdString() + ";\n proxy_temp_path " + prefix.path().toStdString() +
      ";\n fastcgi_temp_path " + prefix.path().toStdString() + ";\n uwsgi_temp_path " +
      prefix.path().toStdString() + ";\n scgi_temp_path " + prefix.path().toStdString() +
      ";\n sendfile on;\n server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  root " +
      root.path().toStdString() + ";\n }\n}\n";
  std::ofstream(prefix.filePath("nginx.conf").toStdString()) << conf;
  QProcess nginx;
  nginx.start("nginx", {"-p", prefix.path(), "-c", prefix.filePath("nginx.conf")});
  if (!nginx.waitForStarted()) return -1;
  QThread::msleep(300);
  QProcess curl;
  QElapsedTimer timer;
  // Unlike the TCP timer, this one includes the client's process start and connection.
  timer.start();
  curl.start("curl", {"-sS", "-o", "/dev/null", "-w", "%{size_download}",
                      "http://127.0.0.1:" + QString::number(port) + "/Download/big.bin.Zzip"});
  curl.waitForFinished(600000);
  const double seconds = static_cast<double>(timer.elapsed()) / 1000.0;
  // curl discards the body and prints the byte count, so an error page or a cut transfer fails
  // this comparison.
  const bool complete = curl.readAllStandardOutput().toLongLong() == kPackageSize;
  nginx.terminate();
  nginx.waitForFinished();
  return complete ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir root;
  QTemporaryDir downloads;
  const std::filesystem::path dir = std::filesystem::path(root.path().toStdString()) / "Download";
  std::filesystem::create_directories(dir);
  // nginx's workers read as an unprivileged user.
  std::filesystem::permissions(
      root.path().toStdString(),
      std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
      std::filesystem::perm_options::add);
  WritePackage(dir / "big.bin.Zzip");
  std::ofstream(dir / "update.txt")
      << "[update]<FileCount>1</FileCount><FileName1>big.bin.Zzip</FileName1><Ver1>1</Ver1>"
         "<Size1>"
      << kPackageSize << "</Size1><Url1>x</Url1>[/update]";

  const double tcp = TcpSeconds(root, downloads);
  const long hwm = VmHwmKiB();
  const double http = HttpSeconds(root);
  const double mib = static_cast<double>(kPackageSize) / (1 << 20);
  std::printf("package %.0f MiB\n", mib);
  std::printf("tcp  (pellucidsync-server -> channel): %.2f s, %.0f MiB/s\n", tcp, mib / tcp);
  std::printf("http (nginx -> curl):                  %.2f s, %.0f MiB/s\n", http, mib / http);
  std::printf("tcp / http time ratio: %.2f\n", tcp / http);
  std::printf("client peak memory (VmHWM): %.1f MiB (goal < 64 MiB)\n",
              static_cast<double>(hwm) / 1024.0);
  // Only a failed transfer gives exit code 1; the memory goal is printed but not enforced.
  return tcp > 0 && http > 0 ? 0 : 1;
}
