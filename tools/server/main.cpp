// pellucidsync-server --root DIR [--listen ADDR:PORT] [options]; see Usage.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "tools/server/ServerLog.h"
#include "tools/server/UpdateServer.h"

namespace {

// Descriptors kept back from connections: the log, the listening socket, update.txt, packages.
constexpr rlim_t kReservedFiles = 64;

const char kUsage[] =
    "Usage: pellucidsync-server --root DIR [--listen ADDR:PORT] [--idle-timeout SECONDS]\n"
    "                           [--request-timeout SECONDS] [--quiet-timeout SECONDS]\n"
    "                           [--max-clients N] [--max-per-address N] [--metrics ADDR:PORT]\n"
    "  serves DIR/Download/update.txt and its packages (default 127.0.0.1:3800).\n"
    "  --idle-timeout     a client that asks nothing, or takes no reply data, is dropped\n"
    "                     after this (60 s)\n"
    "  --request-timeout  a request must be whole this long after its first byte (10 s)\n"
    "  --quiet-timeout    a served client waiting for its next request is closed after\n"
    "                     this (3600 s), or earlier, longest waiting first, to make room\n"
    "  --max-clients      connections at once (default: what the open-file limit allows)\n"
    "  --max-per-address  connections from one address (128; 0: no limit, for a server\n"
    "                     behind a balancer)\n"
    "  --metrics          serves GET /metrics (Prometheus text format) on ADDR:PORT\n"
    "  SIGHUP checks the folder again and logs the result; update.txt is read anew for\n"
    "  every list request in any case. SIGTERM or SIGINT stops the server.\n"
    "  -h, --help         show this text\n"
    "  -V, --version      show the version\n";

int Usage(const std::string& reason) {
  std::fprintf(stderr, "pellucidsync-server: %s\n%s", reason.c_str(), kUsage);
  return 2;
}

bool ParseInt(std::string_view text, int min, int max, int& out) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  out = value;
  return true;
}

// The options count in milliseconds, the command line in seconds. Zero is refused, and the upper
// bound of one day gives 86400 * 1000 = 86400000, which still fits an int.
bool ParseSeconds(std::string_view text, int& ms) {
  int seconds = 0;
  if (!ParseInt(text, 1, 86400, seconds)) return false;
  ms = seconds * 1000;
  return true;
}

// Raises the soft open-file limit to the hard one; returns the limit now in force.
rlim_t RaiseOpenFileLimit() {
  rlimit limit = {};
  // When the limit cannot be read, 1024 is assumed, from which main derives 960 connections.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // The raised value is taken over only once the kernel has accepted it; otherwise the old soft
    // limit is returned, so main never plans for descriptors it did not get.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// Port 0 is a valid value: the system then picks a free port, and the server is asked afterwards
// which one it was.
struct TEndpoint {
  std::string Address;  // an IP address, without the brackets of an IPv6 one
  std::uint16_t Port = 0;
};

// ADDR:PORT, [IPv6]:PORT; the address must be an IP address.
std::optional<TEndpoint> ParseEndpoint(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  int port = 0;
  if (colon == std::string_view::npos || !ParseInt(text.substr(colon + 1), 0, 65535, port)) {
    return std::nullopt;
  }
  std::string address(text.substr(0, colon));
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address(address, ec);
  if (ec) return std::nullopt;
  return TEndpoint{address, static_cast<std::uint16_t>(port)};
}

// As a URL's authority: an IPv6 address in brackets.
std::string Authority(const std::string& address, std::uint16_t port) {
  // Only an IPv6 address contains a colon, and without brackets its end would run into the port.
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

struct TCommandLine {
  pellucid::server::TServerOptions Options;
  std::string Listen = "127.0.0.1:3800";
  TEndpoint Endpoint;
  std::optional<TEndpoint> Metrics;
  int MaxClients = 0;
};

// Takes one "--name value" option; false when its value is not valid, nullopt when the name is
// unknown.
std::optional<bool> ReadOption(std::string_view name, std::string_view value, TCommandLine& line) {
  pellucid::server::TServerOptions& options = line.Options;
  if (name == "--root") {
    options.Root = value;
    return true;
  }
  if (name == "--listen") {
    line.Listen = value;
    return true;
  }
  if (name == "--idle-timeout") return ParseSeconds(value, options.IdleTimeoutMs);
  if (name == "--request-timeout") return ParseSeconds(value, options.RequestTimeoutMs);
  if (name == "--quiet-timeout") return ParseSeconds(value, options.QuietTimeoutMs);
  if (name == "--max-clients") return ParseInt(value, 1, 1 << 24, line.MaxClients);
  if (name == "--max-per-address") return ParseInt(value, 0, 1 << 24, options.MaxPerAddress);
  if (name == "--metrics") {
    line.Metrics = ParseEndpoint(value);
    return line.Metrics.has_value();
  }
  return std::nullopt;
}

// Reads the arguments; gives the exit status when the program ends here (help, version, or a
// usage error).
std::optional<int> ReadArguments(int argc, char** argv, TCommandLine& line) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "-V" || arg == "--version") {
      std::puts("pellucidsync-server " PELLUCIDSYNC_VERSION);
      return 0;
    }
    if (!arg.starts_with("--")) return Usage("unexpected argument " + std::string(arg));
    if (i + 1 >= argc) return Usage(std::string(arg) + " needs a value");
    const std::string_view value = argv[++i];
    const std::optional<bool> ok = ReadOption(arg, value, line);
    if (!ok) return Usage("unknown option " + std::string(arg));
    if (!*ok) {
      const bool endpoint = arg == "--metrics";
      return Usage(
          (endpoint ? "not an IP address and port (ADDR:PORT) for " : "not a valid value for ") +
          std::string(arg) + ": " + std::string(value));
    }
  }
  if (line.Options.Root.empty()) return Usage("--root is needed");
  const std::optional<TEndpoint> listen = ParseEndpoint(line.Listen);
  if (!listen) return Usage("not an ADDR:PORT: " + line.Listen);
  line.Endpoint = *listen;
  return std::nullopt;
}

// Serves until SIGTERM or SIGINT; SIGHUP checks the folder again.
int Serve(const TCommandLine& line, pellucid::server::TServerOptions options) {
  using pellucid::server::LogLine;
  // The worker threads inherit this mask: the signals are taken here, by sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  pellucid::server::TUpdateServer server(options);
  if (line.Metrics) {
    if (!server.ListenMetrics(line.Metrics->Address, line.Metrics->Port)) {
      LogLine("server", "cannot serve metrics on " +
                            Authority(line.Metrics->Address, line.Metrics->Port) + ": " +
                            server.ErrorString());
      return 1;
    }
    LogLine("server", "metrics on http://" +
                          Authority(line.Metrics->Address, server.MetricsPort()) + "/metrics");
  }
  if (!server.Listen(line.Endpoint.Address, line.Endpoint.Port)) {
    LogLine("server", "cannot listen on " + line.Listen + ": " + server.ErrorString());
    return 1;
  }
  LogLine("server", "listening on " + line.Endpoint.Address + ":" +
                        std::to_string(server.ServerPort()) + ", serving " + options.Root.string() +
                        " (up to " + std::to_string(options.MaxClients) + " clients, " +
                        std::to_string(options.MaxPerAddress) + " per address, backlog " +
                        std::to_string(server.Backlog()) + ")");
  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) continue;
    if (received != SIGHUP) break;
    const std::string problem = pellucid::server::CheckRoot(options.Root);
    LogLine("server", problem.empty() ? "SIGHUP: the folder is in order"
                                      : "SIGHUP: the folder cannot be served: " + problem);
  }
  LogLine("server", "shutting down");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TCommandLine line;
  if (const std::optional<int> status = ReadArguments(argc, argv, line)) return *status;
  pellucid::server::TServerOptions options = line.Options;
  if (const std::string problem = pellucid::server::CheckRoot(options.Root); !problem.empty()) {
    pellucid::server::LogLine("server", "cannot start: " + problem);
    return 1;
  }
  // Every connection holds one descriptor (packages are shared between connections).
  const rlim_t files = RaiseOpenFileLimit();
  const int allowed = static_cast<int>(
      std::min<rlim_t>(files > kReservedFiles * 2 ? files - kReservedFiles : files / 2, 1 << 24));
  options.MaxClients = line.MaxClients > 0 ? std::min(line.MaxClients, allowed) : allowed;
  return Serve(line, options);
}
