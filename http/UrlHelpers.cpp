/*
 * Cuts a URL into host, path and port, and makes a path readable for display. SplitRequestUrl
 * peels off the scheme and leaves the rest to GetUrlHost and GetUrlPath, which split at the same
 * first slash. The host they yield may still carry a port, which SplitHostPort separates and
 * checks.
 */
#include "http/UrlHelpers.h"

#include <optional>

#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

std::string WithoutScheme(const std::string& url) {
  std::string s(TrimControls(url));
  constexpr std::string_view kScheme = "http://";
  // substr clamps to the string's length, so a URL shorter than the scheme compares unequal
  // instead of throwing.
  if (AsciiLower(std::string_view(s).substr(0, kScheme.size())) == kScheme) {
    s.erase(0, kScheme.size());
  }
  return s;
}

}  // namespace

std::string GetUrlHost(const std::string& url) {
  std::string s = WithoutScheme(url);
  const std::size_t slash = s.find('/');
  if (slash != std::string::npos) s.resize(slash);
  return s;
}

std::string GetUrlPath(const std::string& url) {
  std::string s = WithoutScheme(url);
  const std::size_t slash = s.find('/');
  if (slash != std::string::npos) s.erase(0, slash + 1);
  return s;
}

std::string ShownUrlPath(std::string_view path) {
  const auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string decoded;
  bool escaped = false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both hex digits must exist: in a path ending in "%4" the percent sign is copied as it
    // stands.
    if (path[i] == '%' && i + 2 < path.size() && hexValue(path[i + 1]) >= 0 &&
        hexValue(path[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A; "%0A" gives 10, below 0x20, and stays as three
      // characters.
      const int value = hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]);
      if (value >= 0x20 && value != 0x7F) {
        decoded.push_back(static_cast<char>(value));
        escaped = true;
        i += 2;
        continue;
      }
    }
    decoded.push_back(path[i]);
  }
  if (!escaped) return decoded;
  // Only UTF-8 that GBK can hold survives the round trip; other bytes may be GBK already.
  std::string gbk = Utf8ToGbk(decoded);
  return GbkToUtf8(gbk) == decoded ? gbk : decoded;
}

std::optional<TEndpoint> SplitHostPort(std::string_view host, std::uint16_t defaultPort) {
  TEndpoint endpoint;
  endpoint.Port = defaultPort;
  std::string_view portText;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" the closing bracket is at index 4, so the name is the three characters
    // "::1" and rest is ":8080".
    endpoint.Name = std::string(host.substr(1, close - 1));
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      portText = rest.substr(1);
      if (portText.empty()) return std::nullopt;
    }
  } else {
    const std::size_t colon = host.rfind(':');
    endpoint.Name = std::string(host.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = host.substr(colon + 1);
      // "srv:" is refused here, so below an empty portText only means that no port was written and
      // the default holds.
      if (portText.empty()) return std::nullopt;
    }
  }
  if (endpoint.Name.empty()) return std::nullopt;
  if (!portText.empty()) {
    const std::optional<std::uint16_t> port = DecimalDigits<std::uint16_t>(portText);
    if (!port || *port == 0) return std::nullopt;
    endpoint.Port = *port;
  }
  return endpoint;
}

TRequestUrl SplitRequestUrl(const std::string& url) {
  constexpr std::string_view kTlsScheme = "https://";
  const std::string_view trimmed = TrimControls(url);
  if (AsciiLower(trimmed.substr(0, kTlsScheme.size())) != kTlsScheme) {
    return {false, GetUrlHost(url), GetUrlPath(url)};
  }
  const std::string rest(trimmed.substr(kTlsScheme.size()));
  return {true, GetUrlHost(rest), GetUrlPath(rest)};
}

}  // namespace pellucid
