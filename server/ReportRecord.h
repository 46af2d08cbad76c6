#pragma once
// An outcome report as the collector takes it: the JSON object an updater posts, checked
// field by field. Anything else (a field it does not know, a value of the wrong form or
// beyond its bound) refuses the whole report, which is then stored nowhere.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pellucid::server {

// The largest report body the collector reads.
inline constexpr std::size_t kMaxReportBody = 16 * 1024;

struct TReportRecord {
  std::string Id;
  std::int64_t Time = 0;
  std::string InstallId;
  std::string Release;
  std::int64_t Serial = 0;
  std::string Outcome;
  std::string Cause;
  std::string Detail;
  std::string Transport;
  std::int64_t FetchedBytes = 0;
  std::int64_t FullBytes = 0;
  std::int64_t PatchedFiles = 0;
  std::int64_t WholeFiles = 0;
  std::map<std::string, std::int64_t> StageMs;
  std::string Version;
  std::string PreviousHandOver;  // "took", "not_taken" or empty
};

struct TReportRead {
  std::optional<TReportRecord> Record;
  std::string Refusal;  // why there is none, for the reply
};

TReportRead ReadReport(std::string_view body);

// The cause as a metric label: one of the updater's cause codes, else "other", so that the
// labels stay bounded whatever desks send.
std::string_view CauseLabel(std::string_view cause);
// The five outcomes a report may give.
bool IsOutcome(std::string_view outcome);

}  // namespace pellucid::server
