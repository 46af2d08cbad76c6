#include "toolkit/UrlText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pellucid {
namespace {

TEST(UrlText, RefusedUrls) {
  using namespace std::string_literals;
  const struct {
    const char* Name;
    std::string Url;
    std::optional<std::string> Refusal;
  } cases[] = {
      // --- sent as they stand
      {"plain", "http://srv:8080/Download/a.dll.Zzip", std::nullopt},
      {"escapes and a query", "https://srv/Download/a%20b.Zzip?x=1", std::nullopt},
      {"GBK bytes", "http://srv/Download/\xca\xfd.Zzip", std::nullopt},
      // --- control character injection
      {"CR LF and a header line", "http://srv/x\r\nX-Injected: yes",
       "the URL holds a control character (0x0D)"},
      {"LF alone", "http://srv/x\nHost: other", "the URL holds a control character (0x0A)"},
      {"tab", "http://srv/a\tb", "the URL holds a control character (0x09)"},
      {"zero byte", "http://srv/a\0b"s, "the URL holds a control character (0x00)"},
      {"DEL", "http://srv/a\x7f", "the URL holds a control character (0x7F)"},
      // --- a blank ends the request target
      {"blank in the path", "http://srv/a b.Zzip", "the URL holds a blank"},
      {"blank in the host", "http://srv x/a.Zzip", "the URL holds a blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(UrlRefusal(c.Url), c.Refusal);
  }
}

TEST(UrlText, PathEncoding) {
  const struct {
    const char* Name;
    const char* Path;
    const char* Encoded;
  } cases[] = {
      {"plain", "Download/sub/a-b_c.~1.Zzip", "Download/sub/a-b_c.~1.Zzip"},
      {"escapes kept", "Download/a%20b.Zzip", "Download/a%20b.Zzip"},
      {"query kept", "list?x=1&y=2", "list?x=1&y=2"},
      {"GBK bytes", "Download/\xca\xfd\xbe\xdd.Zzip", "Download/%CA%FD%BE%DD.Zzip"},
      {"UTF-8 bytes", "Download/\xc3\xa9.Zzip", "Download/%C3%A9.Zzip"},
      {"characters no URL holds", "a\"<>\\^`{|}b", "a%22%3C%3E%5C%5E%60%7B%7C%7Db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(EncodeUrlPath(c.Path), c.Encoded);
  }
}

}  // namespace
}  // namespace pellucid
