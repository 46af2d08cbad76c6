#include "server/StatusPage.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "server/ReportMetrics.h"

namespace pellucid::server {

namespace {

struct TTexts {
  const char* Lang;
  const char* Title;
  const char* Generated;
  const char* Rollout;
  const char* Everyone;
  const char* Releases;
  const char* Release;
  const char* FirstSeen;
  const char* Desks;
  std::array<const char*, 5> Outcomes;
  const char* Causes;
  const char* NoFailures;
  const char* ListFailures;
  const char* Address;
  const char* Time;
  const char* Detail;
  const char* Silent;
  const char* Chart;
  const char* NoReports;
};

constexpr TTexts kChinese = {"zh-CN",
                             "终端更新状态",
                             "生成于",
                             "已发布清单的开放比例",
                             "全部终端",
                             "版本",
                             "版本",
                             "首次报告",
                             "报告终端",
                             {"已启动升级", "无需更新", "尚未开放", "已取消", "失败"},
                             "最新版本的失败原因",
                             "最新版本没有失败的终端",
                             "清单被拒绝、无法读取或无法获取的终端",
                             "地址",
                             "时间",
                             "详情",
                             "仍在旧版本、最新版本发布后未再报告的终端",
                             "近 24 小时的结果（每小时报告数）",
                             "尚无报告"};
constexpr TTexts kEnglish = {
    "en",
    "Desk update status",
    "Generated",
    "Rollout of the published list",
    "every desk",
    "Releases",
    "Release",
    "First report",
    "Desks reporting",
    {"upgrader started", "nothing to do", "not offered", "cancelled", "failed"},
    "Failure causes of the newest release",
    "No desk failed on the newest release",
    "Desks whose update list was refused, unreadable or unreachable",
    "Address",
    "Time",
    "Detail",
    "Desks on an older release that have not reported since the newest one",
    "Outcomes over the last 24 hours (reports per hour)",
    "No report yet"};

constexpr std::array<const char*, 5> kColours = {"#2e7d32", "#90a4ae", "#f9a825", "#6d4c41",
                                                 "#c62828"};

std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string TimeText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &utc);
  return text;
}

std::string DeskRows(const std::vector<TReportStore::TDesk>& desks, const TTexts& t) {
  std::string out = std::string("<table class=\"desks\"><tr><th>InstallId</th><th>") + t.Address +
                    "</th><th>" + t.Time + "</th><th>" + t.Detail + "</th></tr>";
  for (const TReportStore::TDesk& desk : desks) {
    out += "<tr><td class=\"id\">" + Escaped(desk.InstallId) + "</td><td>" + Escaped(desk.Address) +
           "</td><td>" + TimeText(desk.Received) + "</td><td>" + Escaped(desk.Detail) +
           "</td></tr>";
  }
  return out + "</table>";
}

std::string CauseList(const char* id, const std::vector<TReportStore::TCauseStatus>& causes,
                      const TTexts& t) {
  std::string out = std::string("<ol id=\"") + id + "\">";
  for (const TReportStore::TCauseStatus& cause : causes) {
    out += "<li data-cause=\"" + Escaped(cause.Cause) + "\"><b>" + Escaped(cause.Cause) +
           "</b>: <span class=\"desks\">" + std::to_string(cause.Desks) + "</span>" +
           DeskRows(cause.Some, t) + "</li>";
  }
  return out + "</ol>";
}

std::string Chart(const TReportStore::TStatus& status, std::int64_t now, const TTexts& t) {
  constexpr int kWidth = 720;
  constexpr int kHeight = 200;
  constexpr int kBottom = 180;
  const std::size_t hours = status.Hours.size();
  std::int64_t peak = 1;
  for (const auto& hour : status.Hours) {
    std::int64_t sum = 0;
    for (const auto& [outcome, count] : hour) sum += count;
    peak = std::max(peak, sum);
  }
  const int slot = hours == 0 ? kWidth : kWidth / static_cast<int>(hours);
  std::string out = "<svg id=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(kWidth) + "\" height=\"" + std::to_string(kHeight) +
                    "\" role=\"img\"><title>" + t.Chart + "</title>";
  out += "<line x1=\"0\" y1=\"" + std::to_string(kBottom) + "\" x2=\"" + std::to_string(kWidth) +
         "\" y2=\"" + std::to_string(kBottom) + "\" stroke=\"#555\"/>";
  for (std::size_t h = 0; h < hours; ++h) {
    int top = kBottom;
    for (std::size_t o = 0; o < kReportOutcomes.size(); ++o) {
      const auto found = status.Hours[h].find(kReportOutcomes[o]);
      if (found == status.Hours[h].end() || found->second == 0) continue;
      const int height = static_cast<int>(found->second * (kBottom - 10) / peak);
      top -= std::max(height, 1);
      out += "<rect x=\"" + std::to_string(static_cast<int>(h) * slot + 2) + "\" y=\"" +
             std::to_string(top) + "\" width=\"" + std::to_string(slot - 4) + "\" height=\"" +
             std::to_string(std::max(height, 1)) + "\" fill=\"" + kColours[o] + "\" data-hour=\"" +
             std::to_string(h) + "\" data-outcome=\"" + kReportOutcomes[o] + "\" data-count=\"" +
             std::to_string(found->second) + "\"/>";
    }
    if (h % 6 == 0) {
      const std::int64_t at = (now / 3600 - static_cast<std::int64_t>(hours - 1 - h)) * 3600;
      out += "<text x=\"" + std::to_string(static_cast<int>(h) * slot + 2) + "\" y=\"196\" " +
             "font-size=\"11\" font-family=\"sans-serif\">" + TimeText(at).substr(11, 5) +
             "</text>";
    }
  }
  out += "<text x=\"4\" y=\"12\" font-size=\"11\" font-family=\"sans-serif\">" +
         std::to_string(peak) + "</text>";
  return out + "</svg>";
}

}  // namespace

bool PrefersEnglish(std::string_view acceptLanguage) {
  std::string lower;
  for (const char c : acceptLanguage) {
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  const std::size_t en = lower.find("en");
  const std::size_t zh = lower.find("zh");
  return en != std::string::npos && (zh == std::string::npos || en < zh);
}

std::string StatusPage(const TReportStore::TStatus& status, const TRollout& rollout,
                       std::int64_t now, bool english) {
  const TTexts& t = english ? kEnglish : kChinese;
  std::string out = std::string("<!DOCTYPE html><html lang=\"") + t.Lang +
                    "\"><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"" +
                    std::to_string(kStatusRefreshSeconds) + "\"><title>" + t.Title +
                    "</title><style>body{font-family:sans-serif;margin:1.5em;color:#222}"
                    "table{border-collapse:collapse;margin:.5em 0}td,th{border:1px solid #ccc;"
                    "padding:.2em .6em;text-align:right}td.id,td.release{font-family:monospace}"
                    "th{background:#eee}.failed{color:#c62828;font-weight:bold}</style></head>"
                    "<body><h1>" +
                    t.Title + "</h1><p>" + t.Generated + " " + TimeText(now) + " · " + t.Rollout +
                    ": <span id=\"rollout\">";
  out += rollout.State == TRollout::TState::Given && rollout.Percent < kFullRollout
             ? std::to_string(rollout.Percent) + "%"
             : std::string(t.Everyone);
  out += "</span></p><h2>" + std::string(t.Releases) + "</h2>";
  if (status.Releases.empty()) {
    out += std::string("<p id=\"empty\">") + t.NoReports + "</p>";
  } else {
    out += std::string("<table id=\"releases\"><tr><th>") + t.Release + "</th><th>" + t.FirstSeen +
           "</th><th>" + t.Desks + "</th>";
    for (const char* name : t.Outcomes) out += std::string("<th>") + name + "</th>";
    out += "</tr>";
    for (const TReportStore::TReleaseStatus& release : status.Releases) {
      const std::string label = ReleaseLabel(release.Release);
      out += "<tr data-release=\"" + label + "\"><td class=\"release\">" + label + "</td><td>" +
             TimeText(release.FirstSeen) + "</td><td class=\"desks\">" +
             std::to_string(release.Desks) + "</td>";
      for (const char* outcome : kReportOutcomes) {
        const auto found = release.Outcomes.find(outcome);
        out += std::string("<td class=\"") + outcome + "\">" +
               std::to_string(found == release.Outcomes.end() ? 0 : found->second) + "</td>";
      }
      out += "</tr>";
    }
    out += "</table>";
  }
  // A signing mistake that makes every desk refuse the list is what must be seen first.
  if (!status.ListFailures.empty()) {
    out += std::string("<h2>") + t.ListFailures + "</h2>" +
           CauseList("list-failures", status.ListFailures, t);
  }
  out += std::string("<h2>") + t.Causes + "</h2>";
  out += status.Causes.empty() ? std::string("<p>") + t.NoFailures + "</p>"
                               : CauseList("causes", status.Causes, t);
  out += std::string("<h2>") + t.Silent + ": <span id=\"silent\">" + std::to_string(status.Silent) +
         "</span></h2>";
  if (!status.SomeSilent.empty()) out += DeskRows(status.SomeSilent, t);
  out += std::string("<h2>") + t.Chart + "</h2>" + Chart(status, now, t) + "<p>";
  for (std::size_t o = 0; o < kReportOutcomes.size(); ++o) {
    out += std::string("<span style=\"color:") + kColours[o] + "\">■</span> " + t.Outcomes[o] + " ";
  }
  return out + "</p></body></html>";
}

}  // namespace pellucid::server
