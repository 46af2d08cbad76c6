#pragma once
// The collector's database: every report in one SQLite file, in WAL mode, each committed
// before the updater is told it arrived, each stored once however often it is sent.
#include <cstdint>
#include <filesystem>
#include <map>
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

  // What the status page shows (StatusPage.h).
  struct TDesk {
    std::string InstallId;
    std::string Address;
    std::int64_t Received = 0;
    std::string Detail;
  };
  struct TReleaseStatus {
    std::string Release;
    std::int64_t FirstSeen = 0;
    std::int64_t Desks = 0;
    std::map<std::string, std::int64_t> Outcomes;  // by each desk's latest report for it
  };
  struct TCauseStatus {
    std::string Cause;
    std::int64_t Desks = 0;
    std::vector<TDesk> Some;  // the latest few
  };
  struct TStatus {
    std::vector<TReleaseStatus> Releases;  // newest first, at most kStatusReleases
    std::vector<TCauseStatus> Causes;      // of the newest release, most desks first
    // Of desks whose latest run read no release: the list was refused, unreadable or unreachable.
    std::vector<TCauseStatus> ListFailures;
    std::int64_t Silent = 0;  // desks last heard on an older release before the newest appeared
    std::vector<TDesk> SomeSilent;
    // Reports per hour and outcome, the last kStatusHours hours, oldest first.
    std::vector<std::map<std::string, std::int64_t>> Hours;
  };
  static constexpr std::size_t kStatusReleases = 5;
  static constexpr std::size_t kStatusHours = 24;
  static constexpr std::size_t kDesksShown = 3;
  TStatus Status(std::int64_t now);

 private:
  // The failure causes of the desks whose latest report names release, most desks first.
  std::vector<TCauseStatus> CausesOf(const std::string& release);

 public:
 private:
  std::mutex mutex_;  // the TCP service and the HTTP listener store from their own threads
  sqlite3* db_ = nullptr;
};

}  // namespace pellucid::server
