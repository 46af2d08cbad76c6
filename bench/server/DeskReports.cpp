#include "bench/server/DeskReports.h"

#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "protocol/Packet.h"
#include "protocol/ReportCommand.h"
#include "tests/support/LoopbackClient.h"

namespace pellucid::bench {

namespace {

std::string Hex32(unsigned value, char fill) {
  char text[33];
  std::snprintf(text, sizeof text, "%08x", value);
  return std::string(24, fill) + text;
}

}  // namespace

std::string DeskReport(unsigned desk) {
  static constexpr const char* kOutcomes[] = {"upgrader_started", "upgrader_started",
                                              "nothing_to_do", "failed", "cancelled"};
  const char* outcome = kOutcomes[desk % 5];
  const std::string cause = desk % 5 == 3   ? "cannot-store"
                            : desk % 5 == 4 ? "hand-over-declined"
                                            : "none";
  return std::string("{\"format\":1,\"id\":\"") + Hex32(desk, 'e') + "\",\"time\":1767250800," +
         "\"install_id\":\"" + Hex32(desk, 'd') + "\",\"release\":\"" + std::string(64, 'a') +
         "\",\"serial\":1,\"outcome\":\"" + outcome + "\",\"cause\":\"" + cause +
         "\",\"detail\":\"\",\"transport\":\"http\",\"fetched_bytes\":40000,\"full_bytes\":40000,"
         "\"patched_files\":0,\"whole_files\":1,\"stage_ms\":{\"list\":12,\"download\":300},"
         "\"version\":\"1.0.0.7\"}";
}

std::string ReportRequest(const std::string& body) {
  return "POST /report HTTP/1.1\r\nHost: c\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

int HttpExchange(quint16 port, const std::string& source, const std::string& request,
                 std::string* reply) {
  const int fd = test::ConnectFrom(port, source.c_str(), 5);
  if (fd < 0) return 0;
  int status = 0;
  if (test::SendAll(fd, request)) {
    std::string got;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
      got.append(chunk, static_cast<std::size_t>(n));
    }
    if (got.size() > 12 && got.starts_with("HTTP/1.1 ")) status = std::atoi(got.c_str() + 9);
    if (reply) *reply = std::move(got);
  }
  ::close(fd);
  return status;
}

int TcpReport(quint16 port, const std::string& source, const std::string& body) {
  const int fd = test::ConnectFrom(port, source.c_str(), 5);
  if (fd < 0) return 0;
  int status = 0;
  if (test::SendAll(fd, EncodeRequest(CMD_REPORT, body))) {
    const std::optional<test::TLoopbackReply> reply = test::ReadReply(fd);
    if (reply && reply->Command == CMD_REPORT) status = std::atoi(reply->Payload.c_str());
  }
  ::close(fd);
  return status;
}

long long StoredReports(const std::filesystem::path& db) {
  sqlite3* handle = nullptr;
  long long count = -1;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(handle, "SELECT COUNT(*), COUNT(DISTINCT id) FROM reports", -1, &query,
                       nullptr);
    if (query && sqlite3_step(query) == SQLITE_ROW &&
        sqlite3_column_int64(query, 0) == sqlite3_column_int64(query, 1)) {
      count = sqlite3_column_int64(query, 0);
    }
    sqlite3_finalize(query);
  }
  sqlite3_close(handle);
  return count;
}

}  // namespace pellucid::bench
