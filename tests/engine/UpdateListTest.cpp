#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/RunHarness.h"

namespace pellucid::test {
namespace {

struct TEntryText {
  std::string FileName, Ver, Size, Url;
};

void ExpectEntries(const std::vector<TUpdate>& actual, const std::vector<TEntryText>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i + 1));
    EXPECT_EQ(actual[i].FileName, expected[i].FileName);
    EXPECT_EQ(actual[i].Ver, expected[i].Ver);
    EXPECT_EQ(actual[i].Size, expected[i].Size);
    EXPECT_EQ(actual[i].Url, expected[i].Url);
    EXPECT_FALSE(actual[i].Downloaded);
  }
}

// --- ExtractBetween

struct TExtractCase {
  const char* Name;
  std::string S, StartTag, EndTag, Expected;
};

TEST(ExtractBetween, Cases) {
  const std::vector<TExtractCase> cases = {
      {"plain", "a<x>val</x>b", "<x>", "</x>", "val"},
      {"first occurrence of each tag", "<x>1</x><x>2</x>", "<x>", "</x>", "1"},
      {"missing end tag", "<x>val", "<x>", "</x>", ""},
      {"end tag before start tag", "</x><x>val", "<x>", "</x>", ""},
      {"end tag searched from the start of S", "</x><x>val</x>", "<x>", "</x>", ""},
      // A missing start tag counts as position 0: the text starts at the tag's length.
      {"missing start tag", "abcdef</x>", "<x>", "</x>", "cdef"},
      {"empty text", "", "<x>", "</x>", ""},
      // "[" can be the second byte of a GBK character; such a byte never starts a tag.
      {"tag inside a double-byte character", "\x81[a]x[/a]", "[a]", "[/a]", "a]x"},
      {"beyond 16-bit positions", std::string(70000, '.') + "<x>v</x>", "<x>", "</x>", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(TListStage::ExtractBetween(c.S, c.StartTag, c.EndTag), c.Expected);
  }
}

// --- ReplaceAll

struct TReplaceCase {
  const char* Name;
  std::string S, Old, New, Expected;
};

TEST(ReplaceAll, Cases) {
  const std::vector<TReplaceCase> cases = {
      {"every occurrence", "a.Zzip.Zzip", ".Zzip", "", "a"},
      {"left to right, no overlap", "aaa", "aa", "b", "ba"},
      {"inserted text is not searched again", "ab", "a", "aa", "aab"},
      {"empty old leaves the text", "abc", "", "x", "abc"},
      {"no occurrence", "abc", "d", "x", "abc"},
      {"removal can join dots", ".....", "...", "", ".."},
      {"not inside a double-byte character",
       "\x81\x41"
       "A",
       "A", "b",
       "\x81\x41"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(TListStage::ReplaceAll(c.S, c.Old, c.New), c.Expected);
  }
}

// --- ParseUpdateList

const std::string kWorkedExample =
    "[update]\r\n"
    "<FileCount>2</FileCount>\r\n"
    "<FileName1> Sorvantdesk.exe.Zzip </FileName1><Ver1>6.1.3.9</Ver1><Size1>1048576</Size1>\r\n"
    "<Url1>http://127.0.0.1/Download/Sorvantdesk.exe.Zzip</Url1>\r\n"
    "<FileName2>help6.1.chm.Zzip</FileName2><Ver2>6.1</Ver2><Size2>20480</Size2>"
    "<Url2>http://127.0.0.1/Download/help6.1.chm.Zzip</Url2>\r\n"
    "[/update]\r\n";

const TEntryText kExample1 = {"Sorvantdesk.exe.Zzip", "6.1.3.9", "1048576",
                              "http://127.0.0.1/Download/Sorvantdesk.exe.Zzip"};
const TEntryText kExample2 = {"help6.1.chm.Zzip", "6.1", "20480",
                              "http://127.0.0.1/Download/help6.1.chm.Zzip"};

std::string WithCount(const std::string& count) {
  std::string text = kWorkedExample;
  text.replace(text.find(">2<"), 3, ">" + count + "<");
  return text;
}

struct TParseCase {
  const char* Name;
  std::string Text;
  bool Result;
  std::vector<TEntryText> Entries;
};

TEST(ParseUpdateList, Cases) {
  const std::string url300(300, 'u');
  const std::vector<TParseCase> cases = {
      // --- valid
      {"worked example", kWorkedExample, true, {kExample1, kExample2}},
      {"smaller count leaves later entries unread", WithCount("1"), true, {kExample1}},
      {"larger count adds empty entries", WithCount("3"), true, {kExample1, kExample2, {}}},
      {"negative count adds nothing", WithCount("-1"), true, {}},
      {"text outside the block is ignored",
       "<FileName1>outside</FileName1>[update]<FileCount>1</FileCount><FileName1>in</FileName1>"
       "[/update]<Ver1>outside</Ver1>",
       true,
       {{"in", "", "", ""}}},
      {"fields in any order, first occurrence counts",
       "[update]<Size1>7</Size1><FileName1>b</FileName1><FileCount>1</FileCount>"
       "<FileName1>second</FileName1>[/update]",
       true,
       {{"b", "", "7", ""}}},
      {"name trimmed, other fields kept as they stand",
       "[update]<FileCount>1</FileCount><FileName1>\r\n\t a.dll.Zzip \r\n</FileName1>"
       "<Ver1> 1.0\r\n</Ver1><Size1>5 </Size1><Url1> u </Url1>[/update]",
       true,
       {{"a.dll.Zzip", " 1.0\r\n", "5 ", " u "}}},
      {"url cut to 255 characters",
       "[update]<FileCount>1</FileCount><Url1>" + url300 + "</Url1>[/update]",
       true,
       {{"", "", "", url300.substr(0, 255)}}},
      {"missing closing tag gives an empty field",
       "[update]<FileCount>1</FileCount><FileName1>a<Ver1>1</Ver1>[/update]",
       true,
       {{"", "1", "", ""}}},
      // The field then starts at the position given by the tag's length.
      {"missing opening tag",
       "[update]<FileCount>1</FileCount>1.0</Ver1>[/update]",
       true,
       {{"", "Count>1</FileCount>1.0", "", ""}}},
      // --- nothing to update
      {"count 0", WithCount("0"), false, {}},
      {"count not a number", WithCount("two"), false, {}},
      {"count with a blank", WithCount("2 "), false, {}},
      {"no count", "[update]<FileName1>a</FileName1>[/update]", false, {}},
      {"no block", "<FileCount>1</FileCount><FileName1>a</FileName1>", false, {}},
      {"empty block", "[update][/update]", false, {}},
      {"block tags reversed", "[/update]<FileCount>1</FileCount>[update]", false, {}},
      // A count is only believable when the block could hold that many entries.
      {"count beyond the block", "[update]<FileCount>2000000000</FileCount>[/update]", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRunHarness h;
    EXPECT_EQ(h.run.List().ParseUpdateList(c.Text), c.Result);
    ExpectEntries(h.run.Entries(), c.Entries);
  }
}

TEST(ParseUpdateList, TagsOfEntry1And10AreDistinct) {
  std::string text = "[update]<FileCount>10</FileCount>";
  for (int i = 10; i >= 1; --i) {
    const std::string n = std::to_string(i);
    text +=
        "<FileName" + n + ">f" + n + "</FileName" + n + "><Ver" + n + ">v" + n + "</Ver" + n + ">";
  }
  text += "[/update]";
  TRunHarness h;
  ASSERT_TRUE(h.run.List().ParseUpdateList(text));
  ASSERT_EQ(h.run.Entries().size(), 10U);
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.run.Entries()[static_cast<std::size_t>(i - 1)].FileName, "f" + std::to_string(i));
    EXPECT_EQ(h.run.Entries()[static_cast<std::size_t>(i - 1)].Ver, "v" + std::to_string(i));
  }
}

TEST(ParseUpdateList, ListBeyond16BitPositions) {
  constexpr int kCount = 3000;
  std::string text = "[update]<FileCount>" + std::to_string(kCount) + "</FileCount>\r\n";
  for (int i = 1; i <= kCount; ++i) {
    const std::string n = std::to_string(i);
    text += "<FileName" + n + ">bin\\file" + n + ".dll.Zzip</FileName" + n + "><Size" + n + ">" +
            n + "</Size" + n + ">\r\n";
  }
  text += "[/update]";
  ASSERT_GT(text.size(), 65535U * 2);
  TRunHarness h;
  ASSERT_TRUE(h.run.List().ParseUpdateList(text));
  ASSERT_EQ(h.run.Entries().size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(h.run.Entries().back().FileName, "bin\\file3000.dll.Zzip");
  EXPECT_EQ(h.run.Entries().back().Size, "3000");
  EXPECT_EQ(h.run.Entries()[1999].FileName, "bin\\file2000.dll.Zzip");
}

// A name made to look like list tags: the entry is refused with a log line naming it, and the
// other entries are read as if it were not there.
TEST(ParseUpdateList, RefusesANameHoldingListTagsWithALogLine) {
  TRunHarness h;
  ASSERT_TRUE(h.run.List().ParseUpdateList(
      HttpListText({{.FileName = "a<FileName2>.txt.Zzip"}, {.FileName = "b.txt.Zzip"}})));
  ExpectEntries(h.run.Entries(), {{"b.txt.Zzip", "1.0", "0", ""}});
  ASSERT_EQ(h.view.Hints.size(), 1U);
  EXPECT_EQ(h.view.Hints[0],
            "a<FileName2>.txt.Zzip: the name holds \"<\" or \">\", which no "
            "Windows file name holds: not fetched");
}

TEST(ParseUpdateList, AppendsToTheExistingList) {
  TRunHarness h;
  ASSERT_TRUE(h.run.List().ParseUpdateList(HttpListText({{.FileName = "kept"}})));
  ASSERT_TRUE(h.run.List().ParseUpdateList(WithCount("1")));
  ExpectEntries({h.run.Entries().begin() + 1, h.run.Entries().end()}, {kExample1});
  EXPECT_EQ(h.run.Entries().front().FileName, "kept");
}

// --- the TCP list text and the display rule

struct TTcpCase {
  const char* Name;
  std::string Text;
  std::vector<TEntryText> Entries;
};

TEST(ParseTcpList, Records) {
  const std::vector<TTcpCase> cases = {
      {"fragment after the last # is ignored",
       "a.dll.Zzip&1.0&10#b.ini.Zzip&2.0&20#c.dll.Zzip&3",
       {{"a.dll.Zzip", "1.0", "10", ""}, {"b.ini.Zzip", "2.0", "20", ""}}},
      {"## gives an empty entry", "a&1&2##", {{"a", "1", "2", ""}, {}}},
      {"no # gives nothing", "a&1&2", {}},
      {"missing size", "a&1#", {{"a", "1", "", ""}}},
      {"further fields ignored, nothing trimmed", " a &1&2&x#", {{" a ", "1", "2", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRunHarness h;
    h.run.List().ParseTcpList(c.Text);
    ExpectEntries(h.run.Entries(), c.Entries);
  }
}

TEST(ParseTcpList, AppliesTheDisplayRuleToEachEntry) {
  TRunHarness h;
  ASSERT_TRUE(h.Start());
  h.run.List().ParseTcpList(
      "Sorvantdesk.exe.Zzip&6.1&100#Sorvantdesk.exe.bak.Zzip&6.1&90#"
      "trade.dll.Zzip&2.0&50#");
  EXPECT_EQ(h.run.Entries().size(), 3U);
  ASSERT_EQ(h.view.Rows.size(), 2U);
  EXPECT_EQ(h.view.Rows[0].Name, "Sorvantdesk.exe");
  EXPECT_EQ(h.view.Rows[1].Name, "trade.dll");
  EXPECT_EQ(h.view.Rows[1].Size, "50");
  EXPECT_EQ(h.view.Rows[1].Version, "2.0");
}

struct TShowCase {
  const char* Name;
  std::string ClientExe, FileName;
  bool Shown;
  std::string RowName;
};

TEST(ShowEntry, DisplayRule) {
  const std::vector<TShowCase> cases = {
      {"own client executable", "Sorvantdesk.exe", "Sorvantdesk.exe.Zzip", true, "Sorvantdesk.exe"},
      {"letter case ignored", "SORVANTDESK.EXE", "sorvantdesk.exe.Zzip", true, "sorvantdesk.exe"},
      {"client named with a directory", "bin\\Sorvantdesk.exe", "Sorvantdesk.exe.Zzip", true,
       "Sorvantdesk.exe"},
      {"longer name of another client type", "Sorvantdesk.exe", "Sorvantdesk.exe.manifest.Zzip",
       false, ""},
      {"client executable in a sub-directory", "Sorvantdesk.exe", "old\\Sorvantdesk.exe.Zzip",
       false, ""},
      {"another client type as ours", "SorvantdeskPro.exe", "Sorvantdesk.exe.Zzip", false, ""},
      {"ordinary file", "Sorvantdesk.exe", "bin\\trade.dll.Zzip", true, "bin\\trade.dll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRunHarness h;
    ASSERT_TRUE(h.Start(c.ClientExe));
    EXPECT_EQ(h.run.List().ShowEntry({c.FileName, "1.0", "12", "", false}), c.Shown);
    if (c.Shown) {
      ASSERT_EQ(h.view.Rows.size(), 1U);
      EXPECT_EQ(h.view.Rows[0].Name, c.RowName);
      EXPECT_EQ(h.view.Rows[0].Size, "12");
      EXPECT_EQ(h.view.Rows[0].Version, "1.0");
    } else {
      EXPECT_TRUE(h.view.Rows.empty());
    }
  }
}

}  // namespace
}  // namespace pellucid::test
