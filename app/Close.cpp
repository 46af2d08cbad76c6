// STUB: replaced by the real implementation.
#include "app/UpdateRun.h"

namespace pellucid {

void TUpdateRun::btn2Click() {}
void TUpdateRun::FormCloseQuery(bool& CanClose) { CanClose = true; }
void TUpdateRun::FormClose() {}
bool TUpdateRun::HandleCloseRequest() { return false; }
void TUpdateRun::Close() {}
bool TUpdateRun::CanAdvance() const { return false; }

}  // namespace pellucid
