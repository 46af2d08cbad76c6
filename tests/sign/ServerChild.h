#pragma once
// pellucidsync-server on a free loopback port as a child of the test, stopped by its pid.
#include <QByteArray>
#include <QProcess>
#include <cstdint>
#include <filesystem>

#include "tests/http/Nginx.h"
#include "tests/support/RecordingView.h"

namespace pellucid::test {

class TServer {
 public:
  explicit TServer(const std::filesystem::path& root) {
    port_ = FreeLoopbackPort();
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(PELLUCIDSYNC_SERVER, {"--root", QString::fromStdString(root.string()),
                                         "--listen", "127.0.0.1:" + QString::number(port_)});
    RunEventsUntil([&] { return log_.append(process_.readAll()).contains("listening on"); });
  }
  ~TServer() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  std::uint16_t Port() const { return port_; }

 private:
  QProcess process_;
  QByteArray log_;
  std::uint16_t port_ = 0;
};

}  // namespace pellucid::test
