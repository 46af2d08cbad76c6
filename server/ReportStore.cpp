#include "server/ReportStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace pellucid::server {

namespace {

constexpr const char* kSchema = R"(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=FULL;
CREATE TABLE IF NOT EXISTS reports (
  id TEXT PRIMARY KEY,
  received INTEGER NOT NULL,
  address TEXT NOT NULL,
  time INTEGER NOT NULL,
  install_id TEXT NOT NULL,
  release TEXT NOT NULL,
  serial INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  cause TEXT NOT NULL,
  detail TEXT NOT NULL,
  transport TEXT NOT NULL,
  fetched_bytes INTEGER NOT NULL,
  full_bytes INTEGER NOT NULL,
  patched_files INTEGER NOT NULL,
  whole_files INTEGER NOT NULL,
  stage_ms TEXT NOT NULL,
  version TEXT NOT NULL,
  previous_handover TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS reports_by_desk ON reports (install_id, received);
CREATE INDEX IF NOT EXISTS reports_by_release ON reports (release, received);
CREATE INDEX IF NOT EXISTS reports_by_desk_release ON reports (install_id, release);
)";

constexpr const char* kInsert =
    "INSERT OR IGNORE INTO reports (id, received, address, time, install_id, release, serial, "
    "outcome, cause, detail, transport, fetched_bytes, full_bytes, patched_files, whole_files, "
    "stage_ms, version, previous_handover) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";

std::string StagesText(const TReportRecord& record) {
  std::string text;
  for (const auto& [stage, ms] : record.StageMs) {
    text += (text.empty() ? "" : ",") + stage + "=" + std::to_string(ms);
  }
  return text;
}

class TStatement {
 public:
  TStatement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  ~TStatement() { sqlite3_finalize(statement_); }
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;

  bool Ready() const { return statement_ != nullptr; }
  void Bind(int at, const std::string& text) {
    sqlite3_bind_text(statement_, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Bind(int at, std::int64_t value) { sqlite3_bind_int64(statement_, at, value); }
  int Step() { return sqlite3_step(statement_); }
  void Reset() { sqlite3_reset(statement_); }
  std::int64_t Column(int at) { return sqlite3_column_int64(statement_, at); }
  std::string Text(int at) {
    const unsigned char* text = sqlite3_column_text(statement_, at);
    return text ? reinterpret_cast<const char*>(text) : "";
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace

TReportStore::TReportStore(const std::filesystem::path& file) {
  if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK ||
      sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open the reports database " + file.string() + ": " + why);
  }
  sqlite3_busy_timeout(db_, 1000);
  writer_ = std::thread([this] { Write(); });
}

TReportStore::~TReportStore() {
  {
    const std::lock_guard lock(queueMutex_);
    closing_ = true;
  }
  queued_.notify_one();
  writer_.join();
  sqlite3_close(db_);
}

void TReportStore::Store(TReportRecord record, std::string address, std::int64_t received,
                         TDone done) {
  {
    const std::lock_guard lock(queueMutex_);
    queue_.push_back({std::move(record), std::move(address), received, std::move(done)});
  }
  queued_.notify_one();
}

void TReportStore::Write() {
  std::chrono::steady_clock::time_point lastCommit{};
  for (;;) {
    std::vector<TPending> batch;
    {
      std::unique_lock lock(queueMutex_);
      queued_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      queued_.wait_until(lock, lastCommit + kCommitInterval, [this] { return closing_; });
      lastCommit = std::chrono::steady_clock::now();
      const std::size_t take = std::min(queue_.size(), kMaxBatch);
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(take)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    }
    const std::vector<TStored> stored = Commit(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].Done(stored[i]);
  }
}

std::vector<TReportStore::TStored> TReportStore::Commit(const std::vector<TPending>& batch) {
  std::vector<TStored> stored(batch.size(), TStored::Failed);
  const std::lock_guard lock(mutex_);
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return stored;
  TStatement insert(db_, kInsert);
  for (std::size_t i = 0; insert.Ready() && i < batch.size(); ++i) {
    const TReportRecord& record = batch[i].Record;
    insert.Reset();
    insert.Bind(1, record.Id);
    insert.Bind(2, batch[i].Received);
    insert.Bind(3, batch[i].Address);
    insert.Bind(4, record.Time);
    insert.Bind(5, record.InstallId);
    insert.Bind(6, record.Release);
    insert.Bind(7, record.Serial);
    insert.Bind(8, record.Outcome);
    insert.Bind(9, record.Cause);
    insert.Bind(10, record.Detail);
    insert.Bind(11, record.Transport);
    insert.Bind(12, record.FetchedBytes);
    insert.Bind(13, record.FullBytes);
    insert.Bind(14, record.PatchedFiles);
    insert.Bind(15, record.WholeFiles);
    insert.Bind(16, StagesText(record));
    insert.Bind(17, record.Version);
    insert.Bind(18, record.PreviousHandOver);
    if (insert.Step() == SQLITE_DONE) {
      // A retry waiting beside its first sending finds it inserted: a duplicate.
      stored[i] = sqlite3_changes(db_) == 1 ? TStored::Stored : TStored::Duplicate;
    }
    // Some errors end the whole transaction, and the rows before with it.
    if (sqlite3_get_autocommit(db_)) return std::vector<TStored>(batch.size(), TStored::Failed);
  }
  // With synchronous=FULL the commit returns once the batch is on disk: only then is any of it
  // acknowledged.
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::vector<TStored>(batch.size(), TStored::Failed);
  }
  return stored;
}

std::int64_t TReportStore::Count() {
  const std::lock_guard lock(mutex_);
  TStatement count(db_, "SELECT COUNT(*) FROM reports");
  if (!count.Ready() || count.Step() != SQLITE_ROW) return 0;
  return count.Column(0);
}

std::vector<TReportStore::TDeskCount> TReportStore::LatestByDesk() {
  const std::lock_guard lock(mutex_);
  TStatement query(db_,
                   "SELECT release, outcome, cause, COUNT(*) FROM reports WHERE rowid IN "
                   "(SELECT MAX(rowid) FROM reports GROUP BY install_id, release) "
                   "GROUP BY release, outcome, cause");
  std::vector<TDeskCount> counts;
  while (query.Ready() && query.Step() == SQLITE_ROW) {
    counts.push_back({query.Text(0), query.Text(1), query.Text(2), query.Column(3)});
  }
  return counts;
}

std::vector<std::string> TReportStore::ReleasesNewestFirst() {
  const std::lock_guard lock(mutex_);
  TStatement query(db_,
                   "SELECT release FROM reports WHERE release != '' GROUP BY release "
                   "ORDER BY MIN(rowid) DESC");
  std::vector<std::string> releases;
  while (query.Ready() && query.Step() == SQLITE_ROW) releases.push_back(query.Text(0));
  return releases;
}

std::vector<TReportStore::TCauseStatus> TReportStore::CausesOf(const std::string& release) {
  std::vector<TCauseStatus> found;
  TStatement causes(db_,
                    "SELECT cause, COUNT(*) FROM reports WHERE rowid IN (SELECT MAX(rowid) FROM "
                    "reports WHERE release = ?1 GROUP BY install_id) AND outcome = 'failed' "
                    "GROUP BY cause ORDER BY COUNT(*) DESC, cause LIMIT 10");
  causes.Bind(1, release);
  while (causes.Ready() && causes.Step() == SQLITE_ROW) {
    found.push_back({causes.Text(0), causes.Column(1), {}});
  }
  for (TCauseStatus& cause : found) {
    TStatement desks(db_,
                     "SELECT install_id, address, received, detail FROM reports WHERE rowid IN "
                     "(SELECT MAX(rowid) FROM reports WHERE release = ?1 GROUP BY install_id) "
                     "AND outcome = 'failed' AND cause = ?2 ORDER BY rowid DESC LIMIT ?3");
    desks.Bind(1, release);
    desks.Bind(2, cause.Cause);
    desks.Bind(3, static_cast<std::int64_t>(kDesksShown));
    while (desks.Ready() && desks.Step() == SQLITE_ROW) {
      cause.Some.push_back({desks.Text(0), desks.Text(1), desks.Column(2), desks.Text(3)});
    }
  }
  return found;
}

TReportStore::TStatus TReportStore::Status(std::int64_t now) {
  const std::lock_guard lock(mutex_);
  TStatus status;
  {
    TStatement releases(db_,
                        "SELECT release, MIN(received), COUNT(DISTINCT install_id) FROM reports "
                        "WHERE release != '' GROUP BY release ORDER BY MIN(rowid) DESC LIMIT ?1");
    releases.Bind(1, static_cast<std::int64_t>(kStatusReleases));
    while (releases.Ready() && releases.Step() == SQLITE_ROW) {
      status.Releases.push_back({releases.Text(0), releases.Column(1), releases.Column(2), {}});
    }
  }
  for (TReleaseStatus& release : status.Releases) {
    TStatement outcomes(db_,
                        "SELECT outcome, COUNT(*) FROM reports WHERE rowid IN (SELECT MAX(rowid) "
                        "FROM reports WHERE release = ?1 GROUP BY install_id) GROUP BY outcome");
    outcomes.Bind(1, release.Release);
    while (outcomes.Ready() && outcomes.Step() == SQLITE_ROW) {
      release.Outcomes[outcomes.Text(0)] = outcomes.Column(1);
    }
  }
  if (!status.Releases.empty()) {
    const TReleaseStatus& newest = status.Releases.front();
    status.Causes = CausesOf(newest.Release);
    // A desk's latest report of all: on another release, and older than the newest one.
    const char* silent =
        "SELECT install_id, address, received, detail FROM reports WHERE rowid IN (SELECT "
        "MAX(rowid) FROM reports GROUP BY install_id) AND release != ?1 AND release != '' AND "
        "received < ?2 ORDER BY rowid DESC";
    TStatement desks(db_, silent);
    desks.Bind(1, newest.Release);
    desks.Bind(2, newest.FirstSeen);
    while (desks.Ready() && desks.Step() == SQLITE_ROW) {
      if (status.SomeSilent.size() < kDesksShown) {
        status.SomeSilent.push_back({desks.Text(0), desks.Text(1), desks.Column(2), desks.Text(3)});
      }
      ++status.Silent;
    }
  }
  status.ListFailures = CausesOf("");
  constexpr std::int64_t kHour = 3600;
  const std::int64_t from = (now / kHour - static_cast<std::int64_t>(kStatusHours) + 1) * kHour;
  status.Hours.resize(kStatusHours);
  TStatement hours(db_,
                   "SELECT (received - ?1) / 3600, outcome, COUNT(*) FROM reports WHERE received "
                   ">= ?1 GROUP BY 1, 2");
  hours.Bind(1, from);
  while (hours.Ready() && hours.Step() == SQLITE_ROW) {
    const std::int64_t hour = hours.Column(0);
    if (hour >= 0 && hour < static_cast<std::int64_t>(kStatusHours)) {
      status.Hours[static_cast<std::size_t>(hour)][hours.Text(1)] = hours.Column(2);
    }
  }
  return status;
}

}  // namespace pellucid::server
