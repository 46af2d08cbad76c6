#include "toolkit/UrlText.h"

#include <cstdio>

namespace pellucid {

std::optional<std::string> UrlRefusal(std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", byte);
      return std::string("the URL holds a control character (") + code + ")";
    }
    if (byte == ' ') return "the URL holds a blank";
  }
  return std::nullopt;
}

std::string EncodeUrlPath(std::string_view path) {
  static constexpr std::string_view kEncoded = "\"<>\\^`{|}";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && kEncoded.find(c) == std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

}  // namespace pellucid
