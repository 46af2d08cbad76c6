#pragma once
// When a busy web server asks to be tried again: the statuses that say so and the value of
// their Retry-After field, read from bytes alone.
#include <chrono>
#include <optional>
#include <string_view>

namespace pellucid {

// 503 Service Unavailable and 429 Too Many Requests: the server is there but busy.
constexpr bool IsBusyStatus(int status) { return status == 503 || status == 429; }

// The wait a Retry-After value asks for: delay-seconds, or an HTTP date (IMF-fixdate, the
// obsolete RFC 850 and asctime forms) taken relative to now, a date already past being no
// wait at all. Nothing when the value is neither.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

}  // namespace pellucid
