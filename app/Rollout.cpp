// The staged rollout: a release published for a share of the installations is taken only by
// those whose bucket, from their identity and the release's content, lies below that share.
#include <exception>
#include <string>

#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "toolkit/Gbk.h"
#include "toolkit/IniFile.h"

namespace pellucid {

namespace {

constexpr const char* kInstallIdKey = "InstallId";

const std::string& OnlineSection() {
  static const std::string section = Utf8ToGbk("在线升级");
  return section;
}

}  // namespace

bool TUpdateRun::ReleaseOffered(const TRollout& rollout, const std::vector<TReleaseFile>& files) {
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
  AddHint(TranslateText(Builtin(Txt::LogNotOfferedYet)) + why);
  FNothingToDo = true;
  view_.Ask({TranslateText(Builtin(Txt::NoFilesToUpgrade)), {}, TBoxIcon::None, TBoxButtons::Ok});
  CloseIfOpen();
  return false;
}

const std::string& TUpdateRun::InstallId() {
  if (!FInstallId.empty()) return FInstallId;
  const TIniFile ini(FsPath("Client.ini"));
  FInstallId = TrimControls(ini.ReadString(OnlineSection(), kInstallIdKey, ""));
  if (!FInstallId.empty()) return FInstallId;
  FInstallId = NewInstallId();
  try {
    WriteIniString(OnlineSection(), kInstallIdKey, FInstallId);
  } catch (const std::exception& e) {
    // The update goes on; the next run makes another identity and may land elsewhere.
    AddHint(TranslateText(Builtin(Txt::LogInstallIdUnsaved)) + Utf8ToGbk(e.what()));
  }
  return FInstallId;
}

}  // namespace pellucid
