// The terminal's progress line fits any width and says what it can.
#include <gtest/gtest.h>

#include <string>

#include "terminal/ProgressLine.h"

namespace pellucid {
namespace {

TEST(ProgressLine, NeverReachesTheLastColumn) {
  std::string chinese = "Download/行情/";
  while (DisplayWidth(chinese) < 400) chinese += "深圳证券交易所";
  const std::string names[] = {chinese, "Download/" + std::string(300, 'x') + ".Zzip", "a.dll", "",
                               "bad\xFF\xFEutf8"};
  for (const std::string& name : names) {
    for (const int columns : {1, 5, 12, 20, 40, 80, 81, 200, 1000}) {
      SCOPED_TRACE(name.substr(0, 20) + " at " + std::to_string(columns));
      const std::string line = FormatProgressLine({.FileNumber = 3,
                                                   .FileCount = 12,
                                                   .Name = name,
                                                   .Done = 9437184,
                                                   .Total = 20971520,
                                                   .BytesPerSecond = 1258291},
                                                  columns);
      EXPECT_LT(DisplayWidth(line), std::max(columns, 1));
      EXPECT_EQ(line.find('\n'), std::string::npos);
      if (columns >= 20) {
        EXPECT_NE(line.find("45%"), std::string::npos) << line;
      }
    }
  }
}

TEST(ProgressLine, SaysFileNumberBytesAndSpeedWhenThereIsRoom) {
  const TProgressLine progress{.FileNumber = 3,
                               .FileCount = 12,
                               .Name = "Download/quotes/深圳.dat.Zzip",
                               .Done = 9437184,
                               .Total = 20971520,
                               .BytesPerSecond = 1258291};
  EXPECT_EQ(FormatProgressLine(progress, 80),
            "3/12 Download/quotes/深圳.dat.Zzip 45% 9.0 MiB / 20.0 MiB 1.2 MiB/s");
  // Narrower: the name is elided in the middle before anything else goes.
  const std::string narrow = FormatProgressLine(progress, 60);
  EXPECT_EQ(narrow.rfind("3/12 Down", 0), 0u) << narrow;
  EXPECT_NE(narrow.find("..."), std::string::npos) << narrow;
  EXPECT_NE(narrow.find("1.2 MiB/s"), std::string::npos) << narrow;
  // Unknown size: no percentage to make up.
  EXPECT_EQ(FormatProgressLine({.Name = "a.dll", .Done = 512}, 80), "a.dll --% 512 B");
}

TEST(ProgressLine, WidthCountsWideCharactersTwice) {
  EXPECT_EQ(DisplayWidth("abc"), 3);
  EXPECT_EQ(DisplayWidth("深圳"), 4);
  EXPECT_EQ(DisplayWidth("a\xFF"), 2);
  EXPECT_EQ(DisplayWidth(""), 0);
}

}  // namespace
}  // namespace pellucid
