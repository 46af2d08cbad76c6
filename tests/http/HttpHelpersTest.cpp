// URL splitting and header-line recognition, without a socket.
#include <gtest/gtest.h>

#include <string>

#include "http/HttpHeaderReader.h"
#include "http/UrlHelpers.h"
#include "toolkit/Gbk.h"

namespace pellucid {
namespace {

struct UrlCase {
  const char* url;
  const char* host;
  const char* path;
};

TEST(UrlHelpers, SplitsHostAndPath) {
  const UrlCase cases[] = {
      // --- scheme and blanks
      {"  HTTP://Srv/Download/a.dll.Zzip \r\n", "Srv", "Download/a.dll.Zzip"},
      {"http://srv/x", "srv", "x"},
      {"srv/dir/file", "srv", "dir/file"},
      // --- no path: the host is the path as well
      {"http://srv", "srv", "srv"},
      // --- the port stays with the host
      {"http://srv:8080/Download/a.Zzip", "srv:8080", "Download/a.Zzip"},
      // --- other schemes are not recognised
      {"https://srv/a", "https:", "/srv/a"},
      // --- only the first "/" splits; case kept
      {"http://Srv/A/B/C.Zzip", "Srv", "A/B/C.Zzip"},
      {"", "", ""},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(GetUrlHost(c.url), c.host);
    EXPECT_EQ(GetUrlPath(c.url), c.path);
  }
}

TEST(UrlHelpers, ShownPathIsDecodedForReading) {
  const struct {
    const char* path;
    std::string shown;
  } cases[] = {
      // --- UTF-8 names as the publisher escapes them become the run's GBK
      {"Download/quotes/%E6%B7%B1%E5%9C%B3.dat.Zzip", Utf8ToGbk("Download/quotes/深圳.dat.Zzip")},
      {"Download/a%20b%2Bc.dll.Zzip", "Download/a b+c.dll.Zzip"},
      {"Download/%e6%b7%b1.Zzip", Utf8ToGbk("Download/深.Zzip")},
      // --- escaped bytes that are not UTF-8 are shown as they are (GBK already)
      {"Download/%C9%EE.Zzip", "Download/\xC9\xEE.Zzip"},
      // --- control bytes and broken escapes stay as written
      {"Download/a%0Ab%00.Zzip", "Download/a%0Ab%00.Zzip"},
      {"Download/100%.Zzip", "Download/100%.Zzip"},
      {"Download/%G1%4", "Download/%G1%4"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ShownUrlPath(c.path), c.shown);
  }
}

TEST(UrlHelpers, SplitsHostPort) {
  struct Case {
    const char* host;
    bool valid;
    const char* name;
    int port;
  } const cases[] = {
      {"srv", true, "srv", 80},
      {"srv:8080", true, "srv", 8080},
      {"127.0.0.1:65535", true, "127.0.0.1", 65535},
      {"[::1]:8080", true, "::1", 8080},
      {"[::1]", true, "::1", 80},
      {"srv:", false, "", 0},
      {"srv:0", false, "", 0},
      {"srv:65536", false, "", 0},
      {"srv:80x", false, "", 0},
      {"srv:-1", false, "", 0},
      {":80", false, "", 0},
      {"", false, "", 0},
      {"[::1", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto endpoint = SplitHostPort(c.host);
    ASSERT_EQ(endpoint.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(endpoint->Name, c.name);
    EXPECT_EQ(endpoint->Port, c.port);
  }
}

TEST(HeaderLines, ClassifiesLines) {
  struct Case {
    const char* line;
    THeaderField field;
    std::optional<std::int64_t> length;
    std::optional<std::int64_t> rangeStart = std::nullopt;
  } const cases[] = {
      // --- Content-Length
      {"Content-Length: 1234\r\n", THeaderField::ContentLength, 1234},
      {"content-length:   1234\r\n", THeaderField::ContentLength, 1234},
      {"CONTENT-LENGTH: 1234 \t\r\n", THeaderField::ContentLength, 1234},
      {"Content-Length: 3221225472\r\n", THeaderField::ContentLength, 3221225472LL},
      {"Content-Length: 9223372036854775807\r\n", THeaderField::ContentLength,
       9223372036854775807LL},
      {"Content-Length:1234\r\n", THeaderField::Other, std::nullopt},
      // --- malformed values
      {"Content-Length: 12ab\r\n", THeaderField::ContentLength, std::nullopt},
      {"Content-Length: \r\n", THeaderField::ContentLength, std::nullopt},
      {"Content-Length: -5\r\n", THeaderField::ContentLength, std::nullopt},
      {"Content-Length: 0x10\r\n", THeaderField::ContentLength, std::nullopt},
      {"Content-Length: 9223372036854775808\r\n", THeaderField::ContentLength, std::nullopt},
      {"Content-Length: 99999999999999999999999\r\n", THeaderField::ContentLength, std::nullopt},
      // --- other fields
      {"Content-Range: bytes 10-19/20\r\n", THeaderField::ContentRange, std::nullopt, 10},
      {"content-range:BYTES 0-19/20\r\n", THeaderField::ContentRange, std::nullopt, 0},
      {"content-range:bytes */20\r\n", THeaderField::ContentRange, std::nullopt},
      {"Content-Range: bytes 10/20\r\n", THeaderField::ContentRange, std::nullopt},
      {"Connection: close\r\n", THeaderField::ConnectionClose, std::nullopt},
      {"connection: Close\r\n", THeaderField::ConnectionClose, std::nullopt},
      {"Connection: keep-alive\r\n", THeaderField::Other, std::nullopt},
      {"\r\n", THeaderField::End, std::nullopt},
      {"X-Content-Length: 5\r\n", THeaderField::Other, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const THeaderLine header = ClassifyHeaderLine(c.line);
    EXPECT_EQ(header.Field, c.field);
    EXPECT_EQ(header.Length, c.length);
    EXPECT_EQ(header.RangeStart, c.rangeStart);
  }
}

TEST(HeaderLines, ReaderEndsAtCrLfOnly) {
  THeaderLineReader reader;
  const std::string input = "Server: x\ny\r\nrest";
  std::size_t fed = 0;
  THeaderLineReader::TStatus status = THeaderLineReader::TStatus::NeedMore;
  while (status == THeaderLineReader::TStatus::NeedMore) status = reader.Feed(input[fed++]);
  EXPECT_EQ(status, THeaderLineReader::TStatus::Done);
  EXPECT_EQ(reader.Line(), "Server: x\ny\r\n");
  EXPECT_EQ(input.substr(fed), "rest");
}

TEST(HeaderLines, ReaderRefusesOverlongLine) {
  THeaderLineReader reader(8);
  for (char c : std::string("12345678")) {
    ASSERT_EQ(reader.Feed(c), THeaderLineReader::TStatus::NeedMore);
  }
  EXPECT_EQ(reader.Feed('\r'), THeaderLineReader::TStatus::TooLong);
}

TEST(HeaderLines, ParsesStatusLine) {
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 206 Partial Content\r\n"), 206);
  EXPECT_EQ(ParseStatusLine("HTTP/1.0 200\r\n"), 200);
  EXPECT_EQ(ParseStatusLine("http/1.1 416 Range Not Satisfiable\r\n"), 416);
  EXPECT_EQ(ParseStatusLine("Content-Length: 200\r\n"), std::nullopt);
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 2x6 Odd\r\n"), std::nullopt);
  EXPECT_EQ(ParseStatusLine("HTTP/1.1\r\n"), std::nullopt);
}

}  // namespace
}  // namespace pellucid
