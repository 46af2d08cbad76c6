#include <gtest/gtest.h>

#include <climits>

#include "toolkit/uSDK.h"

namespace pellucid {
namespace {

// "dir\<U+661E>.dll\x": the GBK character 0x95 0x5C ends in the byte of "\".
const std::string kTrailPath = "dir\\\x95\x5C.dll\\x";

struct FieldCase {
  const char* name;
  std::string s;
  std::int32_t index;
  char delimiter;
  std::string expected;
};

TEST(GetField, Table) {
  const FieldCase cases[] = {
      // --- examples ---
      {"last of four", "1.0.0.13", 3, '.', "13"},
      {"first", "1.0.0.13", 0, '.', "1"},
      {"no delimiter", "abc", 0, '.', "abc"},
      {"empty between two", "a..b", 1, '.', ""},
      {"beyond the last", "a.b", 5, '.', ""},
      {"after a trailing delimiter", "a.b.", 2, '.', ""},
      {"empty text", "", 0, '.', ""},
      {"empty text, later field", "", 3, '.', ""},
      // --- limits ---
      {"negative index", "a.b", -1, '.', ""},
      {"largest index", "a.b", INT_MAX, '.', ""},
      {"leading delimiter", ".a", 0, '.', ""},
      {"address and port", "127.0.0.1 3800", 1, ' ', "3800"},
      {"third word ignored", "127.0.0.1 3800 x", 1, ' ', "3800"},
      {"one word, no port", "127.0.0.1", 1, ' ', ""},
      // --- double-byte characters ---
      {"trail byte does not split", kTrailPath, 1, '\\', "\x95\x5C.dll"},
      {"field after the character", kTrailPath, 2, '\\', "x"},
      {"field numbered by the byte count", kTrailPath, 3, '\\', ""},
      {"GBK text with ASCII delimiters", "\xD4\xDA\xCF\xDF.9", 1, '.', "9"},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TToolKit::GetField(c.s, c.index, c.delimiter), c.expected);
  }
}

TEST(CountSubStr, Table) {
  struct Case {
    const char* name;
    std::string sub;
    std::string s;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"overlapping", "aa", "aaaa", 3},
      {"longer than the text", "abc", "ab", 0},
      {"empty matches everywhere", "", "abc", 4},
      {"empty in empty", "", "", 1},
      {"in empty", "a", "", 0},
      {"case-sensitive", "A", "aaa", 0},
      {"whole text", "abc", "abc", 1},
      // Plain bytes: the trail byte of 0x95 0x5C counts, unlike in GetField.
      {"trail byte counts", "\\", kTrailPath, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TToolKit::CountSubStr(c.sub, c.s), c.expected);
  }
}

// The language unit reaches the last part of a path with both; on a path holding a trail
// byte "\" the field numbered by the count is empty.
TEST(CountSubStr, WithGetFieldOnTrailBytePath) {
  EXPECT_EQ(TToolKit::GetField(kTrailPath, TToolKit::CountSubStr("\\", kTrailPath), '\\'), "");
  EXPECT_EQ(TToolKit::GetField("a\\b\\c.dll", TToolKit::CountSubStr("\\", "a\\b\\c.dll"), '\\'),
            "c.dll");
}

}  // namespace
}  // namespace pellucid
