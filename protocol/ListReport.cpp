#include "protocol/ListReport.h"

#include <algorithm>
#include <cctype>

#include "protocol/UpdateListFormat.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char c) {
           return std::tolower(static_cast<unsigned char>(c)) == lower;
         });
}

}  // namespace

std::string ReportUrlFault(std::string_view url) {
  constexpr std::size_t kMaxUrl = 2048;
  std::string_view rest;
  if (StartsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else if (StartsWithNoCase(url, "https://")) {
    rest = url.substr(8);
  } else {
    return "the report address is not an http:// or https:// URL";
  }
  if (url.size() > kMaxUrl) return "the report address is longer than 2048 bytes";
  if (rest.empty() || rest.front() == '/') return "the report address names no host";
  if (rest.find('/') == std::string_view::npos) return "the report address names no path";
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= ' ' || byte >= 0x7f || c == '<' || c == '>';
      })) {
    return "the report address holds a blank, a control character, '<', '>' or a non-ASCII "
           "byte";
  }
  return {};
}

std::string HttpListReportUrl(std::string_view listText) {
  const TListTagText tag = HttpListTag(listText, kReportUrlTag);
  if (!tag.Found || !tag.Closed) return {};
  std::string url(TrimControls(tag.Text));
  return ReportUrlFault(url).empty() ? url : std::string();
}

std::string HttpReportUrlTag(std::string_view url) {
  if (url.empty()) return {};
  const std::string word(kReportUrlTag);
  return "<" + word + ">" + std::string(url) + "</" + word + ">";
}

}  // namespace pellucid
