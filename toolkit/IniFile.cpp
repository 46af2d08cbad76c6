// STUB: replaced by the real implementation.
#include "toolkit/IniFile.h"

namespace pellucid {

TIniFile::TIniFile(std::filesystem::path path) : path_(std::move(path)) {}
std::optional<std::string> TIniFile::Value(std::string_view, std::string_view) const { return std::nullopt; }
std::string TIniFile::ReadString(std::string_view, std::string_view, std::string_view d) const { return std::string(d); }
int TIniFile::ReadInteger(std::string_view, std::string_view, int d) const { return d; }
void TIniFile::SetString(std::string_view, std::string_view, std::string_view) {}
void TIniFile::Save() const {}
void TIniFile::WriteString(const std::filesystem::path&, std::string_view, std::string_view, std::string_view) {}

}  // namespace pellucid
