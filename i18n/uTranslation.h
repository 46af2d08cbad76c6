#pragma once
// The localization unit: language selection, the language library, and message translation.
// Every shown text passes TranslateText at the moment it is shown. Texts are GBK bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "i18n/uTransConst.h"

namespace pellucid {

// Kinds of run-time text: "0" message, "1" error report, "2" dictionary entry, "3" error text.
inline constexpr char TransKinds[] = "0123";

struct TLangInfo {
  std::string DllName;
  std::int32_t LType = 2052;
  std::int32_t iLimitShow = 0;
  bool Loaded = false;
};
extern TLangInfo LangInfo;

// True when a library was bound for a language other than the built-in one.
bool TranslationActive();

std::string TranslateText(const std::string& Text, char Kind = '0',
                          const std::string& ErrInfo = {});

// Language start-up, once per process before the window exists. programDir is the
// directory of the running program (with trailing separator), programFile its file path.
void SetProgramLocation(const std::string& programDir, const std::string& programFile);

void ReadLanguageSettings();
bool LoadLanguageLibrary();
bool FreeLanguageLibrary();
// The unit's start-up and shutdown: Loaded := LoadLanguageLibrary(); FreeLanguageLibrary.
void StartLocalization(const std::string& programDir, const std::string& programFile);
void StopLocalization();

// Window translation by key, through the default text table and the library's string table.
std::string LookupTransConst(const std::string& Key, const std::string& Default);
// The key as the table is searched by it: trimmed of blanks and controls, ASCII upper case.
std::string NormaliseTransKey(std::string_view Key);
// Row of each normalised key of a table; of rows with the same key the first one wins.
std::unordered_map<std::string, std::size_t> BuildTransConstIndex(
    std::span<const TTransConst> table);
// The table that LookupTransConst searches: TransConstTable unless a test puts its own.
void UseTransConstTable(std::span<const TTransConst> table);
// The library's resource ResName of type ResType (JPEG bytes), when present.
std::optional<std::string> LibraryResource(const std::string& ResName, const std::string& ResType);

// Pieces of delimited texts, for error reports.
std::string TextBefore(std::string_view S, char Delimiter);
std::string TextAfter(std::string_view S, char Delimiter);
std::string GetPiece(std::string_view S, char Delimiter, std::uint8_t N);

}  // namespace pellucid
