#include "server/ReportIntake.h"

#include <algorithm>
#include <ctime>
#include <fstream>

#include "protocol/ListRollout.h"
#include "protocol/UpdateListFormat.h"
#include "server/CallbackAwait.h"
#include "server/ReportRecord.h"
#include "server/StatusPage.h"

namespace pellucid::server {

namespace {

constexpr std::string_view kJson = "application/json";
// Addresses remembered at most; the fullest buckets are the ones forgotten.
constexpr std::size_t kMaxBuckets = 65536;

}  // namespace

bool TReportIntake::Admit(const std::string& address) {
  const std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  if (buckets_.size() >= kMaxBuckets && !buckets_.contains(address)) {
    std::erase_if(buckets_, [now](const auto& entry) {
      return now - entry.second.Filled >
             std::chrono::seconds(static_cast<int>(kBurst / kPerSecond));
    });
  }
  auto [it, added] = buckets_.try_emplace(address, TBucket{kBurst, now});
  TBucket& bucket = it->second;
  const double seconds = std::chrono::duration<double>(now - bucket.Filled).count();
  bucket.Tokens = std::min(kBurst, bucket.Tokens + seconds * kPerSecond);
  bucket.Filled = now;
  if (bucket.Tokens < 1) return false;
  bucket.Tokens -= 1;
  return true;
}

std::string TReportIntake::StatusReply(const THttpRequest& request) {
  const bool keep = request.KeepAlive;
  if (request.Method != "GET" && request.Method != "HEAD") {
    return Reply("405 Method Not Allowed", kPlainText, "Method Not Allowed\n", keep, true,
                 "Allow: GET, HEAD\r\n");
  }
  std::string list(kMaxListFileBytes, '\0');
  std::ifstream in(listFile_, std::ios::binary);
  in.read(list.data(), static_cast<std::streamsize>(list.size()));
  list.resize(static_cast<std::size_t>(in.gcount()));
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string page = StatusPage(store_.Status(now), HttpListRollout(list), now,
                                      PrefersEnglish(request.AcceptLanguage));
  return Reply("200 OK", "text/html; charset=utf-8", page, keep, request.Method == "GET",
               "Cache-Control: no-store\r\n");
}

boost::asio::awaitable<std::string> TReportIntake::ReplyTo(THttpRequest request,
                                                           std::string address) {
  const bool keep = request.KeepAlive;
  if (request.Target.substr(0, request.Target.find('?')) == "/status") {
    co_return StatusReply(request);
  }
  if (request.Method != "POST") {
    co_return Reply("405 Method Not Allowed", kPlainText, "Method Not Allowed\n", keep, true,
                    "Allow: POST\r\n");
  }
  const TTaken taken = co_await Take(std::move(request.Body), std::move(address));
  switch (taken.Status) {
    case 201:
      co_return Reply("201 Created", kJson, "{\"stored\":true}\n", keep);
    case 200:
      co_return Reply("200 OK", kJson, "{\"stored\":false}\n", keep);
    case 429:
      co_return Reply("429 Too Many Requests", kPlainText, taken.Text + "\n", keep, true,
                      "Retry-After: 5\r\n");
    case 400:
      co_return Reply("400 Bad Request", kPlainText, taken.Text + "\n", keep);
    default:
      co_return Reply("503 Service Unavailable", kPlainText, taken.Text + "\n", keep, true,
                      "Retry-After: 5\r\n");
  }
}

boost::asio::awaitable<TReportIntake::TTaken> TReportIntake::Take(std::string body,
                                                                  std::string address) {
  co_return co_await AwaitCallback<TTaken>(
      [this, &body, &address](TTakenDone done) { Take(body, address, std::move(done)); });
}

void TReportIntake::Take(const std::string& body, const std::string& address, TTakenDone done) {
  if (!Admit(address)) return done({429, "Too Many Requests"});
  TReportRead read = ReadReport(body);
  if (!read.Record) return done({400, read.Refusal});
  const std::string outcome = read.Record->Outcome;
  store_.Store(std::move(*read.Record), address, static_cast<std::int64_t>(std::time(nullptr)),
               [this, outcome, done = std::move(done)](TReportStore::TStored stored) {
                 switch (stored) {
                   case TReportStore::TStored::Stored:
                     for (std::size_t i = 0; i < kReportOutcomes.size(); ++i) {
                       if (outcome == kReportOutcomes[i]) stored_[i].fetch_add(1);
                     }
                     return done({201, "stored"});
                   case TReportStore::TStored::Duplicate:
                     return done({200, "already stored"});
                   case TReportStore::TStored::Failed:
                     break;
                 }
                 done({503, "the report could not be stored"});
               });
}

std::string TReportIntake::Exposition() {
  std::array<std::uint64_t, kReportOutcomes.size()> stored{};
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = stored_[i].load();
  return ReportExposition(store_.LatestByDesk(), store_.ReleasesNewestFirst(), stored);
}

}  // namespace pellucid::server
