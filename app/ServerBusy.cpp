// A server that says it is busy is waited for and asked again, a few times, with the countdown
// in the status line; a close ends the wait at once.
#include <string>
#include <utility>

#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "toolkit/Gbk.h"

namespace pellucid {

bool TUpdateRun::WaitForServer(const TServerBusy& busy, const std::string& cause,
                               std::function<void()> retry) {
  if (!busyWait_.Begin(busy)) return false;
  retry_ = std::move(retry);
  const std::string countdown = CountdownText();
  AddHint(countdown + " (" + cause + ")");
  view_.ShowWaiting(countdown);
  return true;
}

void TUpdateRun::BusyTick() {
  if (busyWait_.Next()) {
    view_.ShowWaiting(CountdownText());
    return;
  }
  view_.ShowWaiting({});
  if (retry_) std::exchange(retry_, {})();
}

std::string TUpdateRun::CountdownText() const {
  std::string text = TranslateText(Builtin(Txt::ServerBusyFmt));
  for (const int value : {busyWait_.SecondsLeft(), busyWait_.Try(), busyWait_.Tries()}) {
    text = FormatText(text, std::to_string(value));
  }
  return text;
}

}  // namespace pellucid
