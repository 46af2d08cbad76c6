// The outcome report of a run that has a report address: made from what the stages kept, and
// handed to the report step with the transport's way of sending it.
#include <ctime>

#include "engine/DownloadStage.h"
#include "engine/ListStage.h"
#include "engine/UpdateRun.h"

namespace pellucid {

void TUpdateRun::Report() {
  const std::string& url = state_.Config.ReportUrl;
  if (url.empty() || !FTransport || !transportConfig_) return;
  TReportSender sender = FTransport->ReportSender();
  if (!sender) return;
  TOutcomeReport report;
  report.Id = NewReportId();
  report.Time = static_cast<std::int64_t>(std::time(nullptr));
  report.InstallId = List().InstallId();
  report.Release = List().Release();
  report.Serial = List().Serial();
  report.Outcome = FOutcome;
  report.Transport = KindOf(*transportConfig_) == TTransportKind::Tcp ? "tcp" : "http";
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
  reportStep_.Start(std::move(sender), url, report.Id, ReportJson(report),
                    TReportQueue(DownloadDirPath()));
}

}  // namespace pellucid
