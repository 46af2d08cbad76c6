// The cap's text and the pacing that holds reads to it, on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "toolkit/RateCap.h"

namespace pellucid {
namespace {

using namespace std::chrono_literals;
using TClock = TRatePacer::TClock;

TEST(RateCap, ParsesRates) {
  struct TCase {
    const char* text;
    std::optional<std::int64_t> rate;
  };
  const TCase cases[] = {
      // --- no cap
      {"", 0},
      {"0", 0},
      {"  ", 0},
      {"0K", 0},
      // --- bytes, K and M in units of 1,024
      {"512", 512},
      {"100K", 100 * 1024},
      {"100k", 100 * 1024},
      {"2M", 2 * 1024 * 1024},
      {"2m", 2 * 1024 * 1024},
      {" 1M\r", 1024 * 1024},
      // --- not a rate
      {"fast", std::nullopt},
      {"1.5M", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"1G", std::nullopt},
      {"M", std::nullopt},
      {"1 M", std::nullopt},
      {"10KB", std::nullopt},
      {"9999999999999999999", std::nullopt},
      {"9000000000000000M", std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(ParseByteRate(c.text), c.rate);
  }
}

// Reads as fast as the pacer allows, in blocks of up to `block` bytes, polling every `step`.
std::int64_t ReadFor(TRatePacer& pacer, TClock::time_point& now, std::chrono::nanoseconds span,
                     std::int64_t block, std::chrono::nanoseconds step) {
  std::int64_t read = 0;
  const TClock::time_point end = now + span;
  for (; now < end; now += step) {
    const std::int64_t n = pacer.Allowed(block, now);
    pacer.Took(n);
    read += n;
  }
  return read;
}

TEST(RateCap, HoldsReadsToTheRateFromTheFirstByte) {
  struct TCase {
    std::int64_t rate;
    std::int64_t block;
    std::chrono::nanoseconds step;
  };
  const TCase cases[] = {
      {1024 * 1024, 256 * 1024, 1ms},
      {1024 * 1024, 64 * 1024, 7ms},
      {512, 4096, 10ms},
      {100 * 1024, 16 * 1024, 250us},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " B/s, polled every " + std::to_string(c.step.count()) +
                 " ns");
    TClock::time_point now{};
    TRatePacer pacer(c.rate, now);
    // Empty at the start: nothing may be read before time has passed.
    EXPECT_EQ(pacer.Allowed(c.block, now), 0);
    // Never ahead of rate x time, at any moment of the transfer.
    std::int64_t read = 0;
    for (int second = 1; second <= 3; ++second) {
      read += ReadFor(pacer, now, 1s, c.block, c.step);
      EXPECT_LE(read, c.rate * second);
      EXPECT_GE(read, c.rate * second - c.rate / 50 - c.block);
    }
  }
}

TEST(RateCap, APauseEarnsNoMoreThanATenthOfASecond) {
  TClock::time_point now{};
  TRatePacer pacer(1000 * 1000, now);
  now += 10s;
  EXPECT_EQ(pacer.Allowed(INT64_MAX, now), 100 * 1000);
  pacer.Took(100 * 1000);
  EXPECT_EQ(pacer.Allowed(INT64_MAX, now), 0);
}

TEST(RateCap, SaysWhenBytesAreDue) {
  TClock::time_point now{};
  TRatePacer pacer(1000, now);
  EXPECT_EQ(pacer.UntilDue(1, now), 1ms);
  EXPECT_EQ(pacer.UntilDue(50, now), 50ms);
  // No more than the bucket holds is waited for.
  EXPECT_EQ(pacer.UntilDue(1000 * 1000, now), 100ms);
  now += 30ms;
  EXPECT_EQ(pacer.UntilDue(50, now), 20ms);
  EXPECT_EQ(pacer.Allowed(50, now), 30);
  EXPECT_EQ(pacer.UntilDue(50, now + 20ms), 0ns);
}

TEST(RateCap, WithoutACapEveryReadTakesWhatItWants) {
  TClock::time_point now{};
  TRatePacer pacer(0, now);
  EXPECT_FALSE(pacer.Capped());
  EXPECT_EQ(pacer.Allowed(256 * 1024, now), 256 * 1024);
  pacer.Took(256 * 1024);
  EXPECT_EQ(pacer.Allowed(256 * 1024, now), 256 * 1024);
  EXPECT_EQ(pacer.UntilDue(1, now), 0ns);
}

TEST(RateCap, TheFastestRatesStayExact) {
  TClock::time_point now{};
  TRatePacer pacer(INT64_MAX, now);
  now += 1h;
  const std::int64_t bucket = pacer.Allowed(INT64_MAX, now);
  EXPECT_GT(bucket, 1'000'000'000);
  pacer.Took(INT64_MAX);
  EXPECT_EQ(pacer.Allowed(INT64_MAX, now), 0);
}

}  // namespace
}  // namespace pellucid
