#include "engine/OutcomeReport.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QSysInfo>
#include <QtGlobal>
#include <utility>

#include "sign/Rollout.h"

namespace pellucid {

namespace {

constexpr std::array<const char*, kTimedStages> kStageNames = {"list", "download", "unpack",
                                                               "confirm", "launch"};

// text cut to at most max bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

QString Text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

std::string_view OutcomeName(const TRunOutcome& outcome) {
  switch (outcome.End) {
    case TRunEnd::UpgraderStarted:
      return "upgrader_started";
    case TRunEnd::NothingToDo:
      return outcome.Cause.Cause == TCause::NotOffered ? "not_offered" : "nothing_to_do";
    case TRunEnd::Cancelled:
      return "cancelled";
    case TRunEnd::Failed:
      break;
  }
  return "failed";
}

std::string ReportJson(const TOutcomeReport& report) {
  QJsonObject stages;
  for (std::size_t i = 0; i < kTimedStages; ++i) {
    stages.insert(kStageNames[i], static_cast<qint64>(report.StageMs[i]));
  }
  const QJsonObject json{
      {"format", kReportFormat},
      {"id", Text(report.Id)},
      {"time", static_cast<qint64>(report.Time)},
      {"install_id", Text(report.InstallId)},
      {"release", Text(report.Release)},
      {"serial", static_cast<qint64>(report.Serial)},
      {"outcome", Text(OutcomeName(report.Outcome))},
      {"cause", Text(CauseCode(report.Outcome.Cause.Cause))},
      {"detail", Text(CutUtf8(report.Detail, kMaxReportDetail))},
      {"transport", Text(report.Transport)},
      {"fetched_bytes", static_cast<qint64>(report.FetchedBytes)},
      {"full_bytes", static_cast<qint64>(report.FullBytes)},
      {"patched_files", report.PatchedFiles},
      {"whole_files", report.WholeFiles},
      {"stage_ms", stages},
      {"version", Text(report.Version)},
      {"previous_handover", Text(report.PreviousHandOver)},
  };
  return QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString();
}

std::string NewReportId() { return NewInstallId(); }

TDeskPrivacy ThisDesk(const std::string& appDir) {
  return {appDir, QDir::homePath().toStdString(),
          qEnvironmentVariable("USER", qEnvironmentVariable("USERNAME")).toStdString(),
          QSysInfo::machineHostName().toStdString()};
}

std::string ReportDetail(const TRunCause& cause, const TDeskPrivacy& desk) {
  std::string text = cause.Text();
  std::string appDir = desk.AppDir;
  while (appDir.size() > 1 && (appDir.back() == '/' || appDir.back() == '\\')) appDir.pop_back();
  // Names this short would replace parts of ordinary words.
  constexpr std::size_t kShortest = 3;
  const std::pair<std::string, std::string> replaced[] = {
      {appDir + "/", ""}, {appDir + "\\", ""},   {appDir, "."},
      {desk.Home, "~"},   {desk.User, "<user>"}, {desk.Host, "<host>"},
  };
  for (const auto& [from, to] : replaced) {
    if (from.size() < kShortest) continue;
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

}  // namespace pellucid
