#include "toolkit/FreeSpace.h"

#include <cstdint>
#include <system_error>

namespace pellucid {

std::int64_t FreeBytes(const std::filesystem::path& directory) {
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(directory, ec);
  if (ec || space.available > static_cast<std::uintmax_t>(INT64_MAX)) return INT64_MAX;
  return static_cast<std::int64_t>(space.available);
}

std::uint64_t RoomForOutput(const std::filesystem::path& directory) {
  constexpr std::int64_t kKeepFree = 16 * 1024 * 1024;
  const std::int64_t free = FreeBytes(directory);
  if (free == INT64_MAX) return UINT64_MAX;
  return free > kKeepFree ? static_cast<std::uint64_t>(free - kKeepFree) : 0;
}

std::optional<std::string> NoRoomFor(const std::filesystem::path& directory, std::int64_t needed) {
  const std::int64_t room = FreeBytes(directory);
  if (needed <= room) return std::nullopt;
  return "disk full: " + std::to_string(needed) + " bytes needed, " + std::to_string(room) +
         " free";
}

}  // namespace pellucid
