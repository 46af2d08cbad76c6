#pragma once
// Reports that wait for their collector, in the download directory: one hidden file per
// report, named so that they sort oldest first. The newest kMaxWaitingReports are kept; each is
// bounded in size, so the queue is too.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace pellucid {

inline constexpr std::size_t kMaxWaitingReports = 16;
inline constexpr std::size_t kMaxReportBytes = 8 * 1024;

struct TWaitingReport {
  std::filesystem::path File;
  std::string Body;
};

class TReportQueue {
 public:
  explicit TReportQueue(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // Writes body as the newest report and drops the oldest beyond the bound; false when it
  // could not be written (the report is then sent once, from memory).
  bool Put(const std::string& id, const std::string& body) const;
  // The reports waiting, oldest first; files that are not reports are left alone.
  std::vector<TWaitingReport> Waiting() const;
  // The report was acknowledged.
  static void Remove(const TWaitingReport& report);

 private:
  std::filesystem::path directory_;
};

}  // namespace pellucid
