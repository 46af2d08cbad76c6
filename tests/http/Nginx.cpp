#include "tests/http/Nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace pellucid::test {

bool AcceptsOnLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one. The
// socket is closed again so that nginx can bind the port.
std::uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TNginx::TNginx(const fs::path& root, const fs::path& prefix, const std::string& limitRate,
               std::optional<TNginxTls> tls)
    : root_(fs::absolute(root)), prefix_(fs::absolute(prefix)), tls_(std::move(tls)) {
  // The port is free when chosen but may be taken before nginx binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Start(limitRate)) return;
  }
  throw std::runtime_error("nginx did not start; see " + (prefix_ / "error.log").string());
}

TNginx::~TNginx() { Stop(); }

bool TNginx::Start(const std::string& limitRate) {
  port_ = FreeLoopbackPort();
  fs::create_directories(prefix_ / "tmp");
  const std::string p = prefix_.string();
  {
    std::ofstream conf(prefix_ / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << p << "/nginx.pid;\nerror_log " << p << "/error.log;\n"
         << (::geteuid() == 0 ? "user root;\n" : "") << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format ranges '$request $status $http_range $body_bytes_sent $connection';\n"
         << "  access_log " << p << "/access.log ranges;\n"
         << "  client_body_temp_path " << p << "/tmp/body;\n"
         << "  proxy_temp_path " << p << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << p << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << p << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << p << "/tmp/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << (tls_ ? " ssl" : "") << ";\n"
         << "    root " << root_.string() << ";\n"
         << "    limit_rate " << limitRate << ";\n";
    if (tls_) {
      conf << "    ssl_certificate " << tls_->Certificate.string() << ";\n"
           << "    ssl_certificate_key " << tls_->Key.string() << ";\n";
    }
    conf << "  }\n}\n";
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execlp("nginx", "nginx", "-q", "-c", (p + "/nginx.conf").c_str(), "-p", p.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (AcceptsOnLoopback(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return false;
}

void StopServer(pid_t pid) {
  // To kill, -1 and 0 mean whole groups of processes, so they must not get through.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Zero means still running; the call that returns the pid also reaps the child.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TNginx::Stop() {
  StopServer(pid_);
  pid_ = -1;
}

// A stopped process acts on SIGTERM only once continued, so ending a paused server takes the full
// five seconds and then SIGKILL.
void TNginx::Pause() const { ::kill(pid_, SIGSTOP); }

void TNginx::Continue() const { ::kill(pid_, SIGCONT); }

std::string TNginx::AccessLog() const {
  std::ifstream in(prefix_ / "access.log", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace pellucid::test
