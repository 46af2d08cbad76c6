// STUB: replaced by the real implementation.
#include "app/UpdateRun.h"

namespace pellucid {

std::string TUpdateRun::ExtractBetween(const std::string&, const std::string&, const std::string&) { return {}; }
std::string TUpdateRun::ReplaceAll(const std::string& S, const std::string&, const std::string&) { return S; }
bool TUpdateRun::ParseUpdateList(const std::string&) { return false; }
void TUpdateRun::ParseTcpList(const std::string&) {}
bool TUpdateRun::ShowEntry(const TUpdate&) { return false; }
void TUpdateRun::AddListRow(const std::string&, const std::string&, const std::string&) {}

}  // namespace pellucid
