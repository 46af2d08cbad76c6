#include "http/UrlHelpers.h"

#include <optional>

#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

std::string WithoutScheme(const std::string& url) {
  std::string s(TrimControls(url));
  constexpr std::string_view kScheme = "http://";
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

std::optional<TEndpoint> SplitHostPort(std::string_view host) {
  TEndpoint endpoint;
  std::string_view portText;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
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

}  // namespace pellucid
