// The count of packages in flight in the HTTP list: read where the publisher writes it, refused
// outside 1 to 16, and passed over by the readers of the entries.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/ListConnections.h"
#include "protocol/UpdateListFormat.h"

namespace pellucid {
namespace {

const std::string kEntries =
    "<FileCount>2</FileCount>\r\n"
    "<FileName1>a.dll.Zzip</FileName1><Ver1>1.0</Ver1><Size1>10</Size1><Url1>http://h/a</Url1>\r\n"
    "<FileName2>b.dll.Zzip</FileName2><Ver2>2.0</Ver2><Size2>20</Size2><Url2>http://h/b</Url2>\r\n";

std::string List(const std::string& inside) {
  return "[update]\r\n" + kEntries + inside + "[/update]";
}

TEST(ListConnections, HttpList) {
  const struct {
    const char* name;
    std::string list;
    std::optional<int> connections;
  } cases[] = {
      // --- read
      {"absent", List(""), std::nullopt},
      {"four", List("<Connections>4</Connections>\r\n"), 4},
      {"one", List("<Connections>1</Connections>"), 1},
      {"sixteen", List("<Connections>16</Connections>"), 16},
      {"before the entries", "[update]\r\n<Connections>3</Connections>" + kEntries + "[/update]",
       3},
      // --- refused
      {"zero", List("<Connections>0</Connections>"), std::nullopt},
      {"seventeen", List("<Connections>17</Connections>"), std::nullopt},
      {"not digits", List("<Connections> 4</Connections>"), std::nullopt},
      {"unclosed", List("<Connections>4"), std::nullopt},
      {"outside the block", List("") + "<Connections>4</Connections>", std::nullopt},
      {"inside an entry's value",
       "[update]\r\n<FileCount>1</FileCount><FileName1>a<Connections>4</Connections></FileName1>"
       "<Ver1>1</Ver1><Size1>1</Size1><Url1>u</Url1>[/update]",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HttpListConnections(c.list), c.connections);
  }
}

TEST(ListConnections, TagIsWrittenAboveOneAndLeavesTheEntriesAsTheyWere) {
  EXPECT_EQ(HttpConnectionsTag(1), "");
  EXPECT_EQ(HttpConnectionsTag(4), "<Connections>4</Connections>");
  const std::string list = List(HttpConnectionsTag(4));
  EXPECT_EQ(HttpListConnections(list), 4);
  const auto with = ReadUpdateList(list);
  const auto without = ReadUpdateList(List(""));
  ASSERT_TRUE(with && without);
  ASSERT_EQ(with->size(), without->size());
  for (std::size_t i = 0; i < with->size(); ++i) {
    EXPECT_EQ((*with)[i].FileName, (*without)[i].FileName);
    EXPECT_EQ((*with)[i].Url, (*without)[i].Url);
  }
}

}  // namespace
}  // namespace pellucid
