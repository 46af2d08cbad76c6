// STUB: replaced by the real implementation.
#include "app/UpdateRun.h"

namespace pellucid {

void TUpdateRun::ConfirmHandOver() {}
void TUpdateRun::RunUpgrader() {}

}  // namespace pellucid
