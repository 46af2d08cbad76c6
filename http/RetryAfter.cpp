#include "http/RetryAfter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct TDateFields {
  int Year = 0;
  char Month[4] = {};
  int Day = 0;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
};

// The instant the fields name, when they name one (UTC, as every HTTP date is). Whole seconds:
// the clock's own nanoseconds end in the year 2262.
std::optional<std::chrono::sys_seconds> Instant(const TDateFields& f) {
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == f.Month) month = i + 1;
  }
  const std::chrono::year_month_day date{std::chrono::year(f.Year), std::chrono::month(month),
                                         std::chrono::day(static_cast<unsigned>(f.Day))};
  // 60 is a leap second, which the clock counts as the next second's start.
  if (!date.ok() || f.Hour > 23 || f.Minute > 59 || f.Second > 60 || f.Hour < 0 || f.Minute < 0 ||
      f.Second < 0) {
    return std::nullopt;
  }
  return std::chrono::sys_days(date) + std::chrono::hours(f.Hour) + std::chrono::minutes(f.Minute) +
         seconds(f.Second);
}

// A two-digit year more than 50 years ahead of now is the latest past year with those digits.
int FullYear(int twoDigits, system_clock::time_point now) {
  const int thisYear = static_cast<int>(
      std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
  int year = thisYear - thisYear % 100 + twoDigits;
  if (year > thisYear + 50) year -= 100;
  return year;
}

std::optional<std::chrono::sys_seconds> HttpDate(const std::string& text,
                                                 system_clock::time_point now) {
  TDateFields f;
  char weekday[10] = {};
  int used = -1;
  const auto whole = [&](int fields, int wanted) {
    return fields == wanted && used == static_cast<int>(text.size());
  };
  // Sun, 06 Nov 1994 08:49:37 GMT
  if (whole(std::sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", weekday,
                        &f.Day, f.Month, &f.Year, &f.Hour, &f.Minute, &f.Second, &used),
            7)) {
    return Instant(f);
  }
  // Sunday, 06-Nov-94 08:49:37 GMT
  used = -1;
  if (whole(std::sscanf(text.c_str(), "%9[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", weekday,
                        &f.Day, f.Month, &f.Year, &f.Hour, &f.Minute, &f.Second, &used),
            7)) {
    f.Year = FullYear(f.Year, now);
    return Instant(f);
  }
  // Sun Nov  6 08:49:37 1994
  used = -1;
  if (whole(std::sscanf(text.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", weekday,
                        f.Month, &f.Day, &f.Hour, &f.Minute, &f.Second, &f.Year, &used),
            7)) {
    return Instant(f);
  }
  return std::nullopt;
}

}  // namespace

std::optional<seconds> ParseRetryAfter(std::string_view value, system_clock::time_point now) {
  const std::string_view text = TrimControls(value);
  if (text.empty()) return std::nullopt;
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    const std::optional<std::int64_t> delay = DecimalDigits<std::int64_t>(text);
    if (!delay) return std::nullopt;
    return seconds(*delay);
  }
  const std::optional<std::chrono::sys_seconds> date = HttpDate(std::string(text), now);
  if (!date) return std::nullopt;
  // A date is a whole second, so the part of a second now is into counts as a whole one.
  return std::max(*date - std::chrono::floor<seconds>(now), seconds(0));
}

}  // namespace pellucid
