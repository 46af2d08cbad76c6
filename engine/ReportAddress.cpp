// What the list stage keeps for the outcome report: the address a trusted list names, the
// release it names.
#include <exception>

#include "engine/ListStage.h"
#include "engine/UpdateRun.h"
#include "protocol/ListReport.h"
#include "sign/Sha256.h"
#include "toolkit/Gbk.h"

namespace pellucid {

void TListStage::TakeReportUrl(std::string_view listText) {
  TClientConfig& config = run_.State().Config;
  std::string url = HttpListReportUrl(listText);
  if (url == config.ReportUrl) return;
  try {
    run_.State().Writer().WriteReportUrl(url);
  } catch (const std::exception& e) {
    // This run reports to the list's address; the next one reads the list again.
    run_.AddHint("report address not saved: " + Utf8ToGbk(e.what()));
  }
  config.ReportUrl = std::move(url);
}

void TListStage::NoteRelease(const std::vector<TReleaseFile>& files) {
  release_ = files.empty() ? std::string() : LowerHex(ReleaseDigest(files));
}

}  // namespace pellucid
