#include "server/ReportMetrics.h"

#include <algorithm>
#include <map>
#include <utility>

#include "server/ReportRecord.h"

namespace pellucid::server {

namespace {

constexpr std::size_t kLabelDigits = 16;

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

std::string ReleaseLabel(const std::string& release) {
  return release.empty() ? "none" : release.substr(0, kLabelDigits);
}

std::string ReportExposition(const std::vector<TReportStore::TDeskCount>& desks,
                             const std::vector<std::string>& releasesNewestFirst,
                             const std::array<std::uint64_t, kReportOutcomes.size()>& received) {
  const auto named = [&releasesNewestFirst](const std::string& release) {
    if (release.empty()) return std::string("none");
    const auto end = releasesNewestFirst.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                       kNamedReleases, releasesNewestFirst.size()));
    return std::find(releasesNewestFirst.begin(), end, release) != end ? ReleaseLabel(release)
                                                                       : std::string("older");
  };
  std::map<std::pair<std::string, std::string>, std::int64_t> byOutcome;
  std::map<std::pair<std::string, std::string>, std::int64_t> failures;
  for (const TReportStore::TDeskCount& count : desks) {
    const std::string release = named(count.Release);
    byOutcome[{release, count.Outcome}] += count.Desks;
    if (count.Outcome == "failed")
      failures[{release, std::string(CauseLabel(count.Cause))}] += count.Desks;
  }
  std::string out;
  Family(out, "pellucidsync_desks", "gauge",
         "Desks whose latest report for the release has the outcome.");
  for (const auto& [key, value] : byOutcome) {
    out += "pellucidsync_desks{release=\"" + key.first + "\",outcome=\"" + key.second + "\"} " +
           std::to_string(value) + "\n";
  }
  Family(out, "pellucidsync_desk_failures", "gauge",
         "Desks whose latest report for the release failed, by the typed cause.");
  for (const auto& [key, value] : failures) {
    out += "pellucidsync_desk_failures{release=\"" + key.first + "\",cause=\"" + key.second +
           "\"} " + std::to_string(value) + "\n";
  }
  Family(out, "pellucidsync_release_newest", "gauge",
         "1 for the release whose first report arrived last.");
  if (!releasesNewestFirst.empty()) {
    out += "pellucidsync_release_newest{release=\"" + ReleaseLabel(releasesNewestFirst.front()) +
           "\"} 1\n";
  }
  Family(out, "pellucidsync_reports_total", "counter",
         "Reports stored since the server started, by outcome.");
  for (std::size_t i = 0; i < kReportOutcomes.size(); ++i) {
    out += std::string("pellucidsync_reports_total{outcome=\"") + kReportOutcomes[i] + "\"} " +
           std::to_string(received[i]) + "\n";
  }
  return out;
}

}  // namespace pellucid::server
