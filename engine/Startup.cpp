// Start-up: the command line, the installation's lock, Client.ini and the transport.
#include <system_error>
#include <utility>

#include "engine/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "toolkit/AtomicFile.h"
#include "toolkit/FileNames.h"
#include "toolkit/Gbk.h"
#include "toolkit/RateCap.h"
#include "toolkit/uSDK.h"

namespace pellucid {

namespace {

constexpr std::size_t kListUrlMax = 255;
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

TUpdateRun::TUpdateRun(TUpdateView& view, TRunOptions options, TTransportFactory makeTransport,
                       QObject* parent)
    : QObject(parent),
      view_(view),
      options_(std::move(options)),
      makeTransport_(std::move(makeTransport)),
      state_(view, AbsoluteDir(options_.AppDir)) {
  options_.AppDir = state_.AppDir();
  stages_ = TStageTable::MakeWorks(*this);
  tmrStage.setInterval(options_.StageIntervalMs);
  tmrStage.setSingleShot(true);
  connect(&tmrStage, &QTimer::timeout, this, [this] { Feed([](TStageWork& s) { s.Tick(); }); });
}

std::filesystem::path TUpdateRun::CaFilePath() const {
  const std::string caFile(TrimControls(state_.Config.CaFile));
  const std::filesystem::path caPath(GbkToUtf8(caFile));
  return caFile.empty() || caPath.is_absolute() ? caPath : state_.FsPath(caFile);
}

bool TUpdateRun::FormCreate(const std::vector<std::string>& args) {
  state_.FClientExe = args.empty() ? std::string() : args.front();
  if (state_.FClientExe.empty()) {
    view_.Ask({TranslateText(Builtin(Txt::MustStartFromClient)),
               TranslateText(Builtin(Txt::UpgradeHint)), TBoxIcon::Warning, TBoxButtons::Ok});
    FEndRequested = true;
    return false;
  }
  state_.FUpdateList.clear();

  const std::filesystem::path downloadDir = DownloadDirPath();
  const TInstallationLock::TResult lock = HaveDirectory(downloadDir)
                                              ? FInstallationLock.Take(downloadDir)
                                              : TInstallationLock::TResult::Failed;
  if (lock == TInstallationLock::TResult::Failed) {
    // The window stays up with nothing armed; only a close is left to the user.
    view_.Ask({Utf8ToGbk(downloadDir.string()), kWindowCaption, TBoxIcon::Error, TBoxButtons::Ok});
    Finish(TRunEnd::Failed, {TCause::DownloadDirUnusable, {}, downloadDir.string()});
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
  FListUrl = BuildListUrl(state_.Config.Url);

  const std::optional<TTransportKind> kind = TransportKind(state_.Config);
  if (!kind) {
    // The window stays up with nothing armed; only a close is left to the user.
    Finish(TRunEnd::Failed, {TCause::UnknownTransport, {}, TransportSetting(state_.Config)});
    return true;
  }
  ConnectTransport(*kind);
  SetStage(TStage::List);
  if (FTransport) {
    if (FTransport->Habits().ShowsListPage) view_.ShowPage(0);
    tmrStage.start();
  }
  return true;
}

void TUpdateRun::ReadConfig() {
  state_.Config = ReadClientConfigFile(state_.FsPath("Client.ini"));
  configRead_ = true;
  if (!state_.Config.Exists) {
    view_.Ask({TranslateText(Builtin(Txt::ConfigMissing)),
               TranslateText(Builtin(Txt::OperationHint)), TBoxIcon::Error, TBoxButtons::Ok});
    FEndRequested = true;
  }
  state_.FChmVersion = state_.Config.Help;
  ReadMaxRate();
}

// The command line's cap wins over Client.ini's.
void TUpdateRun::ReadMaxRate() {
  if (options_.MaxRate) {
    FMaxRate = *options_.MaxRate;
    return;
  }
  const std::string& text = state_.Config.MaxRate;
  const std::optional<std::int64_t> rate = ParseByteRate(text);
  if (!rate) AddHint(TranslateText(Builtin(Txt::LogMaxRateInvalid)) + text);
  FMaxRate = rate.value_or(0);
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

void TUpdateRun::ConnectTransport(TTransportKind kind) {
  const std::filesystem::path downloadDir = DownloadDirPath();
  TTransportConfig config{.DownloadDir = downloadDir,
                          .MaxRate = FMaxRate,
                          .HeaderTimeoutMs = options_.HeaderTimeoutMs,
                          .BodyStallTimeoutMs = options_.BodyStallTimeoutMs};
  const TClientConfig& ini = state_.Config;
  if (kind == TTransportKind::Http) {
    config.Route = THttpRoute{.ListUrl = FListUrl,
                              .Proxy = ini.Proxy,
                              .CaFile = CaFilePath(),
                              .KeepAlive = ini.KeepAlive};
  } else {
    config.Route = TcpRoute(ini);
  }
  transportConfig_ = config;
  if (!makeTransport_) return;
  FTransport = makeTransport_(config);
  if (!FTransport) return;
  FTransport->SetEvents({
      .ListFetched =
          [this](TListFetched fetched) {
            Feed([fetched = std::move(fetched)](TStageWork& s) mutable {
              s.ListFetched(std::move(fetched));
            });
          },
      .Progress =
          [this](std::int64_t done, std::int64_t total) {
            Feed([this, done, total](TStageWork&) {
              view_.ShowProgress(done, total, TProgressRule::Bytes);
            });
          },
      .Notice =
          [this](TFetchNotice notice) { Feed([notice](TStageWork& s) { s.Notice(notice); }); },
      .PackageFetched =
          [this](TPackageFetched fetched) {
            Feed([fetched = std::move(fetched)](TStageWork& s) mutable {
              s.PackageFetched(std::move(fetched));
            });
          },
      .ConnectionEnded =
          [this] {
            Feed([this](TStageWork& s) {
              if (!s.ConnectionEnded()) ConnectionEnded();
            });
          },
      .PackageProgress =
          [this](std::size_t index, std::int64_t done, std::int64_t total) {
            Feed([index, done, total](TStageWork& s) { s.PackageProgress(index, done, total); });
          },
      .PackageNotice =
          [this](std::size_t index, TFetchNotice notice) {
            Feed([index, notice](TStageWork& s) { s.PackageNotice(index, notice); });
          },
  });
}

}  // namespace pellucid
