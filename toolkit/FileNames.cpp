// STUB: replaced by the real implementation.
#include "toolkit/FileNames.h"

namespace pellucid {

bool IsContainedName(std::string_view) { return true; }
std::filesystem::path ResolveName(const std::filesystem::path& base, std::string_view n) { return base / std::string(n); }

}  // namespace pellucid
