// pellucidsync-server --root DIR [--listen ADDR:PORT] [options]; see Usage.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "server/ServerLog.h"
#include "server/UpdateServer.h"
#include "toolkit/CommandLine.h"
#include "toolkit/Decimal.h"

namespace {

// Descriptors kept back from connections: the log, the listening socket, update.txt, packages.
constexpr rlim_t kReservedFiles = 64;

constexpr std::string_view kUsage =
    "Usage: pellucidsync-server --root DIR [--listen ADDR:PORT] [--idle-timeout SECONDS]\n"
    "                           [--request-timeout SECONDS] [--quiet-timeout SECONDS]\n"
    "                           [--max-clients N] [--max-per-address N] [--retry-after SECONDS]\n"
    "                           [--metrics ADDR:PORT [--reports FILE]]\n"
    "  serves DIR/Download/update.txt and its packages (default 127.0.0.1:3800).\n"
    "  --idle-timeout     a client that asks nothing, or takes no reply data, is dropped\n"
    "                     after this (60 s)\n"
    "  --request-timeout  a request must be whole this long after its first byte (10 s)\n"
    "  --quiet-timeout    a served client waiting for its next request is closed after\n"
    "                     this (3600 s), or earlier, longest waiting first, to make room\n"
    "  --max-clients      connections at once (default: what the open-file limit allows)\n"
    "  --max-per-address  connections from one address (128; 0: no limit, for a server\n"
    "                     behind a balancer)\n"
    "  --retry-after      a refused client is told to come back after this (10 s)\n"
    "  --metrics          serves GET /metrics (Prometheus text format) on ADDR:PORT\n"
    "  --reports          keeps the updaters' outcome reports (POST /report on the\n"
    "                     --metrics listener) in this SQLite file\n"
    "  SIGHUP checks the folder again and logs the result; update.txt is read anew for\n"
    "  every list request in any case. SIGTERM or SIGINT stops the server.\n"
    "  -h, --help         show this text\n"
    "  -V, --version      show the version\n";

// Every option takes a value.
constexpr pellucid::TOptionSpec kOptions[] = {
    {"--root", "a value"},
    {"--listen", "a value"},
    {"--idle-timeout", "a value"},
    {"--request-timeout", "a value"},
    {"--quiet-timeout", "a value"},
    {"--max-clients", "a value"},
    {"--max-per-address", "a value"},
    {"--retry-after", "a value"},
    {"--metrics", "a value"},
    {"--reports", "a value"},
};

constexpr pellucid::TProgramSpec kProgram{"pellucidsync-server", kUsage, PELLUCIDSYNC_VERSION,
                                          kOptions, pellucid::TArgumentRule::None};

bool ParseInt(std::string_view text, int min, int max, int& out) {
  const std::optional<int> value = pellucid::DecimalDigits<int>(text);
  if (!value || *value < min || *value > max) return false;
  out = *value;
  return true;
}

bool ParseSeconds(std::string_view text, int& ms) {
  int seconds = 0;
  if (!ParseInt(text, 1, 86400, seconds)) return false;
  ms = seconds * 1000;
  return true;
}

// Raises the soft open-file limit to the hard one; returns the limit now in force.
rlim_t RaiseOpenFileLimit() {
  rlimit limit = {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

struct TEndpoint {
  std::string Address;  // an IP address, without the brackets of an IPv6 one
  std::uint16_t Port = 0;
};

// ADDR:PORT, [IPv6]:PORT; the address must be an IP address.
std::optional<TEndpoint> ParseEndpoint(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint16_t> port =
      pellucid::DecimalDigits<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string address(text.substr(0, colon));
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address(address, ec);
  if (ec) return std::nullopt;
  return TEndpoint{address, *port};
}

// As a URL's authority: an IPv6 address in brackets.
std::string Authority(const std::string& address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

struct TSettings {
  pellucid::server::TServerOptions Options;
  std::string Listen = "127.0.0.1:3800";
  TEndpoint Endpoint;
  std::optional<TEndpoint> Metrics;
  std::filesystem::path Reports;
  int MaxClients = 0;
};

// Takes the value of one of kOptions; false when it is not valid.
bool ReadOption(std::string_view name, const std::string& value, TSettings& settings) {
  pellucid::server::TServerOptions& options = settings.Options;
  if (name == "--root") {
    options.Root = value;
    return true;
  }
  if (name == "--listen") {
    settings.Listen = value;
    return true;
  }
  if (name == "--idle-timeout") return ParseSeconds(value, options.IdleTimeoutMs);
  if (name == "--request-timeout") return ParseSeconds(value, options.RequestTimeoutMs);
  if (name == "--quiet-timeout") return ParseSeconds(value, options.QuietTimeoutMs);
  if (name == "--max-clients") return ParseInt(value, 1, 1 << 24, settings.MaxClients);
  if (name == "--retry-after") return ParseInt(value, 0, 3600, options.RetryAfterSeconds);
  if (name == "--reports") {
    settings.Reports = value;
    return !value.empty();
  }
  if (name == "--metrics") {
    settings.Metrics = ParseEndpoint(value);
    return settings.Metrics.has_value();
  }
  return ParseInt(value, 0, 1 << 24, options.MaxPerAddress);
}

// Reads the arguments; gives the early exit when the program ends here (help, version, or a
// usage error).
std::optional<pellucid::TEarlyExit> ReadArguments(int argc, char** argv, TSettings& settings) {
  const pellucid::TCommandLine line =
      pellucid::ReadCommandLine(kProgram, pellucid::CommandArguments(argc, argv));
  if (line.Exit) return line.Exit;
  for (const auto& [name, value] : line.Options) {
    if (!ReadOption(name, value, settings)) {
      const bool endpoint = name == "--metrics";
      return pellucid::UsageError(
          kProgram,
          (endpoint ? "not an IP address and port (ADDR:PORT) for " : "not a valid value for ") +
              std::string(name) + ": " + value);
    }
  }
  if (settings.Options.Root.empty()) return pellucid::UsageError(kProgram, "--root is needed");
  if (!settings.Reports.empty() && !settings.Metrics) {
    return pellucid::UsageError(kProgram, "--reports needs --metrics");
  }
  const std::optional<TEndpoint> listen = ParseEndpoint(settings.Listen);
  if (!listen) return pellucid::UsageError(kProgram, "not an ADDR:PORT: " + settings.Listen);
  settings.Endpoint = *listen;
  return std::nullopt;
}

// Serves until SIGTERM or SIGINT; SIGHUP checks the folder again.
int Serve(const TSettings& settings, pellucid::server::TServerOptions options) {
  using pellucid::server::LogLine;
  // The worker threads inherit this mask: the signals are taken here, by sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  pellucid::server::TUpdateServer server(options);
  if (!settings.Reports.empty()) {
    if (!server.CollectReports(settings.Reports)) {
      LogLine("server", server.ErrorString());
      return 1;
    }
    LogLine("server", "keeping reports in " + settings.Reports.string());
  }
  if (settings.Metrics) {
    const TEndpoint& metrics = *settings.Metrics;
    if (!server.ListenMetrics(metrics.Address, metrics.Port)) {
      LogLine("server", "cannot serve metrics on " + Authority(metrics.Address, metrics.Port) +
                            ": " + server.ErrorString());
      return 1;
    }
    LogLine("server",
            "metrics on http://" + Authority(metrics.Address, server.MetricsPort()) + "/metrics");
  }
  const auto preparing = std::chrono::steady_clock::now();
  const pellucid::server::TPrepared prepared = server.PrepareFiles();
  for (const std::string& problem : prepared.Problems) {
    LogLine("server", "cannot prepare " + problem);
  }
  LogLine("server", "prepared " + std::to_string(prepared.Files) + " files (" +
                        std::to_string(prepared.Bytes) + " bytes) for sending in " +
                        pellucid::server::Seconds(std::chrono::steady_clock::now() - preparing));
  if (!server.Listen(settings.Endpoint.Address, settings.Endpoint.Port)) {
    LogLine("server", "cannot listen on " + settings.Listen + ": " + server.ErrorString());
    return 1;
  }
  LogLine("server", "listening on " + settings.Endpoint.Address + ":" +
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
  TSettings settings;
  if (const auto exit = ReadArguments(argc, argv, settings)) return pellucid::Finish(*exit);
  pellucid::server::TServerOptions options = settings.Options;
  if (const std::string problem = pellucid::server::CheckRoot(options.Root); !problem.empty()) {
    pellucid::server::LogLine("server", "cannot start: " + problem);
    return 1;
  }
  // Every connection holds one descriptor (packages are shared between connections).
  const rlim_t files = RaiseOpenFileLimit();
  const int allowed = static_cast<int>(
      std::min<rlim_t>(files > kReservedFiles * 2 ? files - kReservedFiles : files / 2, 1 << 24));
  options.MaxClients = settings.MaxClients > 0 ? std::min(settings.MaxClients, allowed) : allowed;
  return Serve(settings, options);
}
