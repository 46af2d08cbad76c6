// STUB: replaced by the real implementation.
#include "toolkit/VersionResource.h"

namespace pellucid {

std::optional<std::string> ReadVersionBlock(const std::string&) { return std::nullopt; }
std::optional<std::string> VersionBlockFromImage(std::string_view) { return std::nullopt; }
std::string FileVersionFromBlock(std::string_view) { return {}; }
std::optional<std::string> ReadStringResource(std::string_view, std::uint32_t) { return std::nullopt; }
std::optional<std::string> ReadNamedResource(std::string_view, std::string_view, std::string_view) { return std::nullopt; }

}  // namespace pellucid
