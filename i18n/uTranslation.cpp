// STUB: replaced by the real implementation.
#include "i18n/uTranslation.h"

namespace pellucid {

TLangInfo LangInfo;
bool TranslationActive() { return false; }
std::string TranslateText(const std::string& Text, char, const std::string& ErrInfo) { return ErrInfo.empty() ? Text : ErrInfo; }
void SetProgramLocation(const std::string&, const std::string&) {}
std::string ReadClientIni(const std::string&, const std::string&, const std::string& Default) { return Default; }
void WriteClientIni(const std::string&, const std::string&, const std::string&) {}
void ReadLanguageSettings() {}
bool LoadLanguageLibrary() { return false; }
bool FreeLanguageLibrary() { return true; }
void StartLocalization(const std::string&, const std::string&) {}
void StopLocalization() {}
std::string LookupTransConst(const std::string&, const std::string& Default) { return Default; }
std::optional<std::string> LibraryResource(const std::string&, const std::string&) { return std::nullopt; }
std::string TextBefore(std::string_view, char) { return {}; }
std::string TextAfter(std::string_view, char) { return {}; }
std::string GetPiece(std::string_view, char, std::uint8_t) { return {}; }

}  // namespace pellucid
