#pragma once
// pellucidsync-server as a child process for the load and balancer tests: its log goes to a
// file (a pipe nobody reads would stall it), and it is stopped by its pid.
#include <QProcess>
#include <QStringList>
#include <filesystem>
#include <string>
#include <utility>

namespace pellucid::test {

class TServerChild {
 public:
  explicit TServerChild(std::filesystem::path logPath) : logPath_(std::move(logPath)) {}
  ~TServerChild();
  // Starts the server with root, 127.0.0.1:port and the extra arguments; true once it listens.
  bool Start(const std::filesystem::path& root, quint16 port, const QStringList& extra = {});
  std::string Log() const;
  // Occurrences of piece in the log.
  int Count(const std::string& piece) const;
  qint64 Pid() const { return process_.processId(); }
  // Peak resident memory in KiB, -1 when unknown.
  long PeakKiB() const;
  // SIGTERM; true when it exited with status 0.
  bool Stop();
  void Kill();

 private:
  std::filesystem::path logPath_;
  QProcess process_;
};

// A loopback port that was free a moment ago.
quint16 FreeLoopbackPort();

// A published folder offering one package of size noise bytes; returns the bytes.
std::string WritePublishedPackage(const std::filesystem::path& root, const std::string& name,
                                  std::size_t size);

}  // namespace pellucid::test
