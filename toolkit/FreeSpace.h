#pragma once
// The room a directory's file system still gives this user, and the refusal of a file that
// cannot fit, as every transfer words it before writing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pellucid {

// Unknown counts as unlimited.
std::int64_t FreeBytes(const std::filesystem::path& directory);

// What a file made in directory may take of the free space: a small package or patch can
// make far more than the disk holds, and the disk is needed beyond it (16 MiB are kept).
// Unknown counts as unlimited.
std::uint64_t RoomForOutput(const std::filesystem::path& directory);

// "disk full: N bytes needed, M free" when needed bytes do not fit; nothing when they do.
std::optional<std::string> NoRoomFor(const std::filesystem::path& directory, std::int64_t needed);

}  // namespace pellucid
