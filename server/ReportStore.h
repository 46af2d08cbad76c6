#pragma once
// The collector's database: every report in one SQLite file, in WAL mode, each committed
// before the updater is told it arrived, each stored once however often it is sent.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/ReportRecord.h"

struct sqlite3;

namespace pellucid::server {

class TReportStore {
 public:
  enum class TStored { Stored, Duplicate, Failed };

  // Opens or creates the file; throws std::runtime_error naming it when it cannot.
  explicit TReportStore(const std::filesystem::path& file);
  ~TReportStore();
  TReportStore(const TReportStore&) = delete;
  TReportStore& operator=(const TReportStore&) = delete;

  // Commits the report, received now from address; Failed leaves nothing stored.
  TStored Store(const TReportRecord& record, const std::string& address, std::int64_t received);
  std::int64_t Count();

  // Desks by the outcome and cause of their latest report for a release.
  struct TDeskCount {
    std::string Release;  // empty for runs that read no release (a refused list)
    std::string Outcome;
    std::string Cause;
    std::int64_t Desks = 0;
  };
  std::vector<TDeskCount> LatestByDesk();
  // The releases reported, the one whose first report came last first.
  std::vector<std::string> ReleasesNewestFirst();

 private:
  std::mutex mutex_;  // the TCP service and the HTTP listener store from their own threads
  sqlite3* db_ = nullptr;
};

}  // namespace pellucid::server
