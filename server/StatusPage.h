#pragma once
// GET /status: one page an administrator reads at a glance on the market morning, drawn whole
// by the server (the chart is inline SVG; no script, font or style from outside). Chinese, or
// English when the browser prefers it; it reloads itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/ListRollout.h"
#include "server/ReportStore.h"

namespace pellucid::server {

inline constexpr int kStatusRefreshSeconds = 30;

// True when the Accept-Language value puts English before Chinese (or names English alone).
bool PrefersEnglish(std::string_view acceptLanguage);

// The page for status at now; rollout is the published list's.
std::string StatusPage(const TReportStore::TStatus& status, const TRollout& rollout,
                       std::int64_t now, bool english);

}  // namespace pellucid::server
