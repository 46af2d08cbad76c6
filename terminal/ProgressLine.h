#pragma once
// The one-line progress display of the terminal front end: what it says and how it fits.
#include <cstdint>
#include <string>
#include <string_view>

namespace pellucid {

struct TProgressLine {
  int FileNumber = 0;  // 1-based; 0 when unknown
  int FileCount = 0;
  std::string Name;  // UTF-8
  std::int64_t Done = 0;
  std::int64_t Total = 0;  // 0 when unknown
  double BytesPerSecond = 0;
};

// Terminal columns a UTF-8 text takes: wide (CJK) characters two, invalid bytes one.
int DisplayWidth(std::string_view utf8);

// The line (UTF-8, no line end) in fewer than `columns` terminal columns, so that the
// terminal never wraps it: the name is elided in the middle first, then the speed, the
// bytes and the file number are left out.
std::string FormatProgressLine(const TProgressLine& progress, int columns);

}  // namespace pellucid
