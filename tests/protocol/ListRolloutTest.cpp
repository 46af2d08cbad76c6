// The rollout in both list forms: read where the publisher writes it, passed over by the
// readers of the entries, and written only below a full rollout.
#include <gtest/gtest.h>

#include <string>

#include "protocol/ListRollout.h"
#include "protocol/UpdateListFormat.h"

namespace pellucid {
namespace {

using TState = TRollout::TState;

const std::string kEntries =
    "<FileCount>2</FileCount>\r\n"
    "<FileName1>a.dll.Zzip</FileName1><Ver1>1.0</Ver1><Size1>10</Size1><Url1>http://h/a</Url1>\r\n"
    "<FileName2>b.dll.Zzip</FileName2><Ver2>2.0</Ver2><Size2>20</Size2><Url2>http://h/b</Url2>\r\n";

void ExpectRollout(const TRollout& rollout, TState state, int percent, const std::string& text) {
  EXPECT_EQ(rollout.State, state);
  if (state == TState::Given) {
    EXPECT_EQ(rollout.Percent, percent);
  }
  if (state == TState::Unreadable) {
    EXPECT_EQ(rollout.Text, text);
  }
}

TEST(ListRollout, HttpList) {
  struct TCase {
    const char* name;
    std::string list;
    TState state;
    int percent = 100;
    std::string text = {};
  };
  const TCase cases[] = {
      // --- read
      {"absent", "[update]\r\n" + kEntries + "[/update]", TState::Absent},
      {"thirty", "[update]\r\n<Rollout>30</Rollout>\r\n" + kEntries + "[/update]", TState::Given,
       30},
      {"zero halts", "[update]<Rollout>0</Rollout>" + kEntries + "[/update]", TState::Given, 0},
      {"after the entries", "[update]" + kEntries + "<Rollout>100</Rollout>[/update]",
       TState::Given, 100},
      // --- outside the block nothing counts
      {"before the block", "<Rollout>5</Rollout>[update]" + kEntries + "[/update]", TState::Absent},
      {"after the block", "[update]" + kEntries + "[/update]<Rollout>5</Rollout>", TState::Absent},
      // --- unreadable: the client offers such a release to nobody
      {"above 100", "[update]<Rollout>101</Rollout>" + kEntries + "[/update]", TState::Unreadable,
       0, "101"},
      {"negative", "[update]<Rollout>-1</Rollout>" + kEntries + "[/update]", TState::Unreadable, 0,
       "-1"},
      {"fraction", "[update]<Rollout>12.5</Rollout>" + kEntries + "[/update]", TState::Unreadable,
       0, "12.5"},
      {"blank", "[update]<Rollout> 30</Rollout>" + kEntries + "[/update]", TState::Unreadable, 0,
       " 30"},
      {"empty", "[update]<Rollout></Rollout>" + kEntries + "[/update]", TState::Unreadable, 0, ""},
      {"no closing tag", "[update]<Rollout>30" + kEntries + "[/update]", TState::Unreadable, 0,
       "30<FileCou"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRollout(HttpListRollout(c.list), c.state, c.percent, c.text);
  }
}

TEST(ListRollout, TcpList) {
  const std::string hashes = "&" + std::string(64, 'a') + "&" + std::string(64, 'b');
  struct TCase {
    const char* name;
    std::string records;
    TState state;
    int percent = 100;
    std::string text = {};
  };
  const TCase cases[] = {
      // --- read from the first record, after its five fields
      {"absent", "a&1.0&10" + hashes + "#b&2.0&20" + hashes + "#", TState::Absent},
      {"signed form", "a&1.0&10" + hashes + "&rollout=30#b&2.0&20" + hashes + "#", TState::Given,
       30},
      {"plain form", "a&1.0&10&&&rollout=0#b&2.0&20#", TState::Given, 0},
      {"a field of someone else's first", "a&1.0&10&&&x&rollout=45#", TState::Given, 45},
      // --- not where it is looked for
      {"in the second record", "a&1.0&10#b&2.0&20&&&rollout=30#", TState::Absent},
      {"among the five fields", "a&1.0&rollout=30#", TState::Absent},
      {"no record", "a&1.0&10&&&rollout=30", TState::Absent},
      // --- unreadable
      {"above 100", "a&1.0&10&&&rollout=250#", TState::Unreadable, 0, "250"},
      {"empty", "a&1.0&10&&&rollout=#", TState::Unreadable, 0, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRollout(TcpListRollout(c.records), c.state, c.percent, c.text);
  }
}

TEST(ListRollout, ReadersOfTheEntriesPassOverIt) {
  const std::string plain = "[update]\r\n" + kEntries + "[/update]\r\n";
  const std::string staged =
      "[update]\r\n" + HttpRolloutTag(30) + "\r\n" + kEntries + "[/update]\r\n";
  const auto entries = ReadUpdateList(plain);
  const auto stagedEntries = ReadUpdateList(staged);
  ASSERT_TRUE(entries && stagedEntries);
  ASSERT_EQ(stagedEntries->size(), 2u);
  for (std::size_t i = 0; i < entries->size(); ++i) {
    EXPECT_EQ((*stagedEntries)[i].FileName, (*entries)[i].FileName);
    EXPECT_EQ((*stagedEntries)[i].Ver, (*entries)[i].Ver);
    EXPECT_EQ((*stagedEntries)[i].Size, (*entries)[i].Size);
    EXPECT_EQ((*stagedEntries)[i].Url, (*entries)[i].Url);
  }

  const std::string hashes = "&" + std::string(64, 'a') + "&" + std::string(64, 'b');
  const auto tcp = SplitTcpList("a&1.0&10" + hashes + TcpRolloutWord(30) + "#b&2.0&20#");
  ASSERT_EQ(tcp.size(), 2u);
  EXPECT_EQ(tcp[0].FileName, "a");
  EXPECT_EQ(tcp[0].Size, "10");
  EXPECT_EQ(tcp[0].FileHash, std::string(64, 'b'));
}

TEST(ListRollout, WrittenOnlyBelowAFullRollout) {
  EXPECT_EQ(HttpRolloutTag(30), "<Rollout>30</Rollout>");
  EXPECT_EQ(HttpRolloutTag(0), "<Rollout>0</Rollout>");
  EXPECT_EQ(HttpRolloutTag(100), "");
  EXPECT_EQ(TcpRolloutWord(7), "&rollout=7");
  EXPECT_EQ(TcpRolloutWord(100), "");
  // What is written reads back.
  for (const int percent : {0, 1, 50, 99}) {
    SCOPED_TRACE(percent);
    const TRollout http =
        HttpListRollout("[update]" + HttpRolloutTag(percent) + kEntries + "[/update]");
    EXPECT_EQ(http.State, TState::Given);
    EXPECT_EQ(http.Percent, percent);
    const TRollout tcp = TcpListRollout("a&1&2&&" + TcpRolloutWord(percent) + "#");
    EXPECT_EQ(tcp.State, TState::Given);
    EXPECT_EQ(tcp.Percent, percent);
  }
}

}  // namespace
}  // namespace pellucid
