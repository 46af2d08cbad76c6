// STUB: replaced by the real implementation.
#include "app/UpdateRun.h"

namespace pellucid {

void TUpdateRun::UnpackPackages() {}

}  // namespace pellucid
