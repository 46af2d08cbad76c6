#pragma once
// GBK (code page 936) byte-string helpers.
#include <cstddef>
#include <string>
#include <string_view>

namespace pellucid {

// True when b can start a GBK double-byte character.
bool IsGbkLeadByte(unsigned char b);
// True when b can end a GBK double-byte character.
bool IsGbkTrailByte(unsigned char b);
// Byte length (1 or 2) of the character that starts at s[i]; a lead byte at the end is one.
std::size_t GbkCharLength(std::string_view s, std::size_t i);
// Position of the first Delimiter in s that is not the trail byte of a double-byte
// character, or npos.
std::size_t FindGbkChar(std::string_view s, char delimiter, std::size_t from = 0);
// Position of needle in s, starting only at character boundaries, or npos.
std::size_t FindGbkText(std::string_view s, std::string_view needle, std::size_t from = 0);
// s with every occurrence of old that starts at a character boundary replaced by with, left
// to right, without overlap; with is never searched again. An empty old leaves s unchanged.
std::string ReplaceGbkText(std::string_view s, std::string_view old, std::string_view with);
// format with its first "%s" replaced by value (a format without one is returned as it is):
// the shown texts that name a file.
std::string FormatText(std::string_view format, std::string_view value);

// Conversions at the boundaries (file system, view, built-in table). Bytes that do not
// convert become U+FFFD (to UTF-8) or "?" (to GBK); never throws.
std::string GbkToUtf8(std::string_view gbk);
std::string Utf8ToGbk(std::string_view utf8);

// Leading and trailing bytes with a code of 32 or less removed.
std::string_view TrimControls(std::string_view s);
// ASCII A-Z lowered, every other byte unchanged.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
// Equal when the texts differ only in the case of ASCII letters; the trail byte of a
// double-byte character is compared exactly even when it looks like a letter.
bool GbkEqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace pellucid
