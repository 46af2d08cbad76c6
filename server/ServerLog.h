#pragma once
// The server's log on stderr: one line per event, "UTC-time who what".
#include <chrono>
#include <string>
#include <string_view>

namespace pellucid::server {

// Whole lines: lines written by several worker threads never interleave.
void LogLine(std::string_view who, std::string_view what);
// A time taken, as log lines give it: "1.234 s".
std::string Seconds(std::chrono::steady_clock::duration elapsed);

}  // namespace pellucid::server
