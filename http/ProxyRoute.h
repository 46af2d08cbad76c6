#pragma once
// Which way a request goes: straight to its server or through an HTTP proxy. The list fetch
// and the package download both ask RouteFor, so they always take the same way.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/UrlHelpers.h"

namespace pellucid {

struct TProxy {
  TEndpoint Endpoint;
  std::string User;  // percent-decoded; empty for no authentication
  std::string Password;
};

struct TRoute {
  bool Tls = false;
  TEndpoint Server;
  std::optional<TProxy> Proxy;
};

// A way to a server that must not be used: its certificate fails the trust settings, or the
// proxy is unusable or refuses to carry the request. Detail names the host and the reason.
struct TRouteRefused : std::runtime_error {
  enum class TKind { Certificate, Proxy };
  TRouteRefused(TKind kind, const std::string& detail) : std::runtime_error(detail), Kind(kind) {}
  TKind Kind;
};

// An environment variable's value; nothing when it is unset.
using TEnvironment = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ProcessEnvironment(const char* name);

// A proxy URL such as "http://user:pass@host:3128" or "host:3128"; the port defaults to
// 1080 as in curl. Raises TRouteRefused for another scheme or an unreadable host.
TProxy ParseProxyUrl(std::string_view text);

// True when host (a name or an address, without brackets or port) is listed in a no_proxy
// value: "*", names that match themselves and their subdomains, addresses and CIDR ranges.
bool NoProxyMatches(std::string_view list, std::string_view host);

// The proxy for a request to host. setting is the configured proxy URL, "none" for no
// proxy, or empty to read the variables the way curl does: http_proxy (lower case only) or
// https_proxy/HTTPS_PROXY, then all_proxy/ALL_PROXY; no_proxy/NO_PROXY applies to both.
std::optional<TProxy> ProxyFor(bool tls, std::string_view host, std::string_view setting,
                               const TEnvironment& environment = ProcessEnvironment);

// The route of url; raises TRouteRefused for an unusable proxy and std::invalid_argument
// for a URL without a usable host.
TRoute RouteFor(const TRequestUrl& url, std::string_view setting,
                const TEnvironment& environment = ProcessEnvironment);

// "host:port" as a CONNECT request or a log line names an endpoint.
std::string EndpointText(const TEndpoint& endpoint);

}  // namespace pellucid
