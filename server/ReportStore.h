#pragma once
// The collector's database: every report in one SQLite file, in WAL mode, each committed
// before the updater is told it arrived, each stored once however often it is sent. Reports
// are committed on a writer thread of the store's own, those that wait together in one
// transaction: one sync to disk for them all, and none on the threads that serve files.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/ReportRecord.h"

struct sqlite3;

namespace pellucid::server {

class TReportStore {
 public:
  enum class TStored { Stored, Duplicate, Failed };

  using TDone = std::function<void(TStored)>;

  // Opens or creates the file; throws std::runtime_error naming it when it cannot.
  explicit TReportStore(const std::filesystem::path& file);
  // Commits what waits, then closes the file.
  ~TReportStore();
  TReportStore(const TReportStore&) = delete;
  TReportStore& operator=(const TReportStore&) = delete;

  // Commits the report, received now from address, on the writer thread; done runs there once
  // the commit has returned, with Failed when nothing was stored.
  void Store(TReportRecord record, std::string address, std::int64_t received, TDone done);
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
  struct TPending {
    TReportRecord Record;
    std::string Address;
    std::int64_t Received = 0;
    TDone Done;
  };
  // Reports committed in one transaction at most: a long one would hold the first waiting.
  static constexpr std::size_t kMaxBatch = 512;
  // Commits start this far apart at least: a steady stream of reports then shares its syncs to
  // disk, whose CPU would otherwise be taken from the file service one report at a time. A
  // report that finds the writer idle is committed at once.
  static constexpr std::chrono::milliseconds kCommitInterval{10};

  // The failure causes of the desks whose latest report names release, most desks first.
  std::vector<TCauseStatus> CausesOf(const std::string& release);
  // The writer thread: the waiting reports, a batch at a time, until the store closes.
  void Write();
  // One transaction of batch; each report's outcome, all Failed when the commit failed.
  std::vector<TStored> Commit(const std::vector<TPending>& batch);

  std::mutex mutex_;  // the writer and the readers (metrics, the status page) share db_
  sqlite3* db_ = nullptr;
  std::mutex queueMutex_;
  std::condition_variable queued_;
  std::vector<TPending> queue_;
  bool closing_ = false;
  std::thread writer_;  // last: it starts once the rest is ready
};

}  // namespace pellucid::server
