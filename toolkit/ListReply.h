#pragma once
// The list reply of the TCP protocol: the list text in letter form, zlib-compressed. The
// client inflates it into a zero-filled area and reads the letters up to the first zero.
#include <cstddef>
#include <string>
#include <string_view>

namespace pellucid {

inline constexpr std::size_t kListArea = 8192;
// The most list text whose letters still end at a zero inside the area.
inline constexpr std::size_t kMaxListText = (kListArea - 1) / 2;

std::string EncodeListReply(std::string_view text);
// The list text of a reply payload. Throws ZlibError for a damaged stream and
// std::length_error when the letters fill the whole area.
std::string DecodeListReply(std::string_view payload);

}  // namespace pellucid
