#pragma once
// The address a run reports its outcome to, as the HTTP list carries it: a tag of the list's
// block ("<ReportUrl>https://collector/report</ReportUrl>") inside what the signature covers.
// Readers that do not know it pass over it; a list without one asks for no report.
#include <string>
#include <string_view>

namespace pellucid {

inline constexpr std::string_view kReportUrlTag = "ReportUrl";

// The address the list names, when it is an absolute http:// or https:// URL with a host and
// a path, without blanks or control characters; empty otherwise.
std::string HttpListReportUrl(std::string_view listText);

// Why url cannot be a report address; empty when it can.
std::string ReportUrlFault(std::string_view url);

// What the publisher writes into the list's block; empty for no address.
std::string HttpReportUrlTag(std::string_view url);

}  // namespace pellucid
