#pragma once
// Reads the "FileVersion" string of a file's version resource: the .rsrc directory of a PE
// file, or a section named ".rsrc" holding a Windows .res stream in an ELF file. Every
// offset and size read from the file is checked; a damaged file yields no block.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellucid {

// The raw VS_VERSIONINFO block of a file (native path), or nothing when it has none or cannot
// be read; a directory or a missing file has none.
std::optional<std::string> ReadVersionBlock(const std::string& fileName);
// The same from bytes already in memory (PE image, ELF image or .res stream).
std::optional<std::string> VersionBlockFromImage(std::string_view image);

// Looks up "\VarFileInfo\Translation" and "\StringFileInfo\<block>\FileVersion" in a block:
// empty text when the translation table or the value is missing.
std::string FileVersionFromBlock(std::string_view block);

// Resources of other kinds, for the language library: a string-table entry (GBK bytes
// converted from UTF-16 as stored; an empty entry counts as missing, as with LoadString) and
// a named resource of a named type. Type and name texts are compared ignoring ASCII case;
// "#123" stands for the number 123.
std::optional<std::string> ReadStringResource(std::string_view image, std::uint32_t id);
std::optional<std::string> ReadNamedResource(std::string_view image, std::string_view type,
                                             std::string_view name);

}  // namespace pellucid
