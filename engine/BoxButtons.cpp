#include "engine/BoxButtons.h"

#include <array>
#include <utility>

#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"

namespace pellucid {

namespace {

Txt TextOf(TBoxAnswer button) {
  switch (button) {
    case TBoxAnswer::Ok:
      return Txt::ButtonOk;
    case TBoxAnswer::Cancel:
      return Txt::Cancel;
    case TBoxAnswer::Yes:
      return Txt::ButtonYes;
    case TBoxAnswer::No:
      return Txt::ButtonNo;
  }
  return Txt::ButtonOk;
}

}  // namespace

std::string BoxButtonCaption(TBoxAnswer button) {
  const std::string& builtin = Builtin(TextOf(button));
  if (!TranslationActive()) return builtin;
  std::string translated = TranslateText(builtin);
  // An unknown text comes back unchanged: Chinese buttons under another language's texts.
  if (translated == builtin) return {};
  return translated;
}

std::optional<std::string> ToolkitLocaleOf(std::int32_t languageCode) {
  // Windows language codes: the low ten bits name the language, the rest its region.
  static constexpr std::array<std::pair<int, const char*>, 24> kPrimary = {{
      {0x01, "ar"},    {0x02, "bg"}, {0x03, "ca"}, {0x05, "cs"}, {0x06, "da"}, {0x07, "de"},
      {0x09, "en"},    {0x0A, "es"}, {0x0B, "fi"}, {0x0C, "fr"}, {0x0D, "he"}, {0x0E, "hu"},
      {0x10, "it"},    {0x11, "ja"}, {0x12, "ko"}, {0x13, "nl"}, {0x14, "nn"}, {0x15, "pl"},
      {0x16, "pt_BR"}, {0x19, "ru"}, {0x1B, "sk"}, {0x1F, "tr"}, {0x22, "uk"}, {0x29, "fa"},
  }};
  if (languageCode <= 0) return std::nullopt;
  const int primary = languageCode & 0x3FF;
  if (primary == 0x04) {
    // Chinese: simplified for the mainland and Singapore, traditional elsewhere.
    const int region = languageCode >> 10;
    return std::string(region == 0x02 || region == 0x04 ? "zh_CN" : "zh_TW");
  }
  for (const auto& [code, name] : kPrimary) {
    if (code == primary) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace pellucid
