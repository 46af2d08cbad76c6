#pragma once
// The run log file: every line a run shows or records, with a timestamp, appended to a file
// in the download directory so that support staff have it after the window has closed.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pellucid {

class TRunLog {
 public:
  inline static constexpr const char* kFileName = "pellucidsync.log";
  inline static constexpr std::uintmax_t kDefaultRotateBytes = 1024 * 1024;

  // directory() names the download directory; it is asked again until it exists, since the
  // run creates it only once it has read its configuration. A file that grows beyond
  // rotateBytes becomes kFileName + ".1" (replacing an older one) and a new one is started.
  explicit TRunLog(std::function<std::filesystem::path()> directory,
                   std::uintmax_t rotateBytes = kDefaultRotateBytes);
  TRunLog(const TRunLog&) = delete;
  TRunLog& operator=(const TRunLog&) = delete;

  // One line "YYYY-MM-DD HH:MM:SS.mmm KIND: TEXT" (UTF-8); line breaks inside text become
  // " | " so that every entry stays one line.
  void Write(std::string_view kind, std::string_view utf8Text);

 private:
  bool Open();
  void Rotate();

  std::function<std::filesystem::path()> directory_;
  std::uintmax_t rotateBytes_;
  std::filesystem::path path_;
  std::ofstream file_;
  std::uintmax_t size_ = 0;
  bool failed_ = false;               // the file could not be written: said once
  std::vector<std::string> pending_;  // lines from before the directory existed
};

}  // namespace pellucid
