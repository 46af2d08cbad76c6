#pragma once
// The updater's built-in texts, as GBK byte strings.
#include <string>

namespace pellucid {

enum class Txt {
#define BUILTIN_TEXT(id, text) id,
#include "i18n/BuiltinTexts.inc"
#undef BUILTIN_TEXT
};

// The built-in text in GBK (converted once, on first use).
const std::string& Builtin(Txt id);
// The built-in text as written, in UTF-8.
const char* BuiltinUtf8(Txt id);

// Texts that are shown as they stand and never translated.
inline constexpr const char* kDownloadCaption = "\xCF\xC2\xD4\xD8";  // "下载" in GBK
inline constexpr const char* kDownLoadCaption = "DownLoad";
inline constexpr const char* kEllipsisWide = "\xA1\xAD\xA1\xAD";  // "……" in GBK

}  // namespace pellucid
