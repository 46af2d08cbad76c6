#pragma once
// A private tinyproxy on 127.0.0.1 and an ephemeral port, with its configuration and log in a
// folder of its own, optionally asking for Basic credentials. Stopped by its pid.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace pellucid::test {

class TTinyproxy {
 public:
  // credentials is "user password" for tinyproxy's BasicAuth, or empty for none.
  TTinyproxy(const std::filesystem::path& dir, const std::string& credentials = "");
  ~TTinyproxy();
  TTinyproxy(const TTinyproxy&) = delete;
  TTinyproxy& operator=(const TTinyproxy&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines it carried, one a line: "GET http://... HTTP/1.1", "CONNECT host:port ...".
  std::string Requests() const;

 private:
  bool Start(const std::string& credentials);

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace pellucid::test
