// The route decision from Client.ini's proxy and the environment, and the request texts that
// differ by route, without a socket.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "http/Connection.h"
#include "http/ProxyRoute.h"
#include "http/UrlHelpers.h"

namespace pellucid {
namespace {

TEST(RequestUrl, RecognisesTheSecureScheme) {
  const struct {
    const char* url;
    bool tls;
    const char* host;
    const char* path;
  } kCases[] = {
      {" HTTPS://Srv:8443/Download/a.Zzip\r\n", true, "Srv:8443", "Download/a.Zzip"},
      {"http://srv/a", false, "srv", "a"},
      {"srv/a", false, "srv", "a"},
      {"https://srv", true, "srv", "srv"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const TRequestUrl url = SplitRequestUrl(c.url);
    EXPECT_EQ(url.Tls, c.tls);
    EXPECT_EQ(url.Host, c.host);
    EXPECT_EQ(url.Path, c.path);
  }
}

TEST(ProxyUrl, ReadsHostPortAndCredentials) {
  const struct {
    const char* text;
    const char* host;
    int port;
    const char* user;
    const char* password;
  } kCases[] = {
      {"http://user:pass@proxy.corp:3128", "proxy.corp", 3128, "user", "pass"},
      {"HTTP://proxy.corp:3128/", "proxy.corp", 3128, "", ""},
      // --- curl's defaults: no scheme means http, no port means 1080
      {"proxy.corp", "proxy.corp", 1080, "", ""},
      {"http://[::1]:8080", "::1", 8080, "", ""},
      // --- percent-escaped credentials, a password that holds "@" and ":"
      {"http://do%6De%5Cjo:p%40ss:w@proxy:80", "proxy", 80, "dome\\jo", "p@ss:w"},
      {"http://user@proxy:80", "proxy", 80, "user", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const TProxy proxy = ParseProxyUrl(c.text);
    EXPECT_EQ(proxy.Endpoint.Name, c.host);
    EXPECT_EQ(proxy.Endpoint.Port, c.port);
    EXPECT_EQ(proxy.User, c.user);
    EXPECT_EQ(proxy.Password, c.password);
  }
  for (const char* bad : {"socks5://proxy:1080", "https://proxy:443", "http://:3128", "proxy:0"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseProxyUrl(bad), TRouteRefused);
  }
}

TEST(NoProxy, MatchesNamesDomainsAndAddresses) {
  const struct {
    const char* list;
    const char* host;
    bool bypass;
  } kCases[] = {
      // --- names match themselves and their subdomains, any case, never a mere suffix
      {"example.com", "example.com", true},
      {"example.com", "www.Example.COM", true},
      {".example.com", "www.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "notexample.com", false},
      {"www.example.com", "example.com", false},
      {"example.com.", "example.com", true},
      // --- lists, blanks and the wildcard
      {" foo , example.com ", "example.com", true},
      {"foo,,bar", "example.com", false},
      {"*", "anything", true},
      {"", "example.com", false},
      // --- addresses and ranges
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.0/8", "127.1.2.3", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"::1", "::1", true},
      {"fd00::/8", "fd12::1", true},
      {"127.0.0.0/8", "::1", false},
      {"127.0.0.1/33", "127.0.0.1", false},
      // --- an address is not a name
      {"0.1", "127.0.0.1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(NoProxyMatches(c.list, c.host), c.bypass);
  }
}

TEST(ProxyFor, ReadsTheVariablesAsCurlDoes) {
  using TVariables = std::map<std::string, std::string>;
  const struct {
    const char* name;
    TVariables variables;
    const char* setting;
    bool tls;
    const char* proxy;  // "" for a direct connection
  } kCases[] = {
      {"http_proxy for http", {{"http_proxy", "h:1"}}, "", false, "h"},
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", "h:1"}}, "", false, ""},
      {"http_proxy is not for https", {{"http_proxy", "h:1"}}, "", true, ""},
      {"https_proxy for https", {{"https_proxy", "s:1"}, {"http_proxy", "h:1"}}, "", true, "s"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "S:1"}}, "", true, "S"},
      {"lower case wins", {{"https_proxy", "s:1"}, {"HTTPS_PROXY", "S:1"}}, "", true, "s"},
      {"all_proxy when no scheme proxy", {{"all_proxy", "a:1"}}, "", false, "a"},
      {"ALL_PROXY", {{"ALL_PROXY", "A:1"}}, "", true, "A"},
      {"scheme proxy before all_proxy",
       {{"all_proxy", "a:1"}, {"http_proxy", "h:1"}},
       "",
       false,
       "h"},
      {"empty means unset", {{"https_proxy", ""}, {"all_proxy", "a:1"}}, "", true, "a"},
      {"no_proxy bypasses", {{"http_proxy", "h:1"}, {"no_proxy", "srv"}}, "", false, ""},
      {"NO_PROXY bypasses", {{"http_proxy", "h:1"}, {"NO_PROXY", "srv"}}, "", false, ""},
      {"no_proxy before NO_PROXY",
       {{"http_proxy", "h:1"}, {"no_proxy", "x"}, {"NO_PROXY", "srv"}},
       "",
       false,
       "h"},
      // --- Client.ini's Proxy overrides the proxy variables; no_proxy still applies
      {"setting overrides", {{"http_proxy", "h:1"}}, "http://c:3128", false, "c"},
      {"setting for https", {}, "c:3128", true, "c"},
      {"setting and no_proxy", {{"no_proxy", "srv"}}, "c:3128", false, ""},
      {"none turns proxies off",
       {{"http_proxy", "h:1"}, {"all_proxy", "a:1"}},
       " None ",
       false,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TVariables variables = c.variables;
    const auto environment = [&](const char* name) -> std::optional<std::string> {
      const auto found = variables.find(name);
      if (found == variables.end()) return std::nullopt;
      return found->second;
    };
    const std::optional<TProxy> proxy = ProxyFor(c.tls, "srv", c.setting, environment);
    EXPECT_EQ(proxy ? proxy->Endpoint.Name : "", c.proxy);
  }
}

TEST(ProxyFor, OneDecisionForTheListAndThePackages) {
  const auto environment = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "https_proxy") return "http://u:p@proxy:3128";
    return std::nullopt;
  };
  const TRoute route =
      RouteFor(SplitRequestUrl("https://srv/Download/update.txt"), "", environment);
  EXPECT_TRUE(route.Tls);
  EXPECT_EQ(route.Server.Name, "srv");
  EXPECT_EQ(route.Server.Port, 443);
  ASSERT_TRUE(route.Proxy);
  EXPECT_EQ(EndpointText(route.Proxy->Endpoint), "proxy:3128");
  EXPECT_THROW(RouteFor(SplitRequestUrl("http://:80/x"), "", environment), std::invalid_argument);
}

TEST(ProxyRequests, AbsoluteFormAndCredentialsOnlyForPlainRequestsThroughAProxy) {
  const TProxy proxy{{"proxy", 3128}, "Aladdin", "open sesame"};
  const TRoute direct{false, {"srv", 80}, std::nullopt};
  const TRoute proxied{false, {"srv", 80}, proxy};
  const TRoute tunnelled{true, {"srv", 443}, proxy};
  EXPECT_EQ(RequestTarget(direct, "srv:80", "Download/a.Zzip"), "/Download/a.Zzip");
  EXPECT_EQ(RequestTarget(proxied, "srv:80", "Download/a.Zzip"), "http://srv:80/Download/a.Zzip");
  EXPECT_EQ(RequestTarget(tunnelled, "srv", "Download/a.Zzip"), "/Download/a.Zzip");
  EXPECT_EQ(ProxyHeaderLines(direct), "");
  EXPECT_EQ(ProxyHeaderLines(proxied),
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  EXPECT_EQ(ProxyHeaderLines(tunnelled), "");
  EXPECT_THROW(CheckProxyReply(proxied, 407), TRouteRefused);
  EXPECT_NO_THROW(CheckProxyReply(direct, 407));
  EXPECT_NO_THROW(CheckProxyReply(proxied, 206));
}

}  // namespace
}  // namespace pellucid
