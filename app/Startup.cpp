#include <system_error>
#include <utility>

#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "tcp/uMyTcpComm.h"
#include "toolkit/AtomicFile.h"
#include "toolkit/FileNames.h"
#include "toolkit/Gbk.h"
#include "toolkit/IniFile.h"
#include "toolkit/uSDK.h"

namespace pellucid {

namespace {

constexpr std::size_t kListUrlMax = 255;
constexpr int kDefaultDownLoadType = 1;
constexpr const char* kDefaultUrl = "http://127.0.0.1/";
constexpr const char* kListPath = "Download/update.txt";
constexpr const char* kWindowCaption = "Pellucidsync";

std::filesystem::path AbsoluteDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path base = dir.empty() ? std::filesystem::current_path(ec) : dir;
  std::filesystem::path full = std::filesystem::absolute(base, ec);
  return ec ? base : full.lexically_normal();
}

// The directory exists, or was made now (one level only).
bool HaveDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  ec.clear();
  return std::filesystem::create_directory(dir, ec) && !ec;
}

std::string BuildListUrl(const std::string& url) {
  // An empty URL counts as ending in "/": no separator is added.
  const bool endsInSlash = url.empty() || url.back() == '/';
  std::string listUrl = url + (endsInSlash ? "" : "/") + kListPath;
  if (listUrl.size() > kListUrlMax) listUrl.resize(kListUrlMax);
  return listUrl;
}

}  // namespace

TUpdateRun::TUpdateRun(TUpdateView& view, TRunOptions options, QObject* parent)
    : QObject(parent), view_(view), options_(std::move(options)) {
  options_.AppDir = AbsoluteDir(options_.AppDir);
  FAppPath = (options_.AppDir / "").make_preferred().string();
  for (QTimer* timer : {&tmrWebDownload, &tmrTcpDown}) {
    timer->setInterval(options_.StageIntervalMs);
    timer->setSingleShot(true);
  }
  // The tick is a step of its own, so a close inside it never releases under it.
  connect(&tmrWebDownload, &QTimer::timeout, this, [this] {
    TStepScope scope(*this);
    tmrWebDownloadTimer();
  });
  connect(&tmrTcpDown, &QTimer::timeout, this, [this] {
    TStepScope scope(*this);
    tmrTcpDownTimer();
  });
}

TUpdateRun::~TUpdateRun() {
  tmrWebDownload.stop();
  tmrTcpDown.stop();
  FUpdateList.reset();
  if (FTcpComm) {
    FTcpComm->Disconnect();
    FTcpComm.reset();
  }
}

bool TUpdateRun::FormCreate(const std::vector<std::string>& args) {
  FClientExe = args.empty() ? std::string() : args.front();
  if (FClientExe.empty()) {
    view_.Ask({TranslateText(Builtin(Txt::MustStartFromClient)),
               TranslateText(Builtin(Txt::UpgradeHint)), TBoxIcon::Warning, TBoxButtons::Ok});
    FEndRequested = true;
    return false;
  }

  FFileIndex = 0;
  FUpdateList.emplace();
  FAppPath = (options_.AppDir / "").make_preferred().string();

  const std::filesystem::path downloadDir = DownloadDirPath();
  const TInstallationLock::TResult lock = HaveDirectory(downloadDir)
                                              ? FInstallationLock.Take(downloadDir)
                                              : TInstallationLock::TResult::Failed;
  if (lock == TInstallationLock::TResult::Failed) {
    // The window stays up with no timer armed; only a close is left to the user.
    view_.Ask({Utf8ToGbk(downloadDir.string()), kWindowCaption, TBoxIcon::Error, TBoxButtons::Ok});
    return true;
  }
  if (lock == TInstallationLock::TResult::Busy) {
    // Another run works on this installation: everything, its temporary files included, is
    // left to it.
    view_.Ask({TranslateText(Builtin(Txt::AnotherRunActive)),
               TranslateText(Builtin(Txt::UpgradeHint)), TBoxIcon::Warning, TBoxButtons::Ok});
    FEndRequested = true;
    return false;
  }
  // Temporary files of a run killed while writing, and no other run writes now: the files
  // they stand for were never replaced. Copies into the program directory leave theirs at its
  // top.
  RemoveAtomicLeftovers(downloadDir, true);
  RemoveAtomicLeftovers(options_.AppDir, false);

  ReadConfig();
  FListUrl = BuildListUrl(FUrl);

  if (FDownLoadType >= 1 && FDownLoadType <= 3) {
    SetStage(kStageList);
    if (FDownLoadType == 1) view_.ShowPage(0);
    EnableStageTimer();
  }
  return true;
}

void TUpdateRun::ReadConfig() {
  const TIniFile ini(FsPath("Client.ini"));
  if (!ini.Exists()) {
    view_.Ask({TranslateText(Builtin(Txt::ConfigMissing)),
               TranslateText(Builtin(Txt::OperationHint)), TBoxIcon::Error, TBoxButtons::Ok});
    FEndRequested = true;
  }
  static const std::string kOnlineSection = Utf8ToGbk("在线升级");
  FDownLoadType = ini.ReadInteger(kOnlineSection, "DownLoadType", kDefaultDownLoadType);
  FUrl = ini.ReadString(kOnlineSection, "URL", kDefaultUrl);
  if (FDownLoadType == 2 || FDownLoadType == 3) {
    FTcpPort = TToolKit::GetField(FUrl, 1, ' ');
    FTcpAddr = TToolKit::GetField(FUrl, 0, ' ');
  }
  FChmVersion = ini.ReadString("ChmVersion", "Help", "");
  FNetwork.Proxy = ini.ReadString(kOnlineSection, "Proxy", "");
  const std::string caFile(TrimControls(ini.ReadString(kOnlineSection, "CAFile", "")));
  const std::filesystem::path caPath(GbkToUtf8(caFile));
  FNetwork.CaFile = caFile.empty() || caPath.is_absolute() ? caPath : FsPath(caFile);
  ReadListKey(ini);
}

void TUpdateRun::FormShow() {
  view_.TranslateWindow(kWindowCaption);
  view_.SetColumnCaptions(TranslateText(Builtin(Txt::ColumnFileName)),
                          TranslateText(Builtin(Txt::ColumnSize)),
                          TranslateText(Builtin(Txt::ColumnVersion)));
  view_.SetCaption(TControl::Window, TranslateText(Builtin(Txt::OnlineUpgrade), '2') + "-V" +
                                         ReadFileVer(options_.SelfExe));
  FAskOnClose = true;
}

std::filesystem::path TUpdateRun::FsPath(const std::string& relativeName) const {
  return ResolveName(options_.AppDir, relativeName, FNames);
}

void TUpdateRun::EnableStageTimer() {
  switch (FDownLoadType) {
    case 1:
      tmrWebDownload.start();
      break;
    case 2:
    case 3:
      tmrTcpDown.start();
      break;
    default:
      break;
  }
}

}  // namespace pellucid
