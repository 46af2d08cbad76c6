#pragma once
// Splitting update-list URLs into what the download connects to and what it requests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellucid {

// The host part of a URL ("http://" dropped, case ignored), up to the first "/"; a port
// written after the host name stays part of it.
std::string GetUrlHost(const std::string& url);
// The part after the first "/" that follows the host; the host itself when there is none.
std::string GetUrlPath(const std::string& url);

// The URL path as a person reads it: percent escapes decoded (escaped control bytes stay
// escaped), and a path that then reads as UTF-8 that GBK can hold converted to GBK like every
// shown text.
std::string ShownUrlPath(std::string_view path);

struct TEndpoint {
  std::string Name;
  std::uint16_t Port = 80;
};

// The name and port to connect to for a host part such as "srv", "srv:8080" or
// "[::1]:8080"; nothing when the port is not a number from 1 to 65535 or the name is empty.
std::optional<TEndpoint> SplitHostPort(std::string_view host, std::uint16_t defaultPort = 80);

// A package URL as the download requests it: "https://" (case ignored) asks for TLS, and
// host and path then follow the rules of GetUrlHost and GetUrlPath for the rest.
struct TRequestUrl {
  bool Tls = false;
  std::string Host;
  std::string Path;
};
TRequestUrl SplitRequestUrl(const std::string& url);

}  // namespace pellucid
