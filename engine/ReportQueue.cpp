#include "engine/ReportQueue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include "toolkit/AtomicFile.h"

namespace pellucid {

namespace fs = std::filesystem;

namespace {

// Hidden, as the lock is: the unpacking and the upgrader take no such file for a prepared one.
constexpr std::string_view kPrefix = ".report-";
constexpr std::string_view kSuffix = ".json";

bool IsReportFile(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

std::vector<fs::path> ReportFiles(const fs::path& directory) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsReportFile(it->path()) && it->is_regular_file(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

bool TReportQueue::Put(const std::string& id, const std::string& body) const {
  if (body.size() > kMaxReportBytes) return false;
  // Microseconds since 1970, zero-padded: names sort as the reports were made.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  char stamp[24];
  std::snprintf(stamp, sizeof stamp, "%020lld", static_cast<long long>(micros));
  const fs::path file =
      directory_ / (std::string(kPrefix) + stamp + "-" + id + std::string(kSuffix));
  try {
    TAtomicFile out(file);
    out.Write(body.data(), body.size());
    out.Commit();
  } catch (const std::exception&) {
    return false;
  }
  std::vector<fs::path> files = ReportFiles(directory_);
  std::error_code ec;
  for (std::size_t i = 0; i + kMaxWaitingReports < files.size(); ++i) fs::remove(files[i], ec);
  return true;
}

std::vector<TWaitingReport> TReportQueue::Waiting() const {
  std::vector<TWaitingReport> waiting;
  for (const fs::path& file : ReportFiles(directory_)) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec || size > kMaxReportBytes) {
      fs::remove(file, ec);
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    waiting.push_back(
        {file, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}});
  }
  return waiting;
}

void TReportQueue::Remove(const TWaitingReport& report) {
  std::error_code ec;
  fs::remove(report.File, ec);
}

}  // namespace pellucid
