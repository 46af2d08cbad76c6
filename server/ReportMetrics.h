#pragma once
// The reports as Prometheus metrics: desks by release and outcome, failures by release and
// cause, reports received by outcome. Labels stay bounded whatever desks send: the newest
// kNamedReleases releases are named (by the first 16 hex digits of their digest), the rest
// are "older"; causes outside the updater's codes are "other".
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "server/ReportStore.h"

namespace pellucid::server {

inline constexpr std::size_t kNamedReleases = 8;
inline constexpr std::array<const char*, 5> kReportOutcomes = {
    "upgrader_started", "nothing_to_do", "not_offered", "cancelled", "failed"};

// The release label of a digest: its first 16 hex digits, "none" for no release.
std::string ReleaseLabel(const std::string& release);

std::string ReportExposition(const std::vector<TReportStore::TDeskCount>& desks,
                             const std::vector<std::string>& releasesNewestFirst,
                             const std::array<std::uint64_t, kReportOutcomes.size()>& received);

}  // namespace pellucid::server
