#pragma once
// pellucidsync-cli against curl, each fetching one package from a server on loopback into its
// own directory on the same disk. Both are timed by the same watcher and the same event: from
// the moment the first byte of output appears in the directory to the moment it holds the
// whole package. The CLI's one-second stage ticks before and after its transfer are thereby
// left out, as is curl's start-up.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pellucid::bench {

struct TContender {
  std::string Name;
  std::vector<std::string> Argv;
  std::filesystem::path OutputDir;  // emptied before each run
};

// A directory for the whole benchmark on the disk that /var/tmp lives on (not a tmpfs).
std::filesystem::path MakeWorkDir();
std::uint16_t FreePort();
// size bytes of random data: nothing compresses, and nothing inflates from it.
void WriteRandomFile(const std::filesystem::path& path, std::int64_t size);
// The GBK Client.ini of a program directory for transport mode type and its URL.
void WriteClientIni(const std::filesystem::path& appDir, int type, const std::string& url);
// [update] text listing the one package name of size bytes at url.
std::string ListText(const std::string& name, std::int64_t size, const std::string& url);

// A child process started with its output in logPath; stopped with SIGTERM when destroyed.
class TChild {
 public:
  TChild(const std::vector<std::string>& argv, const std::filesystem::path& logPath);
  ~TChild();
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// nginx serving root on 127.0.0.1:port from its own prefix under work. With accessLog, each
// request is logged as: end time (s), duration (s), method, URI, status, bytes, user agent.
std::vector<std::string> NginxCommand(const std::filesystem::path& work,
                                      const std::filesystem::path& root, std::uint16_t port,
                                      const std::filesystem::path& accessLog = {});
// Runs a program to its end (killed after timeout), its output in logPath.
void RunToEnd(const std::vector<std::string>& argv, const std::filesystem::path& logPath,
              std::chrono::seconds timeout);
// True once something accepts connections on 127.0.0.1:port (within 10 s).
bool WaitForPort(std::uint16_t port);

// Runs ours and curl rounds times each, alternating which goes first, and prints each run, the
// time of each side and the ratio ours / curl as min, median and max. False when a run did
// not deliver the whole package.
bool Race(const TContender& ours, const TContender& curl, std::int64_t size, int rounds);

}  // namespace pellucid::bench
