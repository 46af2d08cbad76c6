#pragma once
// The update run: the engine that owns the run state with its stage numbers, the stage clock,
// the package loop, hashing, unpacking and the hand-over. It drives a transport through
// TTransport and talks to the user only through TUpdateView. Every event (a clock tick, a
// transport's report) enters through one door and is handled whole before the next; one that
// arrives while a box is open waits for it.
#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "app/BusyWait.h"
#include "app/StageTable.h"
#include "app/TUpdate.h"
#include "app/UpdateView.h"
#include "sign/PackageChecks.h"
#include "sign/Rollout.h"
#include "toolkit/InstallationLock.h"
#include "toolkit/ListRollout.h"
#include "toolkit/NameIndex.h"
#include "transport/Transport.h"

namespace pellucid {

class TIniFile;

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
  NothingToDo,  // every listed file was judged current
  Failed,       // a list, a package or a step failed; see the cause
  Cancelled,    // the user cancelled or declined the hand-over
};

struct TRunOutcome {
  TRunEnd End = TRunEnd::Failed;
  std::string Cause;  // why the run failed (UTF-8); empty otherwise
};

struct TRunOptions {
  std::filesystem::path AppDir;    // the program directory
  std::string SelfExe;             // the updater's own executable, for the title's version
  int StageIntervalMs = 1000;      // period of the one-shot stage clock
  int HeaderTimeoutMs = 60000;     // longest wait for one byte of an HTTP reply header
  int BodyStallTimeoutMs = 60000;  // longest wait for a body block before the transfer ends
  // Bytes per second a package may arrive at, given on the command line: wins over
  // Client.ini's MaxRate; 0 for no cap.
  std::optional<std::int64_t> MaxRate{};
  TBusyPolicy Busy{};  // waits and tries again when the server is busy
};

class TUpdateRun : public QObject {
  Q_OBJECT

 public:
  TUpdateRun(TUpdateView& view, TRunOptions options, TTransportFactory makeTransport,
             QObject* parent = nullptr);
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
  // True while something can still move the run on: the armed clock, an event being
  // handled, a transport at work, or packages being hashed.
  bool CanAdvance() const;
  bool UpgraderStarted() const { return FOutcome.End == TRunEnd::UpgraderStarted; }
  TRunOutcome Outcome() const;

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
  std::filesystem::path DownloadDirPath() const;
  // The package's path, with the directory that holds it created.
  TPackageFile PlacePackage(const std::string& fileName) const;

  // ---- unpacking and hand-over (install/)
  void UnpackPackages();
  void ConfirmHandOver();
  void RunUpgrader();

  // The stage number; written only through SetStage.
  std::uint8_t Stage() const { return FStage; }
  const std::vector<TUpdate>& Entries() const { return FUpdateList; }
  std::int32_t PendingCount() const { return FPendingCount; }

  TUpdateView& View() { return view_; }

 signals:
  // The run closed (FormClose completed).
  void closed();

 private:
  friend class TRunProbe;  // the tests' seam (tests/support/RunProbe.h)

  // ---- the one door of events (app/Stage.cpp)
  // Handles the event now, or after the one being handled; nothing once the run closed.
  void Feed(std::function<void()> event);
  // Runs step with the door held, unless a step already holds it; what arrives meanwhile is
  // handled after step.
  void Hold(const std::function<void()>& step);
  void SetStage(std::uint8_t to, std::source_location from = std::source_location::current());
  void ArmStageClock();
  void StageTick();
  bool IsClosed() const { return FStage == kStageClosed; }
  bool IsHttp() const { return FDownLoadType == 1; }
  // Close unless a close during a box has already ended the run.
  void CloseIfOpen();
  void Fail(std::string cause);
  void ConnectTransport();

  // ---- the list stage (app/ListStage.cpp)
  void ListFetched(TListFetched fetched);
  void HttpListFetched(const TListFetched& fetched);
  void TcpListFetched(const TListFetched& fetched);
  void TcpListFileFetched(const TListFetched& fetched);
  // After a TCP list was read: on to the downloads, or the end of an empty list.
  void TcpListRead(const std::string& whyEmpty);
  void ListUnreadable(const std::string& why);
  // The staged rollout (app/Rollout.cpp): true when the release of files is offered to this
  // installation; otherwise the run is logged and ended as having nothing to do.
  bool ReleaseOffered(const TRollout& rollout, const std::vector<TReleaseFile>& files);
  // Client.ini's InstallId, made and written there when absent.
  const std::string& InstallId();
  // Client.ini's MaxRate, unless the command line gave one.
  void ReadMaxRate(const TIniFile& ini);
  // With a key in Client.ini: true when the list and its signature file are signed by it,
  // fresh and not older than a list accepted before; otherwise the refusal is logged and
  // shown, and false returned. Without a key: true. (app/ListTrust.cpp)
  bool AcceptList(std::string_view list, std::string_view signatureFile);
  bool ListKeyConfigured() const { return !FListKey.empty(); }
  void ReadListKey(const TIniFile& ini);

  // ---- the package loop (app/DownloadStage.cpp)
  void StartDownloads();
  // Visits the entries after the one in hand: fetches the first to fetch, or ends the
  // downloads after the last.
  void VisitNextEntry();
  // False when nothing is under way for the entry: its place was refused (shown to the user),
  // or a patch already on disk made its file.
  bool FetchEntry(TUpdate& entry, std::size_t index);
  void PackageFetched(TPackageFetched fetched);
  void ShowFetchFailure(const TPackageFetch& fetch, const TPackageFetched& fetched);
  void FetchNotice(TFetchNotice notice);
  void ConnectionEnded();
  // Fetches the package again, as a transfer of its own.
  void FetchAgain(const TPackageFetch& fetch);
  // The end-of-downloads step: hands on to unpacking.
  void FinishDownloads();
  // The log line of a download that failed: the file's name and the cause.
  void LogDownloadFailed(const std::string& fileName, const std::string& cause);
  TUpdate* EntryInHand();

  // ---- a busy server (app/ServerBusy.cpp)
  // Starts the wait after the server said busy (cause says how), with its countdown in the
  // status line; retry runs when it is over. False when the fetch has used up its tries.
  bool WaitForServer(const TServerBusy& busy, const std::string& cause,
                     std::function<void()> retry);
  void BusyTick();
  std::string CountdownText() const;

  // ---- patches (app/PatchStage.cpp)
  // A patch chosen for an entry: fetched, or on disk and being applied.
  struct TPatchOut {
    std::size_t Index = 0;
    TListedPatch Patch;
    std::filesystem::path Installed;
  };
  enum class TPatchStart {
    None,      // the package is to be fetched
    Fetching,  // FFetchOut holds the patch's fetch
    Applied,   // a patch left on disk by an earlier run made the file
  };
  // The SHA-256 of an installed file, read once per run.
  std::optional<std::string> InstalledHash(const std::filesystem::path& path);
  TPatchStart StartPatch(TUpdate& entry, std::size_t index);
  // True when the fetch was the patch's: applied, or the package asked for in its place.
  bool PatchFetched(const TPackageFetch& fetch, const TPackageFetched& fetched);
  // True when the connection ended during a patch over TCP and the package is asked for.
  bool PatchConnectionEnded();
  void FallBackToPackage(TUpdate& entry, std::size_t index);
  // Checks, applies and checks again; false (logged, the patch deleted) on any failure.
  bool ApplyPatchOut(std::int64_t fetchedBytes);
  bool PatchFailed(const std::string& why);
  void CountPackageFetched(const TUpdate& entry, std::int64_t bytes);
  void LogFetchSummary();

  // ---- trusted packages (app/ListTrust.cpp)
  // True when the list gives no package hash or the package has it; otherwise the package is
  // deleted and logged.
  bool PackageMatches(const TUpdate& E, const std::filesystem::path& package);
  void RejectPackage(const TUpdate& E, const std::filesystem::path& package);
  // A package received whole: marked downloaded, or, with a listed hash, handed to the checks
  // that run beside the next transfers.
  void PackageReceived(std::size_t index, const std::filesystem::path& package);
  // The verdicts of the received packages once all are in; false while one is still hashed.
  bool SettlePackageChecks();
  // True when the list gives the installed file's hash and target has it.
  bool InstalledFileMatches(const TUpdate& E, const std::filesystem::path& target);

  // ---- planning helpers (app/Planning.cpp)
  // Steps of CheckEntry: the copies that may already wait (installed, prepared, downloaded),
  // answering only when one decides; then the versioned help file.
  std::optional<bool> JudgeWaitingCopies(TUpdate& E, const std::string& base);
  bool JudgeHelpFile(const TUpdate& E, const std::string& base);

  // ---- unpacking (install/)
  void UnpackSettled();
  // Unpacks one downloaded package; false when the run closed meanwhile.
  bool UnpackPackage(const std::string& n);
  // Puts the freshly unpacked upgrader prepared (a name in the download directory) in place
  // of the installed one.
  void InstallUpgrader(const std::string& prepared);
  // After the last package: the forced-upgrade question and the hand-on to stage 3.
  void FinishUnpacking();

  TUpdateView& view_;
  TRunOptions options_;
  TTransportFactory makeTransport_;
  QTimer tmrStage;   // the one-shot stage clock
  QTimer tmrChecks;  // polls the package checks while unpacking waits for them
  TBusyWait busyWait_;
  std::function<void()> retry_;  // what the wait for a busy server leads to
  bool handling_ = false;        // an event is being handled
  std::deque<std::function<void()>> waiting_;
  bool FEndRequested = false;
  TRunOutcome FOutcome;
  bool FCancelled = false;
  bool FNothingToDo = false;
  bool FIncomplete = false;  // packages were missing when unpacking ended

  // ---- run state, in declaration order
  std::string FListUrl;
  std::string FAppPath;  // program directory, native, with trailing separator
  std::string FClientExe;
  std::uint8_t FStage = kStageList;
  std::vector<TUpdate> FUpdateList;
  std::string FCurFile;
  std::int32_t FFileIndex = 0;
  std::int32_t FDownLoadType = 0;
  std::string FUrl;
  std::string FTcpAddr;
  std::string FTcpPort;
  std::unique_ptr<TTransport> FTransport;
  std::int32_t FPendingCount = 0;
  std::string FChmVersion;
  bool FAskOnClose = false;

  std::string FProxy;  // Client.ini "Proxy"
  std::filesystem::path FCaFile;
  std::string FListKey;       // the key line of the list's signing key; empty: lists unsigned
  std::int64_t FMaxRate = 0;  // bytes per second of a package's transfer; 0 for no cap
  bool FKeepAlive = false;    // Client.ini "KeepAlive": HTTP requests share a connection
  std::string FInstallId;     // read or made when a staged list first asks for it
  TInstallationLock FInstallationLock;  // held from start-up until the run is destroyed
  // What FsPath has read of the directories, kept current as files come and go.
  mutable TNameIndex FNames;
  TPackageChecks FPackageChecks;
  // The fetch out, for the run log's transfer line.
  std::optional<TPackageFetch> FFetchOut;
  std::chrono::steady_clock::time_point FFetchStarted;
  std::map<std::filesystem::path, std::string> FInstalledHashes;
  std::optional<TPatchOut> FPatchOut;
  std::set<std::size_t> FPatchRefused;  // entries whose patch failed this run
  std::int64_t FFetchedBytes = 0;       // received by the transfers of this run
  std::int64_t FFullBytes = 0;          // the listed sizes of the packages these stand for
};

}  // namespace pellucid
