#include "protocol/ListReport.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/ListReply.h"
#include "protocol/ReportCommand.h"
#include "protocol/UpdateListFormat.h"

namespace pellucid {
namespace {

std::string List(const std::string& tags) {
  return "[update]\r\n<FileCount>1</FileCount>\r\n" + tags +
         "\r\n<FileName1>a.dll</FileName1><Ver1>1</Ver1><Size1>3</Size1>"
         "<Url1>http://srv/a.dll.Zzip</Url1>\r\n[/update]\r\n";
}

TEST(ListReport, TheListNamesAnAddressOnlyInItsOwnUsableTag) {
  struct TCase {
    const char* title;
    std::string list;
    const char* url;
  } cases[] = {
      {"absent", List(""), ""},
      {"given", List(HttpReportUrlTag("http://c.test:9100/report")), "http://c.test:9100/report"},
      {"https, any case", List("<ReportUrl>HTTPS://c/r</ReportUrl>"), "HTTPS://c/r"},
      {"not closed", List("<ReportUrl>http://c/r"), ""},
      {"another scheme", List("<ReportUrl>file:///etc/passwd</ReportUrl>"), ""},
      {"no host", List("<ReportUrl>http:///r</ReportUrl>"), ""},
      {"no path", List("<ReportUrl>http://c.test:9100</ReportUrl>"), ""},
      {"a blank", List("<ReportUrl>http://c/a b</ReportUrl>"), ""},
      {"inside an entry's value",
       "[update]\r\n<FileCount>1</FileCount>\r\n<FileName1>a<ReportUrl>http://c/r</ReportUrl>"
       "</FileName1><Ver1>1</Ver1><Size1>3</Size1><Url1>http://srv/a</Url1>\r\n[/update]\r\n",
       ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(HttpListReportUrl(c.list), c.url);
  }
}

TEST(ListReport, ReadersOfTheEntriesPassOverIt) {
  const auto entries = ReadUpdateList(List(HttpReportUrlTag("http://c/report")));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1U);
  EXPECT_EQ((*entries)[0].FileName, "a.dll");
  EXPECT_EQ(HttpReportUrlTag(""), "");
}

TEST(ReportCommand, NamedAmongTheOffersOfTheListReply) {
  EXPECT_EQ(OfferedReportCommand({"update.txt", ReportCommandOffer()}), CMD_REPORT);
  EXPECT_EQ(OfferedReportCommand({"update.txt", "report-command=19100"}), 19100);
  for (const char* bad : {"report-command=", "report-command=x", "report-command=70000",
                          "report-command=0", "report.txt"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(OfferedReportCommand({bad}));
  }
  EXPECT_FALSE(OfferedReportCommand({}));
  // The list reply carries it beside the list files.
  const TListReplyText reply =
      ReadListReply(*EncodeListReply("a.dll&1&3#", {"update.txt", ReportCommandOffer()}));
  EXPECT_EQ(OfferedReportCommand(reply.Offers), CMD_REPORT);
  EXPECT_TRUE(ReportAcknowledged("201 stored"));
  EXPECT_TRUE(ReportAcknowledged("200 already stored"));
  EXPECT_FALSE(ReportAcknowledged("400 unknown field"));
  EXPECT_FALSE(ReportAcknowledged("2"));
}

}  // namespace
}  // namespace pellucid
