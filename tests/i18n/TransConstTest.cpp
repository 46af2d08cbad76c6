// The default text table and lookups of window texts by key.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "LangFixture.h"
#include "i18n/uTransConst.h"
#include "i18n/uTranslation.h"

namespace pellucid::test {
namespace {

// For these rows the position in the table equals the resource number, so a row inserted or
// removed further up shifts them and fails here. The size check also catches changes below them.
TEST(TransConstTable, HoldsTheUpdatersRows) {
  struct TRow {
    std::size_t index;
    const char* key;
    const char* resId;
    const char* defaultText;
  };
  const TRow rows[] = {
      {975, "Pellucidsync.frmMain.caption", "975", "在线升级"},
      {976, "Pellucidsync.frmMain.ts1.caption", "976", "ts1"},
      {977, "Pellucidsync.frmMain.lblHint1.caption", "977", "正在获取升级文件列表......"},
      {978, "Pellucidsync.frmMain.ts2.caption", "978", "ts2"},
      {979, "Pellucidsync.frmMain.lbl2.caption", "979", "正在下载："},
      {980, "Pellucidsync.frmMain.btn2.caption", "980", "取消"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.index);
    EXPECT_STREQ(TransConstTable[row.index].Key, row.key);
    EXPECT_STREQ(TransConstTable[row.index].ResId, row.resId);
    EXPECT_STREQ(TransConstTable[row.index].DefaultText, row.defaultText);
  }
  EXPECT_EQ(TransConstTable.size(), 1632u);
  // The module key is the first part of the row keys above, and the window tests pass this same
  // element to TranslateForm.
  EXPECT_STREQ(ModuleKeys[6], "Pellucidsync");
}

// The index maps a normalised key to its row number. Of the four rows, row 0 is skipped for its
// empty key and row 2 repeats row 1 once blanks and case are gone, which leaves two entries, 1 and
// 3. An empty part inside a key is kept, since unnamed controls produce such keys.
TEST(TransConstIndex, FirstRowOfAKeyWinsIgnoringCaseAndBlanks) {
  const TTransConst table[] = {
      {"", "1", ""},
      {" App.frm.lbl.caption\t", "10", ""},
      {"APP.FRM.LBL.Caption", "11", ""},
      {"App.frm..Caption", "12", ""},
  };
  const auto index = BuildTransConstIndex(table);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("APP.FRM.LBL.CAPTION"), 1u);
  EXPECT_EQ(index.at("APP.FRM..CAPTION"), 3u);
  EXPECT_FALSE(index.contains(""));
  EXPECT_EQ(NormaliseTransKey("\r\n a.b.Hint \t"), "A.B.HINT");
}

// Each test picks its own library variant, so there is no SetUp, and Start has to come before the
// first lookup.
class KeyLookup : public ::testing::Test {
 protected:
  void Start(const char* variant) {
    program_.WriteIni("[Language]\r\nLType=1033\r\niLimitShow=0\r\n");
    program_.Install(TestLibrary(variant));
    program_.Start();
    ASSERT_TRUE(TranslationActive());
  }
  // The table in use is process-wide. Without this reset, later tests would search the small table
  // of the test that just ended.
  void TearDown() override { UseTransConstTable(TransConstTable); }

 private:
  TProgramDir program_;
};

// The test library's string for a number is "T-" plus that number, so the result shows which row
// was hit: row 975 gives "T-975". A key without a row, such as that of lblSpeed, and an empty key
// give the caller's default.
TEST_F(KeyLookup, FindsTheLibrarysStringByKey) {
  Start("Good");
  struct TCase {
    const char* key;
    const char* expected;
  };
  const TCase cases[] = {
      {"Pellucidsync.frmMain.Caption", "T-975"},
      {"  pellucidsync.FRMMAIN.caption\t", "T-975"},
      {"Pellucidsync.frmMain.btn2.Caption", "T-980"},
      {"Pellucidsync.frmMain.lblSpeed.Caption", "builtin"},
      {"", "builtin"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(LookupTransConst(c.key, "builtin"), c.expected);
  }
}

TEST_F(KeyLookup, ResIdRulesAndFirstRowWins) {
  Start("Good");
  // Static storage keeps the rows valid after the test body returns, until TearDown switches the
  // table back.
  static const TTransConst table[] = {
      {"A.f.missing.Caption", "990", ""},     // no such string: the default stays
      {"a.F.MISSING.caption", "975", ""},     // never used: the row above wins
      {"A.f.notANumber.Caption", "x12", ""},  // string 0
      {"A.f.negative.Caption", "-1", ""},    {"A.f.shared.Caption", "976", ""},
      {"A.f.alsoShared.Caption", "976", ""},
  };
  // This replaces the default table as a whole, which is why the updater's own caption key finds
  // nothing at the end of the test.
  UseTransConstTable(table);
  EXPECT_EQ(LookupTransConst("A.f.missing.Caption", "builtin"), "builtin");
  // "x12" is read as number 0, and the library does hold a string 0. "-1" names no string, so that
  // row ends in the default.
  EXPECT_EQ(LookupTransConst("A.f.notANumber.Caption", "builtin"), "T-0");
  EXPECT_EQ(LookupTransConst("A.f.negative.Caption", "builtin"), "builtin");
  EXPECT_EQ(LookupTransConst("A.f.shared.Caption", "builtin"), "T-976");
  EXPECT_EQ(LookupTransConst("A.f.alsoShared.Caption", "builtin"), "T-976");
  EXPECT_EQ(LookupTransConst("Pellucidsync.frmMain.Caption", "builtin"), "builtin");
}

// The first string is single bytes and fills the limit exactly. In the second, "ab" takes 2 bytes
// and each character 2 more, so characters end at even offsets: 125 of them reach 252, and byte
// 253 would be half of the next.
TEST_F(KeyLookup, LongStringsAreCutAt253Bytes) {
  Start("LongStrings");
  EXPECT_EQ(LookupTransConst("Pellucidsync.frmMain.Caption", ""), std::string(253, 'x'));
  // "ab" and double-byte characters: byte 253 would split one, so it goes too.
  const std::string cut = LookupTransConst("Pellucidsync.frmMain.ts1.Caption", "");
  ASSERT_EQ(cut.size(), 252u);
  EXPECT_EQ(cut.substr(0, 4), "ab\xD6\xD0");
  // The last two bytes form a whole character, so the cut left no lone lead byte behind.
  EXPECT_EQ(cut.substr(250), "\xD6\xD0");
}

// A picture's name is made of module, window and control, in capitals and joined by underscores.
// The result is the raw resource, recognised here by the two bytes that open a JPEG stream; a name
// that is not in the library gives no value rather than an empty string.
TEST_F(KeyLookup, PictureResourcesByName) {
  Start("Good");
  const auto jpeg = LibraryResource("PELLUCIDSYNC_FRMMAIN_IMAGE1", "JPEG");
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
  EXPECT_FALSE(LibraryResource("PELLUCIDSYNC_FRMMAIN_IMG1", "JPEG").has_value());
}

// The default table still holds this key, so the default text comes back for want of a library,
// not of a row.
TEST(KeyLookupInactive, ReturnsTheDefault) {
  StopLocalization();
  EXPECT_EQ(LookupTransConst("Pellucidsync.frmMain.Caption", "builtin"), "builtin");
  EXPECT_FALSE(LibraryResource("PELLUCIDSYNC_FRMMAIN_IMAGE1", "JPEG").has_value());
}

}  // namespace
}  // namespace pellucid::test
