#include "http/ProxyRoute.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>

#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

constexpr std::uint16_t kDefaultProxyPort = 1080;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An address in network byte order, with its length in bytes (4 or 16); nothing for a name.
struct TAddress {
  std::array<unsigned char, 16> Bytes{};
  std::size_t Length = 0;
};

std::optional<TAddress> ParseAddress(std::string_view text) {
  const std::string s(text);
  TAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.Bytes.data()) == 1) {
    a.Length = 4;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.Bytes.data()) == 1) {
    a.Length = 16;
    return a;
  }
  return std::nullopt;
}

bool AddressMatches(const TAddress& host, std::string_view entry) {
  const std::size_t slash = entry.find('/');
  const std::optional<TAddress> net = ParseAddress(entry.substr(0, slash));
  if (!net || net->Length != host.Length) return false;
  std::size_t bits = net->Length * 8;
  if (slash != std::string_view::npos) {
    const std::optional<std::uint16_t> prefix =
        DecimalDigits<std::uint16_t>(entry.substr(slash + 1));
    if (!prefix || *prefix > bits) return false;
    bits = *prefix;
  }
  for (std::size_t i = 0; i < host.Length && bits > 0; ++i) {
    const std::size_t take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<unsigned char>(0xff00u >> take);
    if ((host.Bytes[i] & mask) != (net->Bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string WithoutDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return AsciiLower(s);
}

// The first of the variables that is set and not empty.
std::optional<std::string> FirstSet(const TEnvironment& environment,
                                    std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::optional<std::string> value = environment(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ProcessEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string EndpointText(const TEndpoint& endpoint) {
  const bool v6 = endpoint.Name.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.Name + "]" : endpoint.Name) + ":" + std::to_string(endpoint.Port);
}

TProxy ParseProxyUrl(std::string_view text) {
  const std::string_view trimmed = TrimControls(text);
  std::string_view rest = trimmed;
  const std::size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    if (AsciiLower(rest.substr(0, scheme)) != "http") {
      throw TRouteRefused(TRouteRefused::TKind::Proxy,
                          std::string(trimmed) + ": only http:// proxies are supported");
    }
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  TProxy proxy;
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userInfo = rest.substr(0, at);
    const std::size_t colon = userInfo.find(':');
    proxy.User = PercentDecode(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) proxy.Password = PercentDecode(userInfo.substr(colon + 1));
    rest.remove_prefix(at + 1);
  }
  const std::optional<TEndpoint> endpoint = SplitHostPort(rest, kDefaultProxyPort);
  if (!endpoint) {
    throw TRouteRefused(TRouteRefused::TKind::Proxy,
                        std::string(trimmed) + ": not a proxy host and port");
  }
  proxy.Endpoint = *endpoint;
  return proxy;
}

bool NoProxyMatches(std::string_view list, std::string_view host) {
  const std::optional<TAddress> address = ParseAddress(host);
  const std::string name = WithoutDots(host);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = TrimBlanks(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (address) {
      if (AddressMatches(*address, entry)) return true;
      continue;
    }
    const std::string suffix = WithoutDots(entry);
    if (suffix.empty()) continue;
    if (name == suffix || (name.size() > suffix.size() && name.ends_with("." + suffix))) {
      return true;
    }
  }
  return false;
}

std::optional<TProxy> ProxyFor(bool tls, std::string_view host, std::string_view setting,
                               const TEnvironment& environment) {
  const std::string_view configured = TrimControls(setting);
  if (AsciiLower(configured) == "none") return std::nullopt;
  // As in curl: the lower-case names win, and HTTP_PROXY in upper case is never read, since
  // a web server's CGI environment lets any client set it.
  std::optional<std::string> proxy =
      !configured.empty()
          ? std::optional<std::string>(configured)
          : FirstSet(environment,
                     tls ? std::initializer_list<const char*>{"https_proxy", "HTTPS_PROXY"}
                         : std::initializer_list<const char*>{"http_proxy"});
  if (!proxy) proxy = FirstSet(environment, {"all_proxy", "ALL_PROXY"});
  if (!proxy) return std::nullopt;
  const std::optional<std::string> noProxy = FirstSet(environment, {"no_proxy", "NO_PROXY"});
  if (noProxy && NoProxyMatches(*noProxy, host)) return std::nullopt;
  return ParseProxyUrl(*proxy);
}

TRoute RouteFor(const TRequestUrl& url, std::string_view setting, const TEnvironment& environment) {
  const std::optional<TEndpoint> server = SplitHostPort(url.Host, url.Tls ? 443 : 80);
  if (!server) throw std::invalid_argument("bad host " + url.Host);
  return {url.Tls, *server, ProxyFor(url.Tls, server->Name, setting, environment)};
}

}  // namespace pellucid
