// STUB: replaced by the real implementation.
#include "app/UpdateRun.h"

namespace pellucid {

void TUpdateRun::DownloadFile(TUpdate&, std::int32_t) {}
void TUpdateRun::ShowProgress(std::int64_t, std::int64_t) {}

}  // namespace pellucid
