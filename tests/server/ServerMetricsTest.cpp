// pellucidsync-server --metrics: scripted clients are counted under the reasons the log gives,
// the scraped text passes promtool, the endpoint speaks just enough HTTP and lets go of idle
// connections, and the example Prometheus set-up of the README passes promtool too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Packet.h"
#include "tests/server/MetricSamples.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ServerProcess.h"
#include "toolkit/uSDK.h"

namespace pellucid::test {
namespace {

// A blocking connection from source whose reads give up after 10 s.
int Connect(quint16 port, const char* source = "127.0.0.1", int receiveBuffer = 0) {
  return ConnectFrom(port, source, 10, receiveBuffer);
}

namespace fs = std::filesystem;

// Far more than the socket buffers of both ends hold: a client leaving early leaves it unsent.
constexpr std::size_t kBigPackage = 32 << 20;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when the server closes the connection (end of stream or reset) within the read time-out.
bool ClosedByServer(int fd) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

// Reads one reply of the update protocol up to its last packet; the bytes it took.
std::size_t ReadReply(int fd) {
  TPacketReassembler packets;
  std::size_t received = 0;
  char chunk[65536];
  for (;;) {
    TPacketHeader header;
    std::string_view payload;
    const TPacketReassembler::Status status = packets.Next(header, payload);
    if (status == TPacketReassembler::Status::Bad) return received;
    if (status == TPacketReassembler::Status::Done) {
      if (header.IsLast()) return received;
      continue;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return received;
    received += static_cast<std::size_t>(n);
    packets.Append(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

std::string Request(std::uint16_t command, const std::string& text) {
  return EncodeRequest(command, TToolKit::EncodeStr(text));
}

struct THttpReply {
  std::string Head;  // status line and headers
  std::string Body;
};

// Reads one HTTP reply, its body by Content-Length; pending keeps bytes read beyond it.
std::optional<THttpReply> ReadHttpReply(int fd, std::string& pending, bool headOnly = false) {
  char chunk[4096];
  std::size_t headEnd = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (headEnd == std::string::npos && (headEnd = pending.find("\r\n\r\n")) != std::string::npos) {
      const std::size_t at = pending.find("Content-Length: ");
      if (at < headEnd && !headOnly) length = std::stoul(pending.substr(at + 16));
    }
    if (headEnd != std::string::npos && pending.size() >= headEnd + 4 + length) {
      THttpReply reply{pending.substr(0, headEnd + 2), pending.substr(headEnd + 4, length)};
      pending.erase(0, headEnd + 4 + length);
      return reply;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

// GET /metrics on a connection of its own from source; empty when there was no 200 reply.
std::string Scrape(quint16 port, const char* source = "127.0.0.1") {
  const int fd = Connect(port, source);
  std::string pending;
  std::optional<THttpReply> reply;
  if (SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    reply = ReadHttpReply(fd, pending);
  }
  ::close(fd);
  if (!reply || !reply->Head.starts_with("HTTP/1.1 200 OK\r\n") ||
      reply->Head.find("\r\nContent-Type: text/plain; version=0.0.4\r\n") == std::string::npos) {
    return {};
  }
  return reply->Body;
}

struct TPromtool {
  int Status = -1;
  std::string Output;
};

// promtool with arguments and stdin; nullopt when it is not installed.
std::optional<TPromtool> Promtool(const QStringList& arguments, const std::string& input = {}) {
  const QString program = QStandardPaths::findExecutable("promtool");
  if (program.isEmpty()) return std::nullopt;
  QProcess promtool;
  promtool.setProcessChannelMode(QProcess::MergedChannels);
  promtool.start(program, arguments);
  promtool.write(input.data(), static_cast<qint64>(input.size()));
  promtool.closeWriteChannel();
  TPromtool result;
  if (promtool.waitForFinished(30000) && promtool.exitStatus() == QProcess::NormalExit) {
    result.Status = promtool.exitCode();
  }
  result.Output = promtool.readAll().toStdString();
  return result;
}

bool HavePromtool() { return !QStandardPaths::findExecutable("promtool").isEmpty(); }
constexpr const char* kNoPromtool =
    "promtool is not installed (Debian package prometheus; scripts/install-deps.sh --tests "
    "installs it)";

void ExpectPromtoolAccepts(const std::string& exposition) {
  const std::optional<TPromtool> check = Promtool({"check", "metrics"}, exposition);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Status, 0) << check->Output << "\n--- scraped ---\n" << exposition;
}

// Scrapes until the samples show what the server's threads count after the client has seen
// their effect (the end of a transfer, a connection let go); the last scrape.
std::string ScrapeUntil(quint16 port,
                        const std::function<bool(std::map<std::string, std::string>&)>& ready) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text = Scrape(port);
    auto samples = MetricSamples(text);
    if (ready(samples)) break;
    ::usleep(50000);
  }
  return text;
}

class ServerMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HavePromtool()) GTEST_SKIP() << kNoPromtool;
    root_ = fs::path(dir_.path().toStdString());
    const fs::path download = root_ / "pub" / "Download";
    fs::create_directories(download);
    std::ofstream(download / "a.Zzip", std::ios::binary) << std::string(1000, 'a');
    std::ofstream(download / "big.Zzip", std::ios::binary) << std::string(kBigPackage, 'b');
    std::ofstream(download / "update.txt", std::ios::binary)
        << "[update]<FileCount>2</FileCount><FileName1>a.Zzip</FileName1><Ver1>1</Ver1>"
           "<Size1>1000</Size1><Url1>x</Url1><FileName2>big.Zzip</FileName2><Ver2>1</Ver2>"
           "<Size2>1</Size2><Url2>x</Url2>[/update]";
  }

  // Starts the server with metrics on a port of their own.
  void Start(const QStringList& extra) {
    metricsPort_ = FreeLoopbackPort();
    serverPort_ = FreeLoopbackPort();
    ASSERT_TRUE(server_.Start(
        root_ / "pub", serverPort_,
        QStringList{"--metrics", "127.0.0.1:" + QString::number(metricsPort_)} << extra))
        << server_.Log();
  }

  QTemporaryDir dir_;
  fs::path root_;
  TServerChild server_{fs::path(dir_.path().toStdString()) / "server.log"};
  quint16 serverPort_ = 0;
  quint16 metricsPort_ = 0;
};

TEST_F(ServerMetrics, CountsScriptedClientsUnderTheReasonsTheLogGives) {
  Start({"--max-per-address", "1"});

  // Fetches the list and a file, and stays.
  const int served = Connect(serverPort_);
  ASSERT_TRUE(SendAll(served, Request(CMD_GETFILELIST, "GetDownFileList")));
  std::size_t servedBytes = ReadReply(served);
  ASSERT_TRUE(SendAll(served, Request(CMD_GETFILE, "a.Zzip")));
  servedBytes += ReadReply(served);
  ASSERT_GT(servedBytes, 1000u);
  // A second connection from its address.
  const int refused = Connect(serverPort_);
  EXPECT_TRUE(ClosedByServer(refused));
  ::close(refused);

  const std::string first = ScrapeUntil(metricsPort_, [](auto& now) {
    return now["pellucidsync_files_sent_total{outcome=\"complete\"}"] == "1";
  });
  ExpectPromtoolAccepts(first);
  auto samples = MetricSamples(first);
  EXPECT_EQ(samples["pellucidsync_connections_open"], "1") << first;
  EXPECT_EQ(samples["pellucidsync_connections_accepted_total"], "1");
  EXPECT_EQ(samples["pellucidsync_connections_refused_total{reason=\"too many connections from "
                    "this address\"}"],
            "1");
  EXPECT_EQ(samples["pellucidsync_list_requests_total"], "1");
  EXPECT_EQ(samples["pellucidsync_files_sent_total{outcome=\"complete\"}"], "1");
  EXPECT_EQ(samples["pellucidsync_transfer_duration_seconds_count"], "1");
  EXPECT_EQ(samples["pellucidsync_transfer_duration_seconds_bucket{le=\"+Inf\"}"], "1");
  // Every byte the server sent, and nothing else, reached the client.
  EXPECT_EQ(samples["pellucidsync_sent_bytes_total"], std::to_string(servedBytes));
  ::close(served);

  // Garbage instead of a packet, from another address.
  const int garbage = Connect(serverPort_, "127.0.0.2");
  ASSERT_TRUE(SendAll(garbage, "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(ClosedByServer(garbage));
  ::close(garbage);
  // Leaves in the middle of a large file.
  const int leaving = Connect(serverPort_, "127.0.0.3", 16384);
  ASSERT_TRUE(SendAll(leaving, Request(CMD_GETFILE, "big.Zzip")));
  char chunk[16384];
  const ssize_t taken = ::recv(leaving, chunk, sizeof chunk, 0);
  ASSERT_GT(taken, 0);
  ::close(leaving);

  const std::string second = ScrapeUntil(
      metricsPort_, [](auto& now) { return now["pellucidsync_connections_open"] == "0"; });
  ExpectPromtoolAccepts(second);
  samples = MetricSamples(second);
  ASSERT_EQ(samples["pellucidsync_connections_open"], "0") << server_.Log();
  EXPECT_EQ(samples["pellucidsync_connections_accepted_total"], "3") << second;
  EXPECT_EQ(samples["pellucidsync_connections_refused_total{reason=\"server full\"}"], "0");
  EXPECT_EQ(samples["pellucidsync_connections_dropped_total{reason=\"bad packet tag\"}"], "1");
  int drops = 0;
  for (const auto& [sample, value] : samples) {
    if (sample.starts_with("pellucidsync_connections_dropped_total{")) drops += std::stoi(value);
  }
  EXPECT_EQ(drops, 1) << second;
  EXPECT_EQ(samples["pellucidsync_files_sent_total{outcome=\"complete\"}"], "1");
  EXPECT_EQ(samples["pellucidsync_files_sent_total{outcome=\"closed_by_client\"}"], "1");
  EXPECT_EQ(samples["pellucidsync_files_sent_total{outcome=\"failed\"}"], "0");
  EXPECT_EQ(samples["pellucidsync_transfer_duration_seconds_count"], "1");
  EXPECT_GE(std::stoull(samples["pellucidsync_sent_bytes_total"]),
            servedBytes + static_cast<std::size_t>(taken));
  // The log tells the same story.
  EXPECT_EQ(server_.Count("refused: too many connections from this address"), 1);
  EXPECT_EQ(server_.Count("dropped: bad packet tag"), 1);
  EXPECT_TRUE(server_.Stop());
}

TEST_F(ServerMetrics, EndpointAnswersOnlyTheMetricsAndLetsIdleConnectionsGo) {
  Start({"--idle-timeout", "1"});
  // Two requests in one write, a third on the same connection.
  const int fd = Connect(metricsPort_);
  ASSERT_TRUE(SendAll(
      fd, "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\nGET /other HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string pending;
  const std::optional<THttpReply> metrics = ReadHttpReply(fd, pending);
  ASSERT_TRUE(metrics);
  EXPECT_TRUE(metrics->Head.starts_with("HTTP/1.1 200 OK\r\n")) << metrics->Head;
  EXPECT_NE(metrics->Head.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  // Scrapes are no clients of the update protocol.
  EXPECT_EQ(MetricSamples(metrics->Body)["pellucidsync_connections_accepted_total"], "0");
  const std::optional<THttpReply> other = ReadHttpReply(fd, pending);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Head.starts_with("HTTP/1.1 404 Not Found\r\n")) << other->Head;
  ASSERT_TRUE(SendAll(fd, "DELETE /metrics HTTP/1.1\r\nHost: a\r\n\r\n"));
  const std::optional<THttpReply> deleted = ReadHttpReply(fd, pending);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->Head.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << deleted->Head;
  EXPECT_NE(deleted->Head.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
  // Then it asks nothing for longer than the idle time.
  EXPECT_TRUE(ClosedByServer(fd));
  ::close(fd);

  // A request head larger than the reader takes.
  const int large = Connect(metricsPort_);
  ASSERT_TRUE(SendAll(large, "GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'x')));
  pending.clear();
  const std::optional<THttpReply> refused = ReadHttpReply(large, pending);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->Head.starts_with("HTTP/1.1 431 ")) << refused->Head;
  EXPECT_TRUE(ClosedByServer(large));
  ::close(large);

  // The connections above are gone: scrapes still work.
  EXPECT_FALSE(Scrape(metricsPort_).empty());
  EXPECT_TRUE(server_.Stop());
}

// One client reconnects as soon as the endpoint lets it go, and holds every connection it is
// given: it gets its share of the places, and scrapers from other addresses still get theirs.
TEST_F(ServerMetrics, AReconnectFloodLeavesPlacesForScrapersOfOtherAddresses) {
  Start({});
  std::atomic<bool> stop{false};
  std::atomic<int> attempts{0};
  std::thread flood([&] {
    std::vector<int> held;
    while (!stop) {
      const int fd = Connect(metricsPort_);
      if (fd < 0) continue;
      ++attempts;
      pollfd watched{fd, POLLIN, 0};
      char byte = 0;
      if (::poll(&watched, 1, 20) == 1 && ::recv(fd, &byte, 1, 0) <= 0) {
        ::close(fd);
      } else {
        held.push_back(fd);
      }
    }
    for (const int fd : held) ::close(fd);
  });
  while (attempts < 40) ::usleep(10000);
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    SCOPED_TRACE(source);
    EXPECT_FALSE(Scrape(metricsPort_, source).empty());
  }
  stop = true;
  flood.join();
  EXPECT_TRUE(server_.Stop());
}

TEST(ServerMetricsOption, ABadValueIsAUsageError) {
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  WritePublishedPackage(root, "a.Zzip", 10);
  // A port that is taken.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const QString takenPort = QString::number(ntohs(address.sin_port));
  const struct {
    const char* name;
    QString value;
    int status;
    const char* says;
  } cases[] = {
      {"no port", "127.0.0.1", 2,
       "not an IP address and port (ADDR:PORT) for --metrics: 127.0.0.1"},
      {"a port too large", "127.0.0.1:65536", 2, "for --metrics: 127.0.0.1:65536"},
      {"a host name", "localhost:9380", 2, "for --metrics: localhost:9380"},
      {"empty", "", 2, "--metrics needs a value"},
      {"a port in use", "127.0.0.1:" + takenPort, 1, "cannot serve metrics on 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QProcess server;
    server.start(PELLUCIDSYNC_SERVER, {"--root", QString::fromStdString(root.string()), "--listen",
                                       "127.0.0.1:0", "--metrics", c.value});
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitCode(), c.status);
    const std::string said = server.readAllStandardError().toStdString();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
  ::close(taken);
}

// The README's scrape configuration and alerting rules, checked as Prometheus would load them,
// and the rules run against series of a full, a forgotten and a stopped server.
TEST(ServerMetricsExample, PrometheusSetUpPassesPromtool) {
  if (!HavePromtool()) GTEST_SKIP() << kNoPromtool;
  const fs::path source = PELLUCIDSYNC_SOURCE_DIR;
  const fs::path config = source / "packaging" / "prometheus" / "prometheus.yml";
  const fs::path rules = source / "packaging" / "prometheus" / "pellucidsync-alerts.yml";
  const std::optional<TPromtool> checked =
      Promtool({"check", "config", QString::fromStdString(config.string())});
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->Status, 0) << checked->Output;
  const std::optional<TPromtool> tested =
      Promtool({"test", "rules",
                QString::fromStdString(
                    (source / "tests" / "server" / "metrics" / "alerts_test.yml").string())});
  ASSERT_TRUE(tested);
  EXPECT_EQ(tested->Status, 0) << tested->Output;
  // The README shows the files as they are, indented as code.
  const std::string readme = ReadFile(source / "README.md");
  for (const fs::path& file : {config, rules}) {
    SCOPED_TRACE(file.filename().string());
    std::string indented;
    std::istringstream in(ReadFile(file));
    for (std::string line; std::getline(in, line);)
      indented += (line.empty() ? "" : "    ") + line + "\n";
    EXPECT_NE(readme.find(indented), std::string::npos) << indented;
  }
}

}  // namespace
}  // namespace pellucid::test
