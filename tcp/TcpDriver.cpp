// STUB: replaced by the real implementation.
#include "app/UpdateRun.h"

namespace pellucid {

void TUpdateRun::tmrTcpDownTimer() {}
void TUpdateRun::StartTcpChannel() {}
void TUpdateRun::RequestFirstFile() {}
void TUpdateRun::RequestFile(TUpdate&) {}
void TUpdateRun::FinishTcpDownloads() {}
void TUpdateRun::WMTcpList(std::int32_t) {}
void TUpdateRun::WMTcpFile(std::int32_t) {}

}  // namespace pellucid
