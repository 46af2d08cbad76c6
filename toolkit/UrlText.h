#pragma once
// What a URL from a list or Client.ini may hold before it goes into a request line: no
// control character and no blank, which would end the line or add header lines of the list's
// choosing; and the bytes a URL cannot carry as they stand, percent-encoded.
#include <optional>
#include <string>
#include <string_view>

namespace pellucid {

// Why url cannot be sent; nothing when it can.
std::optional<std::string> UrlRefusal(std::string_view url);

// The path with every byte above ASCII and each of " < > \ ^ ` { | } percent-encoded;
// escapes already there and every other character stay as they are.
std::string EncodeUrlPath(std::string_view path);

}  // namespace pellucid
