#pragma once
// The server's log on stderr: one line per event, "UTC-time who what".
#include <string_view>

namespace pellucid::server {

// Whole lines: lines written by several worker threads never interleave.
void LogLine(std::string_view who, std::string_view what);

}  // namespace pellucid::server
