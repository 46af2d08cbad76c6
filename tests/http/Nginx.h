#pragma once
// A private nginx on 127.0.0.1 and an ephemeral port, serving one folder, with its
// configuration, logs and temporary files in a folder of its own. Stopped by its pid.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pellucid::test {

// A server certificate chain and its key, for serving over TLS.
struct TNginxTls {
  std::filesystem::path Certificate;
  std::filesystem::path Key;
};

class TNginx {
 public:
  // limitRate is nginx's per-connection limit_rate ("0" for none, "20m", ...). With tls the
  // server speaks HTTPS and is named localhost in its URL, as its certificate names it.
  TNginx(const std::filesystem::path& root, const std::filesystem::path& prefix,
         const std::string& limitRate = "0", std::optional<TNginxTls> tls = std::nullopt);
  ~TNginx();
  TNginx(const TNginx&) = delete;
  TNginx& operator=(const TNginx&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string BaseUrl() const {
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
  }
  // One line per request: "<request line> <status> <Range header or -> <body bytes>".
  std::string AccessLog() const;
  // Stops the server process where it stands, as a server that falls silent, and lets it go on.
  void Pause() const;
  void Continue() const;

 private:
  bool Start(const std::string& limitRate);
  void Stop();

  std::filesystem::path root_;
  std::filesystem::path prefix_;
  std::optional<TNginxTls> tls_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A port no one listens on at the moment.
std::uint16_t FreeLoopbackPort();
// True when something accepts connections on the loopback port.
bool AcceptsOnLoopback(std::uint16_t port);
// Ends a server the test started: SIGTERM, then SIGKILL after five seconds.
void StopServer(pid_t pid);

}  // namespace pellucid::test
