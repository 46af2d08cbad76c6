// STUB: replaced by the real implementation.
#include "toolkit/uSDK.h"

namespace pellucid {

std::string TToolKit::GetField(std::string_view, std::int32_t, char) { return {}; }
std::int32_t TToolKit::CountSubStr(std::string_view, std::string_view) { return 0; }
std::string TToolKit::GetFileVersion(const std::string&) { return "1.0.0.0"; }
std::string ReadFileVer(const std::string&) { return {}; }

}  // namespace pellucid
