#include "toolkit/Gbk.h"

#include <gtest/gtest.h>

namespace pellucid {
namespace {

TEST(Utf8ToGbk, CharactersOutsideGbk) {
  const struct {
    const char* name;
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
    EXPECT_EQ(Utf8ToGbk(c.utf8), c.gbk);
  }
}

}  // namespace
}  // namespace pellucid
