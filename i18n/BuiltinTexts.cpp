/*
 * Expands one list of texts into a UTF-8 array and a GBK copy of it, both indexed by Txt. The enum
 * comes from the same list, so the positions agree as long as both expansions keep its order.
 */
#include "i18n/BuiltinTexts.h"

#include <array>

#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

constexpr std::array kUtf8Texts = {
#define BUILTIN_TEXT(id, text) text,
#include "i18n/BuiltinTexts.inc"
#undef BUILTIN_TEXT
};

const std::array<std::string, kUtf8Texts.size()>& GbkTexts() {
  static const auto texts = [] {
    std::array<std::string, kUtf8Texts.size()> converted;
    for (std::size_t i = 0; i < kUtf8Texts.size(); ++i) converted[i] = Utf8ToGbk(kUtf8Texts[i]);
    return converted;
  }();
  return texts;
}

}  // namespace

const std::string& Builtin(Txt id) { return GbkTexts()[static_cast<std::size_t>(id)]; }

const char* BuiltinUtf8(Txt id) { return kUtf8Texts[static_cast<std::size_t>(id)]; }

}  // namespace pellucid
