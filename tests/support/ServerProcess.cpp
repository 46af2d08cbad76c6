#include "tests/support/ServerProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace pellucid::test {

TServerChild::~TServerChild() { Kill(); }

bool TServerChild::Start(const std::filesystem::path& root, quint16 port,
                         const QStringList& extra) {
  process_.setStandardErrorFile(QString::fromStdString(logPath_.string()));
  process_.start(PELLUCIDSYNC_SERVER, QStringList{"--root", QString::fromStdString(root.string()),
                                                  "--listen", "127.0.0.1:" + QString::number(port)}
                                          << extra);
  for (int i = 0; i < 200 && process_.state() != QProcess::NotRunning; ++i) {
    if (Log().find("listening on") != std::string::npos) return true;
    ::usleep(50000);
  }
  return false;
}

std::string TServerChild::Log() const {
  std::ifstream in(logPath_);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int TServerChild::Count(const std::string& piece) const {
  const std::string log = Log();
  int count = 0;
  for (std::size_t at = log.find(piece); at != std::string::npos; at = log.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

long TServerChild::PeakKiB() const {
  std::ifstream status("/proc/" + std::to_string(process_.processId()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool TServerChild::Stop() {
  process_.terminate();
  return process_.waitForFinished(10000) && process_.exitStatus() == QProcess::NormalExit &&
         process_.exitCode() == 0;
}

void TServerChild::Kill() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.kill();
  process_.waitForFinished(5000);
}

quint16 FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string WritePublishedPackage(const std::filesystem::path& root, const std::string& name,
                                  std::size_t size) {
  const std::filesystem::path dir = root / "Download";
  std::filesystem::create_directories(dir);
  std::string content(size, '\0');
  std::uint32_t seed = 99;
  for (char& c : content) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = static_cast<char>(seed);
  }
  std::ofstream(dir / name, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(size));
  std::ofstream(dir / "update.txt", std::ios::binary)
      << "[update]<FileCount>1</FileCount><FileName1>" << name << "</FileName1><Ver1>1</Ver1>"
      << "<Size1>" << size << "</Size1><Url1>x</Url1>[/update]";
  return content;
}

}  // namespace pellucid::test
