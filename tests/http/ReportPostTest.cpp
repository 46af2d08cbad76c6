// The outcome report's POST against loopback servers that answer, refuse, stay silent or are
// not there, straight and through a proxy: only a 2xx reply by the deadline acknowledges it,
// and no wait outlasts the deadline.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "http/ReportPost.h"
#include "tests/http/FaultServer.h"

namespace pellucid::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kBody = R"({"format":1,"outcome":"failed"})";

TFaultServer::THandler Answer(const std::string& status) {
  return [status](TFaultConnection& connection, const std::string&) {
    connection.Send(ReplyHeader(status, {"Content-Length: 0"}));
  };
}

std::string Url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/report";
}

// A loopback port nobody listens on.
std::uint16_t DeadPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(ReportPost, OnlyATimely2xxAcknowledges) {
  struct TCase {
    const char* title;
    TFaultServer::THandler handler;
    bool acknowledged;
  } cases[] = {
      {"200", Answer("HTTP/1.1 200 OK"), true},
      {"204", Answer("HTTP/1.1 204 No Content"), true},
      {"a refusal", Answer("HTTP/1.1 413 Payload Too Large"), false},
      {"busy", Answer("HTTP/1.1 503 Service Unavailable"), false},
      {"closed unanswered", [](TFaultConnection&, const std::string&) {}, false},
      {"silent", [](TFaultConnection& connection, const std::string&) { connection.Stall(); },
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.title);
    TFaultServer server({c.handler});
    const auto started = Clock::now();
    const auto deadline = started + milliseconds(400);
    EXPECT_EQ(PostReport({.Proxy = "none"}, {Url(server.Port()), kBody, deadline}), c.acknowledged);
    EXPECT_LT(Clock::now() - deadline, milliseconds(300));
    ASSERT_EQ(server.Requests().size(), 1U);
    const std::string request = server.Requests()[0];
    EXPECT_TRUE(request.starts_with("POST /report HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(request.find("Content-Length: " + std::to_string(std::string(kBody).size())),
              std::string::npos);
  }
}

TEST(ReportPost, ACollectorNotThereIsNotWaitedFor) {
  const auto started = Clock::now();
  EXPECT_FALSE(
      PostReport({.Proxy = "none"}, {Url(DeadPort()), kBody, started + std::chrono::seconds(2)}));
  EXPECT_LT(Clock::now() - started, milliseconds(500));
  EXPECT_FALSE(PostReport({.Proxy = "none"}, {"http:///nohost", kBody, Clock::now()}));
}

TEST(ReportPost, GoesThroughTheConfiguredProxy) {
  TFaultServer proxy({Answer("HTTP/1.1 200 OK")});
  const THttpSettings settings{.Proxy = "http://127.0.0.1:" + std::to_string(proxy.Port())};
  EXPECT_TRUE(PostReport(settings, {"http://collector.test:9100/report", kBody,
                                    Clock::now() + std::chrono::seconds(2)}));
  ASSERT_EQ(proxy.Requests().size(), 1U);
  EXPECT_TRUE(
      proxy.Requests()[0].starts_with("POST http://collector.test:9100/report HTTP/1.1\r\n"))
      << proxy.Requests()[0];
  EXPECT_NE(proxy.Requests()[0].find("Host: collector.test:9100\r\n"), std::string::npos);

  // The sender the transport hands out keeps its settings.
  TFaultServer refusing({Answer("HTTP/1.1 407 Proxy Authentication Required")});
  const TReportSender sender =
      HttpReportSender({.Proxy = "http://127.0.0.1:" + std::to_string(refusing.Port())});
  EXPECT_FALSE(sender({"http://collector.test/report", kBody, Clock::now() + milliseconds(500)}));
  EXPECT_EQ(refusing.Requests().size(), 1U);
}

}  // namespace
}  // namespace pellucid::test
