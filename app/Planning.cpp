// STUB: replaced by the real implementation.
#include "app/UpdateRun.h"

namespace pellucid {

bool TUpdateRun::CheckEntry(TUpdate&) { return false; }
void TUpdateRun::AddHint(const std::string& Text) { view_.AddHint(Text); }
bool TUpdateRun::CopyIfAbsent(const std::string&, const std::string&) { return false; }
void TUpdateRun::WriteIniString(const std::string&, const std::string&, const std::string&) {}

}  // namespace pellucid
