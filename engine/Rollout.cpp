// The staged rollout: a release published for a share of the installations is taken only by
// those whose bucket, from their identity and the release's content, lies below that share.
#include <exception>
#include <string>

#include "engine/ListStage.h"
#include "engine/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "toolkit/Gbk.h"

namespace pellucid {

bool TListStage::ReleaseOffered(const TRollout& rollout, const std::vector<TReleaseFile>& files) {
  std::string why;
  switch (rollout.State) {
    case TRollout::TState::Absent:
      return true;
    case TRollout::TState::Given: {
      if (rollout.Percent >= kFullRollout) return true;
      const int bucket = RolloutBucket(InstallId(), ReleaseDigest(files));
      if (RolloutOffers(bucket, rollout.Percent)) return true;
      why = "bucket " + std::to_string(bucket) + " of " + std::to_string(kRolloutBuckets) +
            ", rollout " + std::to_string(rollout.Percent) + "%";
      break;
    }
    case TRollout::TState::Unreadable:
      // A share nobody can read offers the release to nobody rather than to everybody.
      why = "the rollout \"" + rollout.Text + "\" is not a percent from 0 to 100";
      break;
  }
  run_.AddHint(TranslateText(Builtin(Txt::LogNotOfferedYet)) + why);
  run_.View().Ask(
      {TranslateText(Builtin(Txt::NoFilesToUpgrade)), {}, TBoxIcon::None, TBoxButtons::Ok});
  run_.Finish(TRunEnd::NothingToDo, {TCause::NotOffered, {}, why});
  run_.CloseIfOpen();
  return false;
}

const std::string& TListStage::InstallId() {
  if (!FInstallId.empty()) return FInstallId;
  FInstallId = TrimControls(run_.State().Config.InstallId);
  if (!FInstallId.empty()) return FInstallId;
  FInstallId = NewInstallId();
  try {
    run_.State().Writer().WriteInstallId(FInstallId);
  } catch (const std::exception& e) {
    // The update goes on; the next run makes another identity and may land elsewhere.
    run_.AddHint(TranslateText(Builtin(Txt::LogInstallIdUnsaved)) + Utf8ToGbk(e.what()));
  }
  return FInstallId;
}

}  // namespace pellucid
