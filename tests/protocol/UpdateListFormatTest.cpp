#include "protocol/UpdateListFormat.h"

#include <gtest/gtest.h>

#include "protocol/ListRollout.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pellucid {
namespace {

// A list whose block ("<FileCount>" count "</FileCount>" and blanks) is blockBytes long.
std::string CountOnlyList(const std::string& count, std::size_t blockBytes) {
  std::string block = "<FileCount>" + count + "</FileCount>";
  block.resize(std::max(blockBytes, block.size()), ' ');
  return "[update]" + block + "[/update]";
}

// The shortest tag pair of an entry, "<Ver1></Ver1>", is 13 bytes.
constexpr std::size_t kShortestEntry = 13;

TEST(ReadUpdateList, Count) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::size_t> entries;  // nullopt: the list is refused
  };
  const std::string room(1000, ' ');
  const Case cases[] = {
      // --- valid ---
      {"plain", CountOnlyList("2", 1000), 2},
      {"plus sign", CountOnlyList("+2", 1000), 2},
      {"leading zeros", CountOnlyList("002", 1000), 2},
      {"negative gives no entries", CountOnlyList("-1", 1000), 0},
      {"int32 min gives no entries", CountOnlyList("-2147483648", 1000), 0},
      // --- malformed: the client reports that there is nothing to update ---
      {"zero", CountOnlyList("0", 1000), std::nullopt},
      {"trailing blank", CountOnlyList("2 ", 1000), std::nullopt},
      {"leading blank", CountOnlyList(" 2", 1000), std::nullopt},
      {"two signs", CountOnlyList("+-2", 1000), std::nullopt},
      {"not a number", CountOnlyList("two", 1000), std::nullopt},
      {"empty", CountOnlyList("", 1000), std::nullopt},
      {"beyond int32", CountOnlyList("2147483648", 1 << 20), std::nullopt},
      {"no count tags", "[update]" + room + "[/update]", std::nullopt},
      {"count outside the block", "<FileCount>1</FileCount>[update]" + room + "[/update]",
       std::nullopt},
      {"no block", "<FileCount>1</FileCount>" + room, std::nullopt},
      // --- limits: one entry per shortest tag pair the block could hold ---
      {"count the block can hold", CountOnlyList("100", 100 * kShortestEntry), 100},
      {"one more than the block can hold", CountOnlyList("100", 100 * kShortestEntry - 1),
       std::nullopt},
      // Fewer entries than bytes, yet each would cost far more memory than its share.
      {"a million in 1 MiB", CountOnlyList("1000000", 1 << 20), std::nullopt},
      // The 16 MiB list cap admits a block of over a million shortest entries.
      {"the most entries a list may have", CountOnlyList(std::to_string(kMaxListEntries), 2 << 20),
       kMaxListEntries},
      {"one entry more", CountOnlyList(std::to_string(kMaxListEntries + 1), 2 << 20), std::nullopt},
      {"16 MiB block counting what it can hold", CountOnlyList("1290555", 16 << 20), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::vector<TListEntry>> entries = ReadUpdateList(c.text);
    ASSERT_EQ(entries.has_value(), c.entries.has_value());
    const std::optional<std::int32_t> count = UpdateListCount(c.text);
    EXPECT_EQ(count.has_value(), c.entries.has_value());
    if (!entries) continue;
    EXPECT_EQ(entries->size(), *c.entries);
    EXPECT_EQ(*count > 0 ? static_cast<std::size_t>(*count) : 0, *c.entries);
    for (const TListEntry& e : *entries) {
      EXPECT_EQ(e.FileName + e.Ver + e.Size + e.Url, "");
    }
  }
}

TEST(ReadUpdateList, Fields) {
  const std::optional<std::vector<TListEntry>> entries = ReadUpdateList(
      "[update]<FileCount>2</FileCount>"
      "<FileName1>\r\n\xb0\xb2\xd7\xb0\\a.dll.Zzip </FileName1><Ver1> 1.0</Ver1><Size1>5 </Size1>"
      "<Url1>" +
      std::string(300, 'u') +
      "</Url1><PackageHash1>p1</PackageHash1><FileHash1>f1</FileHash1>"
      // "<" as the trail byte of a double-byte character starts no tag.
      "<FileName2>b</FileName2>\x81<Ver2>b</Ver2><Ver2>2</Ver2>[/update]");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2U);
  EXPECT_EQ((*entries)[0].FileName, "\xb0\xb2\xd7\xb0\\a.dll.Zzip");
  EXPECT_EQ((*entries)[0].Ver, " 1.0");
  EXPECT_EQ((*entries)[0].Size, "5 ");
  EXPECT_EQ((*entries)[0].Url, std::string(255, 'u'));
  EXPECT_EQ((*entries)[0].PackageHash, "p1");
  EXPECT_EQ((*entries)[0].FileHash, "f1");
  EXPECT_EQ((*entries)[1].PackageHash + (*entries)[1].FileHash, "");
  EXPECT_EQ((*entries)[1].FileName, "b");
  EXPECT_EQ((*entries)[1].Ver, "");  // the first closing tag stands before the first opening one
}

// A release file's name was made to look like list tags: the entry is refused, and no text of
// one entry changes another entry, the count or the rollout.
TEST(ReadUpdateList, NoEntrysTextActsAsATag) {
  struct Case {
    const char* name;
    std::string block;                              // after "[update]<FileCount>2</FileCount>"
    std::vector<std::vector<std::string>> entries;  // name, version
    std::vector<std::string> refused;               // "number name"
    TRollout::TState rollout = TRollout::TState::Absent;
  };
  const Case cases[] = {
      // --- names holding tags are refused, and the other entry is read as if it were alone
      {"another entry's opening tag",
       "<FileName1>a<FileName2>.txt</FileName1><Ver1>1</Ver1>"
       "<FileName2>b.txt</FileName2><Ver2>2</Ver2>",
       {{"b.txt", "2"}},
       {"1 a<FileName2>.txt"}},
      {"another entry's closing tag",
       "<FileName1>a</Ver2>.txt</FileName1><Ver1>1</Ver1><FileName2>b</FileName2><Ver2>2</Ver2>",
       {{"b", "2"}},
       {"1 a</Ver2>.txt"}},
      {"the rollout's opening tag",
       "<FileName1>a<Rollout>.txt</FileName1><FileName2>b</FileName2>",
       {{"b", ""}},
       {"1 a<Rollout>.txt"}},
      {"a whole rollout tag",
       "<FileName1>a<Rollout>0</Rollout>.txt</FileName1><FileName2>b</FileName2>",
       {{"b", ""}},
       {"1 a<Rollout>0</Rollout>.txt"}},
      {"the count's tags",
       "<FileName1><FileCount>1</FileCount></FileName1><FileName2>b</FileName2>",
       {{"b", ""}},
       {"1 <FileCount>1</FileCount>"}},
      {"\">\" alone", "<FileName1>a>b</FileName1><FileName2>b</FileName2>", {{"b", ""}}, {"1 a>b"}},
      // --- what stands in a value is never a tag, in any field
      {"tags in a version",
       "<FileName1>a</FileName1><Ver1>1<FileName2>x</FileName2><Rollout>0</Rollout></Ver1>"
       "<FileName2>b</FileName2>",
       {{"a", "1<FileName2>x</FileName2><Rollout>0</Rollout>"}, {"b", ""}},
       {}},
      // --- kept
      {"\"<\" as the trail byte of a double-byte character",
       "<FileName1>\x81<a</FileName1><FileName2>\x81>b</FileName2>",
       {{"\x81<a", ""}, {"\x81>b", ""}},
       {}},
      {"an opening tag with no closing tag opens no value",
       "<FileName1>a</FileName1><Ver1>1<FileName2>b</FileName2><Rollout>30</Rollout>",
       {{"a", ""}, {"b", ""}},
       {},
       TRollout::TState::Given},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = "[update]<FileCount>2</FileCount>" + c.block + "[/update]";
    std::vector<TRefusedEntry> refused;
    const std::optional<std::vector<TListEntry>> entries = ReadUpdateList(list, &refused);
    ASSERT_TRUE(entries);
    std::vector<std::vector<std::string>> read;
    for (const TListEntry& e : *entries) read.push_back({e.FileName, e.Ver});
    EXPECT_EQ(read, c.entries);
    std::vector<std::string> refusedNames;
    for (const TRefusedEntry& r : refused) {
      refusedNames.push_back(std::to_string(r.Number) + " " + r.FileName);
      EXPECT_NE(r.Why.find("\"<\" or \">\""), std::string::npos) << r.Why;
    }
    EXPECT_EQ(refusedNames, c.refused);
    EXPECT_EQ(UpdateListCount(list), 2);
    EXPECT_EQ(HttpListRollout(list).State, c.rollout);
  }
}

TEST(SplitTcpList, Records) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::vector<std::string>> entries;  // name, version, size
  };
  const Case cases[] = {
      {"two records and a fragment", "a&1&10#b&2&20#c&3", {{"a", "1", "10"}, {"b", "2", "20"}}},
      {"empty record", "##", {{"", "", ""}, {"", "", ""}}},
      {"no #", "a&1&2", {}},
      {"empty text", "", {}},
      {"missing fields", "a#a&1#", {{"a", "", ""}, {"a", "1", ""}}},
      {"further fields ignored, nothing trimmed", " a &1& 2 &x&y#", {{" a ", "1", " 2 "}}},
      // A '#' or '&' right after a lead byte is its trail byte, never a separator.
      {"trail byte #", "\x81#&1#", {{"\x81#", "1", ""}}},
      {"trail byte &", "\x81&&1&2#", {{"\x81&", "1", "2"}}},
      {"lead byte at the end", "a&1&2#\x81", {{"a", "1", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TListEntry> entries = SplitTcpList(c.text);
    ASSERT_EQ(entries.size(), c.entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ((std::vector<std::string>{entries[i].FileName, entries[i].Ver, entries[i].Size}),
                c.entries[i]);
      EXPECT_EQ(entries[i].Url, "");
    }
  }
  // The fourth and fifth fields are the hashes; a sixth is ignored.
  const std::vector<TListEntry> hashed = SplitTcpList("a&1&2&p&f&z#b&1&2#");
  ASSERT_EQ(hashed.size(), 2U);
  EXPECT_EQ(hashed[0].PackageHash, "p");
  EXPECT_EQ(hashed[0].FileHash, "f");
  EXPECT_EQ(hashed[1].PackageHash + hashed[1].FileHash, "");
}

}  // namespace
}  // namespace pellucid
