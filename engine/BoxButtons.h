#pragma once
// The captions of the standard buttons of a box, in the run's language.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/UpdateView.h"

namespace pellucid {

// GBK. Empty when the bound language library has no text for the button: the toolkit's own
// caption (in the language of its installed translations) stays.
std::string BoxButtonCaption(TBoxAnswer button);

// The locale name of the toolkit translations that fit a language code ("de", "zh_TW"); none
// for a language the code does not name.
std::optional<std::string> ToolkitLocaleOf(std::int32_t languageCode);

}  // namespace pellucid
