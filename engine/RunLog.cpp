#include "engine/RunLog.h"

#include <time.h>

#include <QDebug>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace pellucid {

namespace {

// Lines before the download directory exists are kept up to this many.
constexpr std::size_t kMaxPending = 1000;

std::string OneLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      line += " | ";
    } else {
      line += text[i];
    }
  }
  return line;
}

// The local time to the millisecond. localtime_r reads the time zone once per process, where
// QDateTime asked the system for it on every line.
std::string Stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis));
  return text;
}

}  // namespace

TRunLog::TRunLog(std::function<std::filesystem::path()> directory, std::uintmax_t rotateBytes)
    : directory_(std::move(directory)), rotateBytes_(rotateBytes) {}

void TRunLog::Write(std::string_view kind, std::string_view utf8Text) {
  std::string line = Stamp() + " " + std::string(kind) + ": " + OneLine(utf8Text) + "\n";
  if (failed_) return;
  if (!file_.is_open() && !Open()) {
    if (pending_.size() < kMaxPending) pending_.push_back(std::move(line));
    return;
  }
  if (size_ + line.size() > rotateBytes_ && size_ > 0) Rotate();
  if (failed_) return;
  file_ << line;
  file_.flush();
  size_ += line.size();
  if (!file_) {
    failed_ = true;
    qWarning("run log %s: cannot be written", path_.string().c_str());
  }
}

bool TRunLog::Open() {
  const std::filesystem::path directory = directory_();
  std::error_code ec;
  if (directory.empty() || !std::filesystem::is_directory(directory, ec)) return false;
  path_ = directory / kFileName;
  file_.open(path_, std::ios::binary | std::ios::app);
  if (!file_) {
    failed_ = true;
    qWarning("run log %s: cannot be opened", path_.string().c_str());
    return false;
  }
  size_ = std::filesystem::file_size(path_, ec);
  if (ec) size_ = 0;
  std::vector<std::string> pending = std::move(pending_);
  pending_.clear();
  for (const std::string& line : pending) {
    if (size_ + line.size() > rotateBytes_ && size_ > 0) Rotate();
    file_ << line;
    size_ += line.size();
  }
  file_.flush();
  return true;
}

void TRunLog::Rotate() {
  file_.close();
  std::error_code ec;
  std::filesystem::path older = path_;
  older += ".1";
  std::filesystem::rename(path_, older, ec);
  if (ec) qWarning("run log %s: not rotated: %s", path_.string().c_str(), ec.message().c_str());
  file_.open(path_, std::ios::binary | std::ios::app);
  size_ = 0;
  if (!file_) {
    failed_ = true;
    qWarning("run log %s: cannot be opened", path_.string().c_str());
  }
}

}  // namespace pellucid
