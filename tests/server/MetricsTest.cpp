// The server's metrics without a socket: the exposition text (label escaping, every reason
// present, cumulative histogram buckets) and the metrics endpoint's request reader and replies.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/Metrics.h"
#include "server/MetricsHttp.h"
#include "tests/server/MetricSamples.h"

namespace pellucid::server {
namespace {

using namespace std::chrono_literals;

using test::MetricSamples;

TEST(Metrics, EscapesLabelValues) {
  const struct {
    const char* name;
    std::string value;
    std::string written;
  } cases[] = {
      {"plain", "server full", "server full"},
      {"double quote", "say \"hi\"", "say \\\"hi\\\""},
      {"backslash", "C:\\dir", "C:\\\\dir"},
      {"line feed", "a\nb", "a\\nb"},
      {"backslash before n stays two characters", "a\\n", "a\\\\n"},
      {"UTF-8 as it is", "版本 6.1", "版本 6.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeLabelValue(c.value), c.written);
  }
}

TEST(Metrics, CountsEveryReasonAndOutcomeUnderItsLabel) {
  TServerMetrics metrics;
  metrics.Accepted();
  metrics.Accepted();
  metrics.Refused(TRefusal::TooManyFromAddress);
  for (int i = 0; i < 3; ++i) metrics.Dropped(TDrop::BadPacketTag);
  metrics.Dropped(TDrop::FileNotOffered);
  metrics.ListRequested();
  metrics.FileEnded(TFileOutcome::ClosedByClient, 2s);
  metrics.FileEnded(TFileOutcome::Failed, 1s);
  metrics.Sent(1000);
  metrics.Sent(24);
  const auto samples = MetricSamples(metrics.Exposition(7));

  EXPECT_EQ(samples.at("pellucidsync_connections_open"), "7");
  EXPECT_EQ(samples.at("pellucidsync_connections_accepted_total"), "2");
  EXPECT_EQ(samples.at("pellucidsync_list_requests_total"), "1");
  EXPECT_EQ(samples.at("pellucidsync_sent_bytes_total"), "1024");
  EXPECT_EQ(samples.at("pellucidsync_connections_refused_total{reason=\"server full\"}"), "0");
  EXPECT_EQ(samples.at("pellucidsync_connections_refused_total{reason=\"too many connections from "
                       "this address\"}"),
            "1");
  // Every reason is there from the start, so that a rate over it has a series to work on.
  for (const std::string_view reason : kDropTexts) {
    SCOPED_TRACE(reason);
    const std::string key =
        "pellucidsync_connections_dropped_total{reason=\"" + std::string(reason) + "\"}";
    const char* expected = reason == "bad packet tag"     ? "3"
                           : reason == "file not offered" ? "1"
                                                          : "0";
    EXPECT_EQ(samples.at(key), expected);
  }
  EXPECT_EQ(samples.at("pellucidsync_files_sent_total{outcome=\"complete\"}"), "0");
  EXPECT_EQ(samples.at("pellucidsync_files_sent_total{outcome=\"closed_by_client\"}"), "1");
  EXPECT_EQ(samples.at("pellucidsync_files_sent_total{outcome=\"failed\"}"), "1");
  // Only complete transfers are timed.
  EXPECT_EQ(samples.at("pellucidsync_transfer_duration_seconds_count"), "0");
  EXPECT_EQ(samples.at("pellucidsync_build_info{version=\"" PELLUCIDSYNC_VERSION "\"}"), "1");
  const double started = std::stod(samples.at("pellucidsync_start_time_seconds"));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(started, now - 60);
  EXPECT_LE(started, now);
}

TEST(Metrics, TransferDurationBucketsAreCumulative) {
  TServerMetrics metrics;
  // On a bound counts in that bound's bucket (le: less or equal).
  for (const auto took : {5ms, 10ms, 300ms, 300ms, 30000ms, 400000ms}) {
    metrics.FileEnded(TFileOutcome::Complete, took);
  }
  const auto samples = MetricSamples(metrics.Exposition(0));
  const std::vector<std::pair<std::string, std::string>> buckets = {
      {"0.01", "2"}, {"0.025", "2"}, {"0.05", "2"}, {"0.1", "2"}, {"0.25", "2"},
      {"0.5", "4"},  {"1", "4"},     {"2.5", "4"},  {"5", "4"},   {"10", "4"},
      {"30", "5"},   {"60", "5"},    {"120", "5"},  {"300", "5"}, {"+Inf", "6"},
  };
  for (const auto& [le, count] : buckets) {
    SCOPED_TRACE(le);
    EXPECT_EQ(samples.at("pellucidsync_transfer_duration_seconds_bucket{le=\"" + le + "\"}"),
              count);
  }
  EXPECT_EQ(samples.at("pellucidsync_transfer_duration_seconds_count"), "6");
  EXPECT_DOUBLE_EQ(std::stod(samples.at("pellucidsync_transfer_duration_seconds_sum")), 430.615);
  EXPECT_EQ(samples.at("pellucidsync_files_sent_total{outcome=\"complete\"}"), "6");
}

// --- the request reader ---

using Status = THttpRequestReader::Status;

struct TRead {
  Status Got = Status::NeedMore;
  THttpRequest Request;
};

TRead ReadOne(const std::string& bytes) {
  THttpRequestReader reader;
  reader.Append(bytes);
  TRead read;
  read.Got = reader.Next(read.Request);
  return read;
}

TEST(MetricsHttp, ReadsRequests) {
  const struct {
    const char* name;
    std::string bytes;
    Status status;
    bool keepAlive;
  } cases[] = {
      // --- valid ---
      {"HTTP/1.1 stays open", "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", Status::Done, true},
      {"HTTP/1.0 closes", "GET /metrics HTTP/1.0\r\n\r\n", Status::Done, false},
      {"HTTP/1.0 asking to stay open", "GET /metrics HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       Status::Done, true},
      {"asked to close", "GET /metrics HTTP/1.1\r\nconnection: TE, close\r\n\r\n", Status::Done,
       false},
      {"POST with a body read whole", "POST /report HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       Status::Done, true},
      {"folded header, joined", "GET /metrics HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", Status::Done,
       true},
      {"empty body", "GET /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Status::Done, true},
      {"chunked body",
       "POST /report HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       Status::Done, true},
      // --- incomplete ---
      {"head not ended", "GET /metrics HTTP/1.1\r\nHost: a\r\n", Status::NeedMore, false},
      {"nothing yet", "", Status::NeedMore, false},
      {"body not ended", "POST /report HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", Status::NeedMore,
       false},
      {"chunks not ended", "POST /report HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       Status::NeedMore, false},
      // --- malformed ---
      {"no version", "GET /metrics\r\n\r\n", Status::Bad, false},
      {"empty target", "GET  /metrics HTTP/1.1\r\n\r\n", Status::Bad, false},
      {"another protocol", "GET /metrics HTTP/2.0\r\n\r\n", Status::Bad, false},
      {"empty request line", "\r\n\r\n", Status::Bad, false},
      {"header without colon", "GET /metrics HTTP/1.1\r\nHost\r\n\r\n", Status::Bad, false},
      {"space before the colon", "GET /metrics HTTP/1.1\r\nHost : a\r\n\r\n", Status::Bad, false},
      {"bare LF line ends", "GET /metrics HTTP/1.1\nHost: a\n\n", Status::Bad, false},
      {"CR inside a line", "GET /metrics HTTP/1.1\r\nHost: a\rX-Forged: b\r\n\r\n", Status::Bad,
       false},
      {"length not a number", "GET /metrics HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Status::Bad,
       false},
      // --- limits: the request line and the header fields are each bounded ---
      {"fields of the largest size",
       "GET /metrics HTTP/1.1\r\nX: " + std::string(THttpRequestReader::kMaxHead - 7, 'a') +
           "\r\n\r\n",
       Status::Done, true},
      {"fields one byte larger",
       "GET /metrics HTTP/1.1\r\nX: " + std::string(THttpRequestReader::kMaxHead - 6, 'a') +
           "\r\n\r\n",
       Status::TooLarge, false},
      {"a body of the largest size",
       "POST /report HTTP/1.1\r\nContent-Length: " + std::to_string(THttpRequestReader::kMaxBody) +
           "\r\n\r\n" + std::string(THttpRequestReader::kMaxBody, 'b'),
       Status::Done, true},
      {"a body one byte larger",
       "POST /report HTTP/1.1\r\nContent-Length: " +
           std::to_string(THttpRequestReader::kMaxBody + 1) + "\r\n\r\n",
       Status::BodyTooLarge, false},
      {"no line end within the limit", std::string(THttpRequestReader::kMaxHead + 1, 'G'),
       Status::TooLarge, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TRead read = ReadOne(c.bytes);
    EXPECT_EQ(read.Got, c.status);
    if (c.status == Status::Done) {
      EXPECT_EQ(read.Request.KeepAlive, c.keepAlive);
    }
  }
}

TEST(MetricsHttp, ReadsPipelinedRequestsInAnyPieces) {
  const std::string bytes =
      "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\nHEAD /other?x=1 HTTP/1.1\r\nConnection: "
      "close\r\n\r\n";
  for (const std::size_t piece : {bytes.size(), std::size_t{7}, std::size_t{1}}) {
    SCOPED_TRACE(piece);
    THttpRequestReader reader;
    std::vector<THttpRequest> requests;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      reader.Append(std::string_view(bytes).substr(at, piece));
      THttpRequest request;
      while (reader.Next(request) == Status::Done) requests.push_back(request);
    }
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Target, "/metrics");
    EXPECT_TRUE(requests[0].KeepAlive);
    EXPECT_EQ(requests[1].Method, "HEAD");
    EXPECT_EQ(requests[1].Target, "/other?x=1");
    EXPECT_FALSE(requests[1].KeepAlive);
  }
}

// --- the replies ---

TEST(MetricsHttp, AnswersOnlyTheMetrics) {
  const std::string body = "# HELP x y\n# TYPE x gauge\nx 1\n";
  const struct {
    const char* name;
    std::string method;
    std::string target;
    bool keepAlive;
    std::string reply;  // whole
  } cases[] = {
      {"GET", "GET", "/metrics", true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: 30\r\n"
       "Connection: keep-alive\r\n\r\n" +
           body},
      {"with a query", "GET", "/metrics?debug=1", false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: 30\r\n"
       "Connection: close\r\n\r\n" +
           body},
      {"HEAD: the length without the body", "HEAD", "/metrics", true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: 30\r\n"
       "Connection: keep-alive\r\n\r\n"},
      {"another path", "GET", "/", true,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
       "Connection: keep-alive\r\n\r\nNot Found\n"},
      {"a longer path", "GET", "/metrics/x", true,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
       "Connection: keep-alive\r\n\r\nNot Found\n"},
      {"another method", "POST", "/metrics", false,
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 19\r\nConnection: close\r\nAllow: GET, HEAD\r\n\r\nMethod Not Allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int rendered = 0;
    const std::string reply = ReplyTo({c.method, c.target, c.keepAlive}, [&] {
      ++rendered;
      return body;
    });
    EXPECT_EQ(reply, c.reply);
    // The text is made only when it is sent (or measured, for HEAD).
    EXPECT_EQ(rendered, reply.starts_with("HTTP/1.1 200") ? 1 : 0);
  }
  EXPECT_EQ(ReplyToUnreadable(Status::Bad),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 12\r\nConnection: close\r\n\r\nBad Request\n");
  EXPECT_TRUE(ReplyToUnreadable(Status::TooLarge)
                  .starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

}  // namespace
}  // namespace pellucid::server
