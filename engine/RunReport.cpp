// The outcome report of a run that has a report address: made from what the stages kept, and
// handed to the report step with the transport's way of sending it.
#include <ctime>
#include <exception>

#include "engine/DownloadStage.h"
#include "engine/ListStage.h"
#include "engine/UpdateRun.h"

namespace pellucid {

void TUpdateRun::JudgeHandOver(TOutcomeReport& report) {
  std::string& pending = state_.Config.HandOverRelease;
  std::string next = pending;
  if (!pending.empty() && pending == report.Release) {
    // Planned again, the release was found installed: nothing was left to fetch.
    report.PreviousHandOver = FOutcome.Cause.Cause == TCause::AllCurrent ? "took" : "not_taken";
    next.clear();
  }
  if (FOutcome.End == TRunEnd::UpgraderStarted) next = report.Release;
  if (next == pending) return;
  try {
    state_.Writer().WriteHandOverRelease(next);
    pending = next;
  } catch (const std::exception&) {
    // The next run cannot judge this hand-over; its report says nothing of it.
  }
}

void TUpdateRun::Report() {
  if (!FTransport || !transportConfig_) return;
  const bool tcp = KindOf(*transportConfig_) == TTransportKind::Tcp;
  // Over TCP the server itself collects, when its list reply named the command.
  const std::string url = tcp ? std::string() : state_.Config.ReportUrl;
  if (!tcp && url.empty()) return;
  TReportSender sender = FTransport->ReportSender();
  if (!sender) return;
  TOutcomeReport report;
  report.Id = NewReportId();
  report.Time = static_cast<std::int64_t>(std::time(nullptr));
  report.InstallId = List().InstallId();
  report.Release = List().Release();
  report.Serial = List().Serial();
  report.Outcome = FOutcome;
  report.Detail = ReportDetail(FOutcome.Cause, ThisDesk(state_.AppDir().string()));
  report.Transport = tcp ? "tcp" : "http";
  report.FetchedBytes = Download().FetchedBytes();
  report.FullBytes = Download().FullBytes();
  for (const TUpdate& entry : state_.FUpdateList) {
    if (entry.Patched) {
      ++report.PatchedFiles;
    } else if (entry.Downloaded) {
      ++report.WholeFiles;
    }
  }
  report.StageMs = stageMs_;
  report.Version = PELLUCIDSYNC_VERSION;
  JudgeHandOver(report);
  reportStep_.Start(std::move(sender), url, report.Id, ReportJson(report),
                    TReportQueue(DownloadDirPath()));
}

}  // namespace pellucid
