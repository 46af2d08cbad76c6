// URL splitting and header-line recognition, without a socket.
#include <gtest/gtest.h>

#include <string>

#include "http/HttpHeaderReader.h"
#include "http/UrlHelpers.h"
#include "toolkit/Gbk.h"

namespace pellucid {
namespace {

// Expected values are what the two helpers return: the host keeps its port and its letter case,
// and the path starts after the slash that splits them, so it has no leading slash of its own.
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

// The first and third rows take the route from escapes over UTF-8 to GBK, with hex digits in
// either case. The three bytes E6 B7 B1 are one character, whose GBK form is C9 EE; the fourth row
// escapes those two bytes directly, so both rows end in the same shown name.
TEST(UrlHelpers, ShownPathIsDecodedForReading) {
  const struct {
    const char* path;
    // A string that owns its bytes, because some expected values are the result of a conversion
    // and would not outlive the table as bare pointers.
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

// A missing port means 80, while a colon with nothing after it is an error. Ports run from 1 to
// 65535, digits only. Square brackets mark an IPv6 address, whose own colons must not be taken for
// the port separator: "[::1]:8080" gives "::1" and 8080.
TEST(UrlHelpers, SplitsHostPort) {
  struct Case {
    const char* host;
    // When false, name and port are fillers and are not compared.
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
    // Fatal on a mismatch, since the lines below dereference the result and must not do so when it
    // is empty.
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
    std::optional<std::int64_t> rangeTotal = std::nullopt;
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
      {"Content-Range: bytes 10-19/20\r\n", THeaderField::ContentRange, std::nullopt, 10, 20},
      {"content-range:BYTES 0-19/20\r\n", THeaderField::ContentRange, std::nullopt, 0, 20},
      {"content-range:bytes */20\r\n", THeaderField::ContentRange, std::nullopt, std::nullopt, 20},
      {"Content-Range: bytes 10/20\r\n", THeaderField::ContentRange, std::nullopt, std::nullopt,
       20},
      {"Content-Range: bytes 0-19/*\r\n", THeaderField::ContentRange, std::nullopt, 0},
      {"Content-Range: bytes 0-19/2x\r\n", THeaderField::ContentRange, std::nullopt, 0},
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
    EXPECT_EQ(header.RangeTotal, c.rangeTotal);
  }
}

// The same bytes fed in pieces of every size give the same line and leave the same rest.
TEST(HeaderLines, ReaderEndsAtCrLfOnly) {
  const struct {
    const char* name;
    std::string input;
    std::string line;  // empty: needs more
  } cases[] = {
      {"LF alone does not end a line", "Server: x\ny\r\nrest", "Server: x\ny\r\n"},
      {"CR alone does not end a line", "a\rb\r\n\r\n", "a\rb\r\n"},
      {"the blank line", "\r\nbody", "\r\n"},
      {"CR LF CR LF ends at the first", "a\r\n\r\n", "a\r\n"},
      {"no end yet", "HTTP/1.1 200 OK\r", ""},
  };
  for (const auto& c : cases) {
    // Size 1 parts CR from LF across two calls; the full size hands over the line and the rest in
    // one call.
    for (std::size_t piece = 1; piece <= c.input.size(); ++piece) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      THeaderLineReader reader;
      std::size_t used = 0;
      THeaderLineReader::TStatus status = THeaderLineReader::TStatus::NeedMore;
      // The second condition ends the loop for input without a line end, where the status stays
      // NeedMore.
      while (status == THeaderLineReader::TStatus::NeedMore && used < c.input.size()) {
        const auto fed = reader.Feed(std::string_view(c.input).substr(used, piece));
        status = fed.Status;
        // Advances by what the reader took, not by what was offered, so bytes after the line are
        // not counted. At the end of the input substr gives a shorter piece.
        used += fed.Used;
      }
      if (c.line.empty()) {
        EXPECT_EQ(status, THeaderLineReader::TStatus::NeedMore);
        // A trailing CR counts as taken too, though its LF has not come yet.
        EXPECT_EQ(used, c.input.size());
      } else {
        EXPECT_EQ(status, THeaderLineReader::TStatus::Done);
        EXPECT_EQ(reader.Line(), c.line);
        // For "Server: x\ny\r\nrest" this is 13, with the four bytes of "rest" left to the caller.
        EXPECT_EQ(used, c.line.size());
      }
    }
  }
}

// The limit of 8 includes CR LF, so six characters of text fit and seven do not. A refused line
// has used exactly 8 bytes, however much was offered. Eight bytes without an end are not refused
// yet; the next byte decides.
TEST(HeaderLines, ReaderRefusesOverlongLine) {
  const struct {
    const char* name;
    std::string input;
    THeaderLineReader::TStatus status;
    std::size_t used;
  } cases[] = {
      {"at the limit", "123456\r\n", THeaderLineReader::TStatus::Done, 8},
      {"one byte over", "1234567\r\n", THeaderLineReader::TStatus::TooLong, 8},
      {"no end in sight", std::string(100, 'x'), THeaderLineReader::TStatus::TooLong, 8},
      {"the limit reached, more may come", "12345678", THeaderLineReader::TStatus::NeedMore, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THeaderLineReader reader(8);
    const auto fed = reader.Feed(c.input);
    EXPECT_EQ(fed.Status, c.status);
    EXPECT_EQ(fed.Used, c.used);
  }
  // With the limit already reached in an earlier call, even the CR that could begin the line end
  // is refused.
  THeaderLineReader full(8);
  full.Feed("12345678");
  EXPECT_EQ(full.Feed("\r").Status, THeaderLineReader::TStatus::TooLong);
}

// The code is read after the version, whose letter case does not matter, and the reason text may
// be missing. Lines of another kind, a code with a letter in it and a line without a code give no
// value instead of a number.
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
