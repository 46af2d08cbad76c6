// STUB: replaced by the real implementation.
#include "app/UpdateRun.h"

namespace pellucid {

void TUpdateRun::tmrWebDownloadTimer() {}
void TUpdateRun::GetUpdateList() {}
void TUpdateRun::DownloadListedFiles() {}
void TUpdateRun::FinishWebDownloads() {}

}  // namespace pellucid
