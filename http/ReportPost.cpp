#include "http/ReportPost.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "http/Connection.h"
#include "http/HeaderLines.h"
#include "http/HttpHeaderReader.h"
#include "http/ProxyRoute.h"
#include "http/UrlHelpers.h"

namespace pellucid {

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

std::string PostRequest(const TRoute& route, const TRequestUrl& url, const std::string& body) {
  return "POST " + RequestTarget(route, url.Host, url.Path) + " HTTP/1.1\r\n" +
         "Host: " + url.Host + "\r\n" + "Content-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + "Connection: close\r\n" +
         ProxyHeaderLines(route) + "\r\n" + body;
}

}  // namespace

bool PostReport(const THttpSettings& settings, const TReportPost& post) {
  constexpr int kFirstSuccess = 200;
  constexpr int kFirstAfterSuccess = 300;
  try {
    const TRequestUrl url = SplitRequestUrl(post.Url);
    const TRoute route = RouteFor(url, settings.Proxy);
    const auto inTime = [&post] { return Clock::now() < post.Deadline; };
    TConnection connection(route, settings.CaFile, MillisecondsLeft(post.Deadline), inTime,
                           post.Deadline);
    connection.SendAll(PostRequest(route, url, post.Body), MillisecondsLeft(post.Deadline));
    THeaderLines lines(connection, MillisecondsLeft(post.Deadline), inTime);
    const std::optional<int> status = ParseStatusLine(lines.Next());
    CheckProxyReply(route, status);
    return status && *status >= kFirstSuccess && *status < kFirstAfterSuccess && inTime();
  } catch (const std::exception&) {
    // Any failure leaves the report waiting for the next run; its cause is of no use there.
    return false;
  }
}

TReportSender HttpReportSender(THttpSettings settings) {
  return [settings = std::move(settings)](const TReportPost& post) {
    return PostReport(settings, post);
  };
}

}  // namespace pellucid
