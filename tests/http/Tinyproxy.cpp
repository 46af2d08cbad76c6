/*
 * Starts tinyproxy as a child process, waits until it takes connections, and reads back from its
 * log what it was asked for. The constructor returns only with a running proxy or throws, and the
 * destructor stops the child through pid_. Start writes a fresh configuration for each port it
 * tries, and leaves pid_ at -1 when it fails.
 */
#include "tests/http/Tinyproxy.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/http/Nginx.h"

namespace fs = std::filesystem;

namespace pellucid::test {

TTinyproxy::TTinyproxy(const fs::path& dir, const std::string& credentials)
    : dir_(fs::absolute(dir)) {
  fs::create_directories(dir_);
  // The port is free when chosen but may be taken before tinyproxy binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Start(credentials)) return;
  }
  throw std::runtime_error("tinyproxy did not start; see " + (dir_ / "tinyproxy.log").string());
}

TTinyproxy::~TTinyproxy() { StopServer(pid_); }

bool TTinyproxy::Start(const std::string& credentials) {
  port_ = FreeLoopbackPort();
  {
    // The inner block closes the file, so the configuration is on disk before the child reads it.
    std::ofstream conf(dir_ / "tinyproxy.conf");
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
         << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\nLogLevel Connect\n";
    if (!credentials.empty()) conf << "BasicAuth " << credentials << "\n";
  }
  pid_ = ::fork();
  // The child must leave by _exit if exec fails, or it would go on running a second copy of the
  // tests.
  if (pid_ == 0) {
    ::execlp("tinyproxy", "tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Looking for an exit comes before the connection attempt, so a proxy that has already died is
    // not mistaken for a running one. Once waitpid has collected the child its pid may be reused,
    // so it is forgotten at once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (AcceptsOnLoopback(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  StopServer(pid_);
  pid_ = -1;
  return false;
}

std::string TTinyproxy::Requests() const {
  std::ifstream in(dir_ / "tinyproxy.log");
  std::string requests;
  constexpr std::string_view kMark = "): ";
  for (std::string line; std::getline(in, line);) {
    if (line.find("Request (file descriptor") == std::string::npos) continue;
    requests += line.substr(line.find(kMark) + kMark.size()) + "\n";
  }
  return requests;
}

}  // namespace pellucid::test
