// The cap on the transfer of packages: the command line's, else Client.ini's.
#include <optional>
#include <string>

#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "toolkit/Gbk.h"
#include "toolkit/IniFile.h"
#include "toolkit/RateCap.h"

namespace pellucid {

void TUpdateRun::ReadMaxRate(const TIniFile& ini) {
  if (options_.MaxRate) {
    FMaxRate = *options_.MaxRate;
    return;
  }
  const std::string text = ini.ReadString(Utf8ToGbk("在线升级"), "MaxRate", "");
  const std::optional<std::int64_t> rate = ParseByteRate(text);
  if (!rate) AddHint(TranslateText(Builtin(Txt::LogMaxRateInvalid)) + text);
  FMaxRate = rate.value_or(0);
}

}  // namespace pellucid
