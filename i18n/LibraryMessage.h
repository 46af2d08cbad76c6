#pragma once
// The language library's string table, read from the library file's bytes.
#include <cstdint>
#include <string>
#include <string_view>

namespace pellucid {

// String number id of the library image as a window shows it: cut to the client's buffer
// at a character boundary; empty when the table has no such string.
std::string ReadLibraryMessage(std::string_view image, std::uint32_t id);

}  // namespace pellucid
