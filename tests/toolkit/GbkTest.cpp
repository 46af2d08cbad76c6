/*
 * Table tests for turning UTF-8 into GBK and for filling a %s placeholder in a text. Rows are
 * compared byte by byte, and SCOPED_TRACE names the row that failed.
 */
#include "toolkit/Gbk.h"

#include <gtest/gtest.h>

#include <string>

namespace pellucid {
namespace {

TEST(Utf8ToGbk, CharactersOutsideGbk) {
  const struct {
    const char* name;
    // Literals are split where a hex digit follows an escape: unsplit, \xAD and b would be read as
    // one escape.
    const char* utf8;
    const char* gbk;
  } cases[] = {
      {"in GBK",
       "a\xE4\xB8\xAD"
       "b",
       "a\xD6\xD0"
       "b"},
      {"two-byte character outside",
       "a\xC3\xBF"
       "b",
       "a?b"},
      {"three-byte character outside",
       "a\xEF\xBC\x80"
       "b",
       "a?b"},
      {"four-byte character outside",
       "a\xF0\x9F\x98\x80"
       "b",
       "a?b"},
      {"lead byte without its continuation", "a\xC3(b", "a?(b"},
      {"cut at the end", "a\xE4\xB8", "a?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One ? stands for a whole character, so the four bytes F0 9F 98 80 give a single ?. After a
    // broken sequence the next byte is kept: C3 ( becomes ?(.
    EXPECT_EQ(Utf8ToGbk(c.utf8), c.gbk);
  }
}

TEST(FormatText, FillsTheFirstPlaceholderOnly) {
  const struct {
    const char* name;
    std::string format;
    std::string value;
    std::string expected;
  } cases[] = {
      {"GBK around the placeholder", "\xCF\xC2%s\xCA\xA7", "a.dll",
       "\xCF\xC2"
       "a.dll\xCA\xA7"},
      {"at the start", "%s!", "a.dll", "a.dll!"},
      {"only the first of two", "%s and %s", "a", "a and %s"},
      {"a value holding a placeholder stays", "x%s%s", "%s", "x%s%s"},
      {"empty value", "x%sy", "", "xy"},
      {"no placeholder", "100% done", "a", "100% done"},
      {"a lone percent sign at the end", "x%", "a", "x%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatText(c.format, c.value), c.expected);
  }
}

}  // namespace
}  // namespace pellucid
