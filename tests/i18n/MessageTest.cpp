// Translation of run-time texts and error reports through the library's exports.
#include <gtest/gtest.h>

#include <string>

#include "LangFixture.h"
#include "i18n/uTranslation.h"
#include "toolkit/Gbk.h"

namespace pellucid::test {
namespace {

// TranslateText takes and returns GBK bytes, while the literals here are UTF-8, so Chinese inputs
// and expected values go through this conversion first.
std::string G(const char* utf8) { return Utf8ToGbk(utf8); }

class ActiveLibrary : public ::testing::Test {
 protected:
  // Settings and library must be in the program directory before Start reads them. A test may call
  // this again to swap the library that SetUp installed.
  void Use(const char* variant) {
    program_.WriteIni("[Language]\r\nLType=1033\r\niLimitShow=0\r\n");
    program_.Install(TestLibrary(variant));
    program_.Start();
    ASSERT_TRUE(TranslationActive());
  }
  void SetUp() override { Use("Good"); }

 private:
  TProgramDir program_;
};

// One call of TranslateText with its result. The kind selects the library export that is asked:
// '0' messages, '2' dictionary words, '1' a bracketed error report, and other values the error
// texts.
struct TTextCase {
  const char* name;
  std::string text;
  char kind;
  std::string errInfo;
  std::string expected;
};

// A usable answer wins over errInfo. Without one the result is errInfo if it is given, else the
// text itself. Null, empty and 1 MiB answers count as no answer. "hello" with kind '2' comes back
// unchanged because the library knows it as a message, not as a dictionary word.
TEST_F(ActiveLibrary, TranslatesEveryKind) {
  const TTextCase cases[] = {
      // --- found ---
      {"Message", "hello", '0', "", "Hello!"},
      {"Dictionary", "word", '2', "", "Word!"},
      {"ErrorText", "text", '3', "", "Error text"},
      {"OtherKindIsErrorText", "text", 'x', "", "Error text"},
      {"GbkAnswer", "gbk", '0', "", G("中文")},
      {"PlaceholderKept", "%s failed", '0', "", "%s went wrong"},
      {"TextWinsOverErrInfo", "hello", '0', "shown instead", "Hello!"},
      // --- not found ---
      {"Unknown", "unknown", '0', "", "unknown"},
      {"UnknownShowsErrInfo", "unknown", '0', "shown instead", "shown instead"},
      {"WrongExportForKind", "hello", '2', "", "hello"},
      {"BuiltinChinese", G("升级提示"), '0', "", G("升级提示")},
      // --- the library misbehaves ---
      {"NullAnswer", "null", '0', "", "null"},
      {"EmptyAnswer", "empty", '2', "", "empty"},
      {"HugeAnswer", "huge", '0', "", "huge"},
      {"HugeAnswerShowsErrInfo", "huge", '3', "shown instead", "shown instead"},
  };
  for (const TTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TranslateText(c.text, c.kind, c.errInfo), c.expected);
  }
}

// A report has the form [number][own text][details]. The number is looked up among the error
// texts, so 12 gives "Disk full" in place of the own text, and the details move to a second line.
// A number without an answer keeps the own text. If the details contain the marker anywhere, their
// first eight bytes make way for its translation: in "ab" + marker + "cd" these are "ab" and three
// two-byte characters, which leaves the fourth character and "cd".
TEST_F(ActiveLibrary, TranslatesErrorReports) {
  const TTextCase cases[] = {
      {"Empty", "", '1', "", "[][]\r\n[]"},
      {"KnownNumber", "", '1', "[12][own text][details]", "[12][Disk full]\r\n[details]"},
      {"BlanksBetweenParts", "", '1', "[12] [t] [x]", "[12][Disk full]\r\n[x]"},
      {"UnknownNumberKeepsOwnText", "", '1', "[ 99 ][ own text ][ d ]", "[99][own text]\r\n[d]"},
      {"MarkerTranslated", "", '1', "[12][t][" + G("相关参数") + "a=1]",
       "[12][Disk full]\r\n[Params:a=1]"},
      {"MarkerInsideCutsFirstEightBytes", "", '1', "[1][t][ab" + G("相关参数") + "cd]",
       "[1][t]\r\n[Params:" + G("数") + "cd]"},
      {"NullForNumber", "", '1', "[null][own][d]", "[null][own]\r\n[d]"},
  };
  for (const TTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TranslateText(c.text, c.kind, c.errInfo), c.expected);
  }
}

// This library has no entry for the marker, so the eight marker bytes go and nothing takes their
// place.
TEST_F(ActiveLibrary, UntranslatedMarkerIsDropped) {
  Use("NoMarker");
  EXPECT_EQ(TranslateText("", '1', "[1][t][" + G("相关参数") + "x=2]"), "[1][t]\r\n[x=2]");
}

TEST(InactiveTranslation, ReturnsTextOrErrInfoUnchanged) {
  // Localization is shared by the whole process, so a library started by an earlier test must be
  // stopped first.
  StopLocalization();
  ASSERT_FALSE(TranslationActive());
  for (const char kind : {'0', '1', '2', '3', 'x'}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(TranslateText(G("升级提示"), kind), G("升级提示"));
    EXPECT_EQ(TranslateText(G("下载文件%s失败！"), kind), G("下载文件%s失败！"));
    // Without a library even kind '1' is not taken apart: the report keeps its brackets and gains
    // no line break. A given errInfo also replaces the text here.
    EXPECT_EQ(TranslateText("text", kind, "[1][t][d]"), "[1][t][d]");
  }
}

// n applies to GetPiece alone; before and after are the same for each n on the same string.
struct TPieceCase {
  const char* name;
  std::string s;
  std::uint8_t n;
  std::string before, after, piece;
};

// Pieces count from 1, and 0 or a number past the last gives an empty string. Without a delimiter
// TextBefore and TextAfter are both empty, yet piece 1 is the whole string. In the trail byte rows
// TextBefore steps over the double-byte character while TextAfter cuts inside it, so "x" ends
// piece 1 and is also piece 2.
TEST(Pieces, SplitAtDelimiter) {
  // 0x81 0x5D is one double-byte character whose trail byte is "]".
  const std::string trail = "\x81]";
  const TPieceCase cases[] = {
      {"Plain", "a]b]c", 2, "a", "b]c", "b"},
      {"First", "a]b]c", 1, "a", "b]c", "a"},
      {"Last", "a]b]c", 3, "a", "b]c", "c"},
      {"BeyondLast", "a]b]c", 4, "a", "b]c", ""},
      {"Zero", "a]b]c", 0, "a", "b]c", ""},
      {"NoDelimiter", "abc", 1, "", "", "abc"},
      {"Empty", "", 1, "", "", ""},
      {"TrailByteIsNoDelimiterBefore", trail + "x]y", 1, trail + "x", "x]y", trail + "x"},
      {"TrailByteSplitsAfter", trail + "x]y", 2, trail + "x", "x]y", "x"},
  };
  for (const TPieceCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextBefore(c.s, ']'), c.before);
    EXPECT_EQ(TextAfter(c.s, ']'), c.after);
    EXPECT_EQ(GetPiece(c.s, ']', c.n), c.piece);
  }
}

}  // namespace
}  // namespace pellucid::test
