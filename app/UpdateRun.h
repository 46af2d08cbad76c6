#pragma once
// The update run: the run state with its stage numbers, the two stage timers and every stage
// operation. Its units are spread by concern: app/ (start-up, list, planning, close),
// http/, tcp/, install/. It talks to the user only through TUpdateView.
#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "app/TUpdate.h"
#include "app/UpdateView.h"
#include "http/NetworkSettings.h"
#include "sign/PackageChecks.h"
#include "toolkit/InstallationLock.h"
#include "toolkit/NameIndex.h"

namespace pellucid {

class TByteStream;
struct TRoute;
class TMyTcpComm;
class TIniFile;
enum class Txt;

// Stage numbers of FStage.
enum : std::uint8_t {
  kStageList = 0,
  kStageDownload = 1,
  kStageUnpack = 2,
  kStageConfirm = 3,
  kStageLaunch = 4,
  kStageClosed = 5,
};

// Where a package from the list or the server goes: the download directory + its name.
struct TPackageFile {
  enum class TState {
    Ready,         // Directory exists
    NotContained,  // the name leads outside the program directory; Directory is the
                   // download directory
    NoDirectory,   // Directory could not be created
  };
  TState State = TState::Ready;
  std::filesystem::path Path;
  std::filesystem::path Directory;
};

// How a run ended, for a caller that reports it.
enum class TRunEnd {
  UpgraderStarted,
  NothingToDo,  // everything was current
  Failed,       // a list, a package or a step failed
  Cancelled,    // the user cancelled or declined the hand-over
};

struct TRunOptions {
  std::filesystem::path AppDir;    // the program directory
  std::string SelfExe;             // the updater's own executable, for the title's version
  int StageIntervalMs = 1000;      // period of the one-shot stage timers
  int HeaderTimeoutMs = 60000;     // longest wait for one byte of an HTTP reply header
  int BodyStallTimeoutMs = 60000;  // longest wait for a body block before the transfer ends
};

class TUpdateRun : public QObject {
  Q_OBJECT

 public:
  TUpdateRun(TUpdateView& view, TRunOptions options, QObject* parent = nullptr);
  ~TUpdateRun() override;

  // ---- start-up and configuration (app/Startup.cpp)
  // args are the command-line arguments after the program name. False when the run
  // refused to start (no argument): the application should end.
  bool FormCreate(const std::vector<std::string>& args);
  void ReadConfig();
  void FormShow();
  // True when ReadConfig asked the application to end (Client.ini missing).
  bool EndRequested() const { return FEndRequested; }

  // ---- closing (app/Close.cpp)
  void btn2Click();
  void FormCloseQuery(bool& CanClose);
  void FormClose();
  // The platform close: FormCloseQuery, then FormClose when allowed. True when closed.
  bool HandleCloseRequest();
  // Asks the view to close the window (the run's own close requests).
  void Close();
  // True while something can still move the run on: an armed timer, a running step, a
  // transfer or a connection.
  bool CanAdvance() const;
  bool UpgraderStarted() const { return FUpgraderStarted; }
  TRunEnd RunEnd() const;

  // ---- the update list (app/UpdateList.cpp)
  static std::string ExtractBetween(const std::string& S, const std::string& StartTag,
                                    const std::string& EndTag);
  static std::string ReplaceAll(const std::string& S, const std::string& Old,
                                const std::string& New);
  bool ParseUpdateList(const std::string& Text);
  // Splits the TCP list text into entries, applying the display rule to each.
  void ParseTcpList(const std::string& Text);
  // The display rule for one entry; true when it got a row.
  bool ShowEntry(const TUpdate& Entry);
  void AddListRow(const std::string& Name, const std::string& Size, const std::string& Ver);

  // ---- planning (app/Planning.cpp)
  bool CheckEntry(TUpdate& E);
  void AddHint(const std::string& Text);
  // Paths are GBK names relative to the program directory.
  bool CopyIfAbsent(const std::string& Source, const std::string& Dest);
  // Copies Source over Dest through a temporary file: Dest stays the old file until the whole
  // new one replaces it.
  void CopyOver(const std::string& Source, const std::string& Dest);
  void WriteIniString(const std::string& Section, const std::string& Key, const std::string& Value);
  // The native path of a GBK name relative to the program directory (case-insensitive).
  std::filesystem::path FsPath(const std::string& relativeName) const;

  // ---- the package steps both transports share (app/PackageSteps.cpp)
  std::filesystem::path DownloadDirPath() const;
  // The package's path, with the directory that holds it created.
  TPackageFile PlacePackage(const std::string& fileName) const;
  // The end-of-downloads step: hands on to unpacking with the timer of the mode.
  void FinishDownloads();
  // The log line of a download that failed: the file's name and the cause.
  void LogDownloadFailed(const std::string& fileName, const std::string& cause);
  // ---- trusted lists and packages (app/ListTrust.cpp)
  // With a key in Client.ini: true when the list and its signature file are signed by it,
  // fresh and not older than a list accepted before; otherwise the refusal is logged and
  // shown, and false returned. Without a key: true.
  bool AcceptList(std::string_view list, std::string_view signatureFile);
  bool ListKeyConfigured() const { return !FListKey.empty(); }
  // True when the list gives no package hash or the package has it; otherwise the package is
  // deleted and logged.
  bool PackageMatches(const TUpdate& E, const std::filesystem::path& package);
  // A package received whole: marked downloaded, or, with a listed hash, handed to the checks
  // that run beside the next transfers.
  void PackageReceived(std::size_t index, const std::filesystem::path& package);
  // True when the entry's package is downloaded or waits for its check.
  bool PackageReceivedWhole(const TUpdate& E, std::size_t index) const;
  // Waits for the checks of the received packages: a package with the listed hash is marked
  // downloaded, any other one deleted and logged. False when the run was closed meanwhile.
  bool SettlePackageChecks();
  // True when the list gives the installed file's hash and target has it.
  bool InstalledFileMatches(const TUpdate& E, const std::filesystem::path& target);

  // ---- HTTP driver and download (http/)
  void tmrWebDownloadTimer();
  void GetUpdateList();
  void DownloadListedFiles();
  void DownloadFile(TUpdate& Entry, std::int32_t Index);
  const TNetworkSettings& Network() const { return FNetwork; }

  // ---- TCP driver (tcp/)
  void tmrTcpDownTimer();
  void StartTcpChannel();
  void RequestFirstFile();
  void RequestFile(TUpdate& Entry);
  // Handlers of the channel's messages WM_TCPLIST and WM_TCPFILE.
  void WMTcpList(std::int32_t lParam);
  void WMTcpFile(std::int32_t lParam);

  // ---- unpacking and hand-over (install/)
  void UnpackPackages();
  void ConfirmHandOver();
  void RunUpgrader();
  // The stages that follow the downloads, shared by both transports: unpack, confirm, launch.
  void RunInstallStage();

  // The stage number; written only through SetStage.
  std::uint8_t Stage() const { return FStage; }

  TUpdateView& View() { return view_; }
  const TRunOptions& Options() const { return options_; }

 signals:
  // The run closed (FormClose completed).
  void closed();

 private:
  friend class TStepScope;
  friend class TRunProbe;  // the tests' seam (tests/support/RunProbe.h)

  // Every change of FStage goes through here, traced under "pellucidsync.stage".
  void SetStage(std::uint8_t to, std::source_location from = std::source_location::current());
  void ReleaseRunObjects();
  void EnableStageTimer();  // the timer of FDownLoadType

  TUpdateView& view_;
  TRunOptions options_;
  bool FEndRequested = false;
  bool FUpgraderStarted = false;
  bool FCancelled = false;
  bool FNothingToDo = false;
  bool FIncomplete = false;      // packages were missing when unpacking ended
  bool FTransferActive = false;  // an HTTP exchange or list fetch is running
  int FStepDepth = 0;            // steps on the call stack; release waits for 0
  bool FReleasePending = false;

  // ---- run state, in declaration order
  std::string FListUrl;
  std::string FAppPath;  // program directory, native, with trailing separator
  std::string FClientExe;
  std::uint8_t FStage = 0;
  std::optional<std::vector<TUpdate>> FUpdateList;
  std::string FCurFile;
  std::string FUrlPath;
  std::string FUrlHost;
  bool FRangeOk = false;
  bool FStopDownload = false;
  std::int64_t FResumeFrom = 0;
  std::int32_t FFileIndex = 0;
  std::int32_t FDownLoadType = 0;
  std::string FUrl;
  std::string FTcpAddr;
  std::string FTcpPort;
  std::unique_ptr<TMyTcpComm> FTcpComm;
  std::int32_t FPendingCount = 0;
  std::string FChmVersion;
  bool FAskOnClose = false;

  QTimer tmrWebDownload;
  QTimer tmrTcpDown;

  // Private state of the units; each unit adds members only inside its own block.
  // -- app/
  // Steps of CheckEntry: the copies that may already wait (installed, prepared, downloaded),
  // answering only when one decides; then the versioned help file.
  std::optional<bool> JudgeWaitingCopies(TUpdate& E, const std::string& base);
  bool JudgeHelpFile(const TUpdate& E, const std::string& base);
  void ReadListKey(const TIniFile& ini);
  std::string FListKey;  // the key line of the list's signing key; empty: lists unsigned
  TInstallationLock FInstallationLock;  // held from start-up until the run is destroyed
  // What FsPath has read of the directories, kept current as files come and go.
  mutable TNameIndex FNames;
  void RejectPackage(const TUpdate& E, const std::filesystem::path& package);
  TPackageChecks FPackageChecks;
  // -- http/
  TNetworkSettings FNetwork;  // read with the configuration
  // One package: HEAD for its full size, then GET from the end of the file on disk. Why the
  // package is not complete; empty when it is, or when the transfer was stopped.
  std::string TransferFile(const TUpdate& entry, std::int32_t index,
                           const std::filesystem::path& target);
  // The full size a plain 200 reply to HEAD announces; stopped when the transfer was stopped
  // while its header was awaited.
  std::optional<std::int64_t> HeadFullSize(const TUpdate& entry, const TRoute& route,
                                           bool& stopped);
  bool KeepWaiting();
  // The package on disk has its full size: received, and the downloads end after the last.
  void PackageComplete(std::int32_t index, const std::filesystem::path& package);
  // The partial file was emptied: the download starts over from byte 0, logged with why.
  void RestartFile(const TUpdate& entry, Txt why);
  // The next block of the body; 0 when the transfer was stopped while waiting for it.
  std::size_t ReceiveBlock(TByteStream& socket, char* buffer, std::size_t size);
  bool IsLastEntry() const;
  int FReplyStatus = 0;  // of the last GET, for the run log
  // -- tcp/
  // Visits the entries after the one in hand: requests the first to fetch, or ends the
  // downloads after the last.
  void RequestNextTcpFile();
  bool StoreTcpFile(TUpdate& Entry, std::size_t Index);
  bool FTcpAwaitingFile = false;  // a file request is out and its reply not yet handled
  std::chrono::steady_clock::time_point FTcpRequested;  // of the file request out
  // The end of a file transfer for the run log; failure empty when the file is in place.
  void TcpTransferEnded(const std::string& name, std::int64_t bytes, const std::string& failure);
  // -- install/
  // Unpacks one downloaded package; false when the run closed meanwhile.
  bool UnpackPackage(const std::string& n);
  // Puts the freshly unpacked upgrader prepared (a name in the download directory) in place
  // of the installed one.
  void InstallUpgrader(const std::string& prepared);
  // After the last package: the forced-upgrade question and the hand-on to stage 3.
  void FinishUnpacking();
};

// Marks a running step: the list and the channel are released only when no step runs.
class TStepScope {
 public:
  explicit TStepScope(TUpdateRun& run);
  ~TStepScope();
  TStepScope(const TStepScope&) = delete;
  TStepScope& operator=(const TStepScope&) = delete;

 private:
  TUpdateRun& run_;
};

}  // namespace pellucid
