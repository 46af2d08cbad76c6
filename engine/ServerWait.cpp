#include "engine/ServerWait.h"

#include <utility>

#include "engine/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "toolkit/Gbk.h"

namespace pellucid {

TServerWait::TServerWait(TUpdateRun& run, TStageWork& owner)
    : run_(run), wait_(run.Options().Busy, [this, &owner] {
        run_.Feed([this, &owner](TStageWork& current) {
          if (&current == &owner) Tick();
        });
      }) {}

bool TServerWait::Begin(const TServerBusy& busy, const std::string& cause,
                        std::function<void()> retry) {
  if (!wait_.Begin(busy)) return false;
  retry_ = std::move(retry);
  const std::string countdown = CountdownText();
  run_.AddHint(countdown + " (" + cause + ")");
  run_.View().ShowWaiting(countdown);
  return true;
}

void TServerWait::Tick() {
  if (wait_.Next()) {
    run_.View().ShowWaiting(CountdownText());
    return;
  }
  run_.View().ShowWaiting({});
  if (retry_) std::exchange(retry_, {})();
}

std::string TServerWait::CountdownText() const {
  std::string text = TranslateText(Builtin(Txt::ServerBusyFmt));
  for (const int value : {wait_.SecondsLeft(), wait_.Try(), wait_.Tries()}) {
    text = FormatText(text, std::to_string(value));
  }
  return text;
}

}  // namespace pellucid
