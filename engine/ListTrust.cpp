// What proves a list: its signature and freshness against the key in Client.ini.
#include <ctime>

#include "engine/ListStage.h"
#include "engine/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "sign/SignedList.h"
#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"

namespace pellucid {

namespace {

Txt RefusalText(TListVerdict verdict) {
  switch (verdict) {
    case TListVerdict::Unsigned:
      return Txt::ListUnsigned;
    case TListVerdict::RolledBack:
      return Txt::ListRolledBack;
    case TListVerdict::Expired:
      return Txt::ListExpired;
    default:
      return Txt::ListBadSignature;
  }
}

}  // namespace

bool TListStage::ListKeyConfigured() const { return !run_.State().Config.PublicKey.empty(); }

bool TListStage::AcceptList(std::string_view list, std::string_view signatureFile) {
  TRunState& state = run_.State();
  if (state.Config.PublicKey.empty()) return true;
  const auto refuse = [this](Txt text) {
    const std::string refusal = TranslateText(Builtin(text));
    run_.NoteFailure({TCause::ListRefused, {}, GbkToUtf8(refusal)});
    run_.AddHint(refusal);
    run_.View().Ask({refusal + TranslateText(Builtin(Txt::WillExit)),
                     TranslateText(Builtin(Txt::GetListCaption)), TBoxIcon::Error,
                     TBoxButtons::Ok});
    run_.Finish(TRunEnd::Failed, {TCause::ListRefused, {}, GbkToUtf8(refusal)});
    return false;
  };
  const std::optional<TPublicKey> key = ReadPublicKey(state.Config.PublicKey);
  if (!key) return refuse(Txt::ListKeyInvalid);

  const std::int64_t highest = WholeNumber<std::int64_t>(state.Config.ListSerial).value_or(0);
  const TListCheck check = CheckSignedList(*key, list, signatureFile, highest,
                                           static_cast<std::int64_t>(std::time(nullptr)));
  if (check.Verdict != TListVerdict::Accepted) return refuse(RefusalText(check.Verdict));
  serial_ = check.Serial;
  if (check.Serial > highest) {
    state.Writer().WriteListSerial(check.Serial);
    state.Config.ListSerial = std::to_string(check.Serial);
  }
  return true;
}

}  // namespace pellucid
