#include <system_error>
#include <utility>

#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "toolkit/AtomicFile.h"
#include "toolkit/FileNames.h"
#include "toolkit/Gbk.h"
#include "toolkit/IniFile.h"
#include "toolkit/PackageNames.h"
#include "toolkit/uSDK.h"

namespace pellucid {

namespace {

constexpr std::size_t kListUrlMax = 255;
constexpr int kDefaultDownLoadType = 1;
constexpr const char* kDefaultUrl = "http://127.0.0.1/";
constexpr const char* kListPath = "Download/update.txt";
constexpr const char* kWindowCaption = "Pellucidsync";
// Hashing a package runs on its own thread; the unpacking looks for its verdicts this often.
constexpr int kChecksPollMs = 20;

// An empty path stands for the working directory. Making it absolute once keeps the installation
// in place if the working directory changes later; if that fails, the path is returned as it was.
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
  // The limit applies to the joined text and cuts from its end, so the list path is shortened
  // before the configured URL is.
  if (listUrl.size() > kListUrlMax) listUrl.resize(kListUrlMax);
  return listUrl;
}

}  // namespace

// busyWait_ is built from options_.Busy because the parameter has been moved from by then. Members
// are initialized in the order of their declaration, so options_ has to be declared before
// busyWait_.
TUpdateRun::TUpdateRun(TUpdateView& view, TRunOptions options, TTransportFactory makeTransport,
                       QObject* parent)
    : QObject(parent),
      view_(view),
      options_(std::move(options)),
      makeTransport_(std::move(makeTransport)),
      busyWait_(options_.Busy, [this] { Feed([this] { BusyTick(); }); }) {
  options_.AppDir = AbsoluteDir(options_.AppDir);
  // Joining an empty name adds the closing separator, so "/opt/app" is kept as "/opt/app/" and a
  // file name can be appended directly.
  FAppPath = (options_.AppDir / "").make_preferred().string();
  tmrStage.setInterval(options_.StageIntervalMs);
  // One tick for each arming: a stage that takes long gets no second tick, and whoever wants
  // another step must call ArmStageClock again. tmrChecks below repeats until it is stopped.
  tmrStage.setSingleShot(true);
  connect(&tmrStage, &QTimer::timeout, this, [this] { Feed([this] { StageTick(); }); });
  tmrChecks.setInterval(kChecksPollMs);
  connect(&tmrChecks, &QTimer::timeout, this, [this] { Feed([this] { UnpackSettled(); }); });
}

TUpdateRun::~TUpdateRun() = default;

void TUpdateRun::ConnectTransport() {
  if (!makeTransport_) return;
  FTransport = makeTransport_({.DownLoadType = FDownLoadType,
                               .ListUrl = FListUrl,
                               .TcpAddr = FTcpAddr,
                               .TcpPort = FTcpPort,
                               .Proxy = FProxy,
                               .CaFile = FCaFile,
                               .DownloadDir = DownloadDirPath(),
                               .HeaderTimeoutMs = options_.HeaderTimeoutMs,
                               .BodyStallTimeoutMs = options_.BodyStallTimeoutMs,
                               .MaxRate = FMaxRate,
                               .KeepAlive = FKeepAlive});
  if (!FTransport) return;
  FTransport->SetEvents({
      .ListFetched =
          [this](TListFetched fetched) {
            Feed([this, fetched = std::move(fetched)]() mutable {
              ListFetched(std::move(fetched));
            });
          },
      .Progress =
          [this](std::int64_t done, std::int64_t total) {
            Feed([this, done, total] { view_.ShowProgress(done, total, TProgressRule::Bytes); });
          },
      .Notice = [this](TFetchNotice notice) { Feed([this, notice] { FetchNotice(notice); }); },
      .PackageFetched =
          [this](TPackageFetched fetched) {
            Feed([this, fetched = std::move(fetched)]() mutable {
              PackageFetched(std::move(fetched));
            });
          },
      .ConnectionEnded = [this] { Feed([this] { ConnectionEnded(); }); },
  });
}

// False means the run ends before it starts, with FEndRequested set. True does not promise a
// running stage: it is also returned when the lock failed, when Client.ini is missing, and for a
// download type outside 1 to 3.
bool TUpdateRun::FormCreate(const std::vector<std::string>& args) {
  FClientExe = args.empty() ? std::string() : args.front();
  if (FClientExe.empty()) {
    view_.Ask({TranslateText(Builtin(Txt::MustStartFromClient)),
               TranslateText(Builtin(Txt::UpgradeHint)), TBoxIcon::Warning, TBoxButtons::Ok});
    FEndRequested = true;
    return false;
  }

  FFileIndex = 0;
  FUpdateList.clear();
  FAppPath = (options_.AppDir / "").make_preferred().string();

  const std::filesystem::path downloadDir = DownloadDirPath();
  // The lock is taken inside the download directory, so that has to exist first; one that cannot
  // be made counts as Failed, not as Busy. Nothing in the installation may be removed before the
  // lock is held.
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

  // The same range as in ArmStageClock. Any other type gets no transport and no tick, and the
  // window just stays open.
  if (FDownLoadType >= 1 && FDownLoadType <= 3) {
    ConnectTransport();
    SetStage(kStageList);
    if (FDownLoadType == 1) view_.ShowPage(0);
    // The first tick calls FetchList on the transport, so the clock is armed only after
    // ConnectTransport and SetStage.
    if (FTransport) ArmStageClock();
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
  FProxy = ini.ReadString(kOnlineSection, "Proxy", "");
  const std::string caFile(TrimControls(ini.ReadString(kOnlineSection, "CAFile", "")));
  const std::filesystem::path caPath(GbkToUtf8(caFile));
  FCaFile = caFile.empty() || caPath.is_absolute() ? caPath : FsPath(caFile);
  ReadListKey(ini);
  ReadMaxRate(ini);
  FKeepAlive = ini.ReadInteger(kOnlineSection, "KeepAlive", 0) == 1;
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

std::filesystem::path TUpdateRun::DownloadDirPath() const {
  return FsPath(std::string(kDownloadDirName));
}

// Although const, this may create directories on disk. NotContained comes with an empty Path and
// the download directory. Ready says only that the parent directory exists, not that the package
// does.
TPackageFile TUpdateRun::PlacePackage(const std::string& fileName) const {
  const std::optional<std::string> name = PackageName(fileName);
  if (!name) return {TPackageFile::TState::NotContained, {}, DownloadDirPath()};
  TPackageFile place{TPackageFile::TState::Ready, FsPath(*name), {}};
  place.Directory = place.Path.parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(place.Directory, ec)) {
    std::filesystem::create_directories(place.Directory, ec);
    // The directory is looked for again instead of relying on the error code, so one that another
    // process made in the meantime still counts.
    if (!std::filesystem::is_directory(place.Directory, ec)) {
      place.State = TPackageFile::TState::NoDirectory;
    }
  }
  return place;
}

}  // namespace pellucid
