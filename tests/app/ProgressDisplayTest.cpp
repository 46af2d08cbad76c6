#include "app/ProgressDisplay.h"

#include <gtest/gtest.h>

#include <string>

namespace pellucid {
namespace {

TEST(ProgressDisplay, Table) {
  struct Case {
    const char* name;
    std::int64_t done, total;
    TProgressRule rule;
    std::int64_t percent;
    int left;
  };
  constexpr auto kHttp = TProgressRule::Bytes;
  constexpr auto kTcp = TProgressRule::Tcp;
  const Case cases[] = {
      // --- the two transports truncate differently ---
      {"http nothing yet", 0, 100, kHttp, 0, 0},
      {"http whole percentage stays whole", 29, 100, kHttp, 29, 95},
      {"tcp divides first", 29, 100, kTcp, 28, 95},
      {"http third", 1, 3, kHttp, 33, 110},
      {"tcp third", 1, 3, kTcp, 33, 110},
      {"http two thirds", 2, 3, kHttp, 66, 220},
      {"http full", 100, 100, kHttp, 100, 330},
      {"tcp full", 100, 100, kTcp, 100, 330},
      {"http beyond 4 GiB", 3000000000LL, 6000000000LL, kHttp, 50, 165},
      // --- no total ---
      {"http zero total", 5, 0, kHttp, 0, 0},
      {"http negative total", 5, -1, kHttp, 0, 0},
      {"tcp zero total", 5, 0, kTcp, 0, 0},
      // --- more than announced is not clamped ---
      {"tcp past the end", 3, 2, kTcp, 150, 495},
      {"tcp far past the end", 1LL << 40, 1, kTcp, 2147483647, 2147483647},
      // --- after the downloads ---
      {"unpacked", 0, 0, TProgressRule::Unpacked, 100, 350},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TProgressDisplay display = ProgressDisplay(c.done, c.total, c.rule);
    EXPECT_EQ(display.Percent, c.percent);
    EXPECT_EQ(display.BarLeft, c.left);
  }
}

}  // namespace
}  // namespace pellucid
