#pragma once
// A private nginx on 127.0.0.1 and an ephemeral port, serving one folder, with its
// configuration, logs and temporary files in a folder of its own. Stopped by its pid.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace pellucid::test {

class TNginx {
 public:
  // limitRate is nginx's per-connection limit_rate ("0" for none, "20m", ...).
  TNginx(const std::filesystem::path& root, const std::filesystem::path& prefix,
         const std::string& limitRate = "0");
  ~TNginx();
  TNginx(const TNginx&) = delete;
  TNginx& operator=(const TNginx&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // One line per request: "<request line> <status> <Range header or -> <body bytes>".
  std::string AccessLog() const;

 private:
  bool Start(const std::string& limitRate);
  void Stop();

  std::filesystem::path root_;
  std::filesystem::path prefix_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A port no one listens on at the moment.
std::uint16_t FreeLoopbackPort();

}  // namespace pellucid::test
