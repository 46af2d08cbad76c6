#include "engine/ProgressDisplay.h"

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
  // One arithmetic for both transports: 29 of 100 bytes reads 29%, never 28%.
  constexpr auto kBytes = TProgressRule::Bytes;
  const Case cases[] = {
      {"nothing yet", 0, 100, kBytes, 0, 0},
      {"whole percentage stays whole", 29, 100, kBytes, 29, 95},
      {"third", 1, 3, kBytes, 33, 110},
      {"two thirds", 2, 3, kBytes, 66, 220},
      {"full", 100, 100, kBytes, 100, 330},
      {"beyond 4 GiB", 3000000000LL, 6000000000LL, kBytes, 50, 165},
      // --- no total ---
      {"zero total", 5, 0, kBytes, 0, 0},
      {"negative total", 5, -1, kBytes, 0, 0},
      // --- more than announced is not clamped ---
      {"past the end", 3, 2, kBytes, 150, 495},
      {"far past the end", 1LL << 40, 1, kBytes, 109951162777600LL, 2147483647},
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
