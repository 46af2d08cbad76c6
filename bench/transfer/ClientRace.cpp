/*
 * Times two download programs against each other from outside, by watching the bytes that appear
 * in their output folders, and prepares what such a race needs: a work folder, a port, a package,
 * client settings and an nginx to serve it. Race makes one warm-up run per contender, then rounds
 * whose starting order alternates; TimeOne does a single run by emptying the folder, spawning the
 * program and polling. A spawned process must be waited for once, by TimeOne itself, by Reap or
 * through TChild. The server has to be listening before Race starts, which WaitForPort can
 * confirm.
 */
#include "bench/transfer/ClientRace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace pellucid::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct TRun {
  double Seconds = -1;  // from the first output byte to the whole package; -1 if incomplete
  long PeakKiB = -1;
};

// Bytes of the files in dir, leaving out the CLI's run log, which is written from its start.
std::int64_t BytesIn(const fs::path& dir) {
  std::int64_t total = 0;
  // With an error code, a folder that cannot be opened counts as 0 bytes instead of throwing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    // A prefix test, so numbered or dated variants of the log are left out as well. Counted in,
    // the log would start the clock before the first byte of the package.
    if (entry.path().filename().string().starts_with("pellucidsync.log")) continue;
    // A download may rename or remove a file between the listing and this look; such a file is
    // skipped and the next poll counts what is there.
    std::error_code sizeError;
    const auto size = entry.is_regular_file(sizeError) ? entry.file_size(sizeError) : 0;
    if (!sizeError) total += static_cast<std::int64_t>(size);
  }
  return total;
}

// Bytes written so far to files that pid holds open in dir without a name yet: a download
// kept in an unnamed temporary file shows its progress only through the process's fds.
std::int64_t UnnamedBytesIn(pid_t pid, const fs::path& dir) {
  std::int64_t total = 0;
  std::error_code ec;
  // The closing slash keeps a sibling such as out2 from matching out.
  const std::string prefix = dir.string() + "/";
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(fd.path(), linkError).string();
    // Linux ends the link text of an open file without a name with this suffix. Files that have a
    // name are skipped, since BytesIn counts them already.
    if (linkError || !target.starts_with(prefix) || !target.ends_with(" (deleted)")) continue;
    struct stat info {};
    // Going through the fd entry reaches the open file itself; the link text names no path that
    // could be opened.
    if (::stat(fd.path().c_str(), &info) == 0) total += info.st_size;
  }
  return total;
}

// The caller must wait for the returned pid, or the ended child stays as a zombie.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& logPath) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Both output streams go to the log, which is emptied at each start and so holds the last run.
    // A program that cannot be started leaves an exit code of 127 and no message here.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Waits for the child's end (killing it after timeout) and returns its peak memory in KiB.
long Reap(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  rusage usage{};
  int status = 0;
  // wait4 has no timeout of its own, so it is polled: 0 means the child still runs. After SIGKILL
  // the blocking call collects the child and its usage.
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return usage.ru_maxrss;
}

TRun TimeOne(const TContender& c, std::int64_t size) {
  std::error_code ec;
  // Files left from the last run would count as progress, and a complete package would end the
  // timing at the first look.
  fs::remove_all(c.OutputDir, ec);
  fs::create_directories(c.OutputDir);
  // Earlier runs' written data must not be flushed during this one.
  ::sync();

  // The log lies beside the output folder, not in it, so that its bytes are not counted as
  // download.
  const pid_t pid = Spawn(c.Argv, c.OutputDir.parent_path() / (c.Name + ".log"));
  TRun run;
  // Set at the first byte seen, which leaves the program's start and its connection out of the
  // time.
  std::optional<Clock::time_point> first;
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  bool exited = false;
  rusage usage{};
  int status = 0;
  while (Clock::now() < deadline) {
    // Once the child has been waited for, its pid may belong to another process, so its fds are no
    // longer read.
    const std::int64_t bytes =
        BytesIn(c.OutputDir) + (exited ? 0 : UnnamedBytesIn(pid, c.OutputDir));
    const auto now = Clock::now();
    if (bytes > 0 && !first) first = now;
    // The package must be large enough to span several polls: if it is whole at the first sight of
    // a byte, Seconds is 0, which Race takes for an incomplete run.
    if (first && bytes >= size) {
      run.Seconds = std::chrono::duration<double>(now - *first).count();
      break;
    }
    if (exited) break;  // one more look after the end, then give up
    // Checked after the count, so bytes written just before the end are found by the next look. A
    // true result means the child is already collected and usage is filled; it must not be waited
    // for again.
    exited = ::wait4(pid, &status, WNOHANG, &usage) == pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A child still running gets up to 120 s to finish by itself, so its peak covers work done after
  // the last byte, which the time does not.
  run.PeakKiB = exited ? usage.ru_maxrss : Reap(pid, std::chrono::seconds(120));
  return run;
}

// Sorts its own copy, leaving the caller's order alone. The list must not be empty. 3, 1, 2 give
// 2; 4, 1, 3, 2 give (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void PrintSide(const TContender& c, const std::vector<double>& seconds, long peakKiB,
               std::int64_t size) {
  const double median = Median(seconds);
  std::printf("%-5s min %.3f  median %.3f  max %.3f s  (%.0f MiB/s at the median)  peak %.1f MiB\n",
              c.Name.c_str(), *std::min_element(seconds.begin(), seconds.end()), median,
              *std::max_element(seconds.begin(), seconds.end()),
              static_cast<double>(size) / (1 << 20) / median, static_cast<double>(peakKiB) / 1024);
}

}  // namespace

fs::path MakeWorkDir() {
  std::string pattern = "/var/tmp/pellucid-bench.XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern then holds the path of the created
  // folder.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
  return pattern;
}

std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which asks the kernel to choose a free one at bind; getsockname then tells
  // which. The socket is closed before returning so that the server can bind the port itself.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void RunToEnd(const std::vector<std::string>& argv, const fs::path& logPath,
              std::chrono::seconds timeout) {
  // Neither a failing exit code nor a timeout is passed on; the caller has to judge by what the
  // program left behind.
  Reap(Spawn(argv, logPath), timeout);
}

bool WaitForPort(std::uint16_t port) {
  // 200 attempts with 50 ms between them make about 10 s before giving up.
  for (int i = 0; i < 200; ++i) {
    // A new socket for each attempt, since POSIX leaves the state of one unspecified after a
    // failed connect.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void WriteRandomFile(const fs::path& path, std::int64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  // 131,072 words of 8 bytes, so the file is written in blocks of 1 MiB.
  std::vector<std::uint64_t> block(1 << 17);
  // A fixed start makes the content the same on each run. It must not be zero, because the shifts
  // and xors below would then yield nothing but zeros.
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (std::int64_t done = 0; done < size;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // Cuts the last block to size: 2.5 MiB are written as 1, 1 and 0.5.
    const auto n = std::min<std::int64_t>(size - done, static_cast<std::int64_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

void WriteClientIni(const fs::path& appDir, int type, const std::string& url) {
  fs::create_directories(appDir);
  // "[在线升级]" in GBK.
  std::ofstream(appDir / "Client.ini", std::ios::binary)
      << "[\xD4\xDA\xCF\xDF\xC9\xFD\xBC\xB6]\r\nDownLoadType=" << type << "\r\nURL=" << url
      << "\r\n";
}

// A list with a single entry: the count and the number in the tag names belong together. Name and
// url go in as they are, without escaping.
std::string ListText(const std::string& name, std::int64_t size, const std::string& url) {
  return "[update]\r\n<FileCount>1</FileCount>\r\n<FileName1>" + name +
         "</FileName1><Ver1></Ver1><Size1>" + std::to_string(size) + "</Size1><Url1>" + url +
         "</Url1>\r\n[/update]\r\n";
}

TChild::TChild(const std::vector<std::string>& argv, const fs::path& logPath)
    : pid_(Spawn(argv, logPath)) {}

// SIGTERM lets the server shut down in order; if it has not ended after 10 s, Reap kills it, so
// the child does not outlive this object.
TChild::~TChild() {
  ::kill(pid_, SIGTERM);
  Reap(pid_, std::chrono::seconds(10));
}

std::vector<std::string> NginxCommand(const fs::path& work, const fs::path& root,
                                      std::uint16_t port, const fs::path& accessLog) {
  // Everything nginx writes by itself goes below this folder, so it can run without rights to the
  // system's own log and temp paths.
  const fs::path prefix = work / "nginx";
  fs::create_directories(prefix / "tmp");
  const std::string p = prefix.string();
  // One process as this user: no worker needs other rights to read the served folder.
  std::ofstream(prefix / "nginx.conf")
      << "daemon off; master_process off; worker_processes 1;"
      << (::getuid() == 0 ? " user root;" : "") << "\npid " << p << "/nginx.pid; error_log " << p
      << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
      << "  log_format timing '$msec $request_time $request_method $uri $status "
         "$body_bytes_sent $http_user_agent';\n"
      << "  access_log " << (accessLog.empty() ? "off" : accessLog.string() + " timing")
      << "; default_type application/octet-stream; sendfile on;\n"
      << "  client_body_temp_path " << p << "/tmp; proxy_temp_path " << p << "/tmp;\n"
      << "  fastcgi_temp_path " << p << "/tmp; uwsgi_temp_path " << p << "/tmp;\n"
      << "  scgi_temp_path " << p << "/tmp;\n"
      << "  server { listen 127.0.0.1:" << port << "; root " << root.string() << "; }\n}\n";
  // Nothing is started here. The configuration keeps nginx in the foreground, so the pid of
  // whoever spawns this command is the server itself and a signal to it stops the server.
  return {"nginx", "-q", "-p", p, "-c", p + "/nginx.conf"};
}

bool Race(const TContender& ours, const TContender& curl, std::int64_t size, int rounds) {
  std::printf("package %.0f MiB, written under %s; %d rounds after a warm-up, order alternating\n",
              static_cast<double>(size) / (1 << 20), ours.OutputDir.parent_path().c_str(), rounds);
  // The warm-up brings the package into the page cache for both servers.
  if (TimeOne(ours, size).Seconds <= 0 || TimeOne(curl, size).Seconds <= 0) {
    std::printf("warm-up: a contender did not fetch the whole package (see its .log)\n");
    return false;
  }
  std::printf("round  first  %6s s  %6s s  ratio\n", ours.Name.c_str(), curl.Name.c_str());
  std::vector<double> oursSeconds, curlSeconds, ratios;
  long oursPeak = 0, curlPeak = 0;
  for (int round = 1; round <= rounds; ++round) {
    // Alternating the start keeps a steady drift of the machine, or an effect of the run before,
    // from favouring one side.
    const bool oursFirst = round % 2 == 1;
    TRun a, b;
    if (oursFirst) {
      a = TimeOne(ours, size);
      b = TimeOne(curl, size);
    } else {
      b = TimeOne(curl, size);
      a = TimeOne(ours, size);
    }
    if (a.Seconds <= 0 || b.Seconds <= 0) {
      std::printf("round %d: a contender did not fetch the whole package (see its .log)\n", round);
      return false;
    }
    oursSeconds.push_back(a.Seconds);
    curlSeconds.push_back(b.Seconds);
    // Both runs of a round are close in time, so a slow spell tends to affect both and partly
    // cancels. Below 1 ours was faster: 2.0 s against 2.5 s gives 0.80.
    ratios.push_back(a.Seconds / b.Seconds);
    oursPeak = std::max(oursPeak, a.PeakKiB);
    curlPeak = std::max(curlPeak, b.PeakKiB);
    std::printf("%5d  %-5s  %8.3f  %8.3f  %5.2f\n", round, (oursFirst ? ours : curl).Name.c_str(),
                a.Seconds, b.Seconds, ratios.back());
  }
  PrintSide(ours, oursSeconds, oursPeak, size);
  PrintSide(curl, curlSeconds, curlPeak, size);
  // The median of the ratios of the rounds, which can differ from the ratio of the two medians
  // above. It needs at least one round, as the minimum and median of an empty list do not exist.
  std::printf("time ratio %s/%s: min %.2f, median %.2f (spread %.2f-%.2f over %d rounds)\n",
              ours.Name.c_str(), curl.Name.c_str(), *std::min_element(ratios.begin(), ratios.end()),
              Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), rounds);
  return true;
}

}  // namespace pellucid::bench
