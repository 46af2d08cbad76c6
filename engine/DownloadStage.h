#pragma once
// The package loop: every entry is judged in list order, each one to fetch is handed to the
// transport, and its outcome decides what the user sees before the next entry is visited.
// An entry whose installed file is the base of a listed patch fetches that patch instead
// and applies it; whatever goes wrong, it falls back to its package in the same run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/RunState.h"
#include "engine/ServerWait.h"
#include "engine/StageWork.h"
#include "engine/TUpdate.h"
#include "protocol/PatchTags.h"

namespace pellucid {

class TUpdateRun;

class TDownloadStage final : public TStageWork {
 public:
  explicit TDownloadStage(TUpdateRun& run);

  void Tick() override;
  void PackageFetched(TPackageFetched fetched) override;
  void Notice(TFetchNotice notice) override;
  void PackageProgress(std::size_t index, std::int64_t done, std::int64_t total) override;
  void PackageNotice(std::size_t index, TFetchNotice notice) override;
  bool ConnectionEnded() override;
  void Stop() override { serverWait_.Stop(); }

  // The entry visited last, counted from 1.
  std::int32_t FileIndex() const { return FFileIndex; }
  // Bytes received by this run's transfers, and the listed sizes of the packages they stand for.
  std::int64_t FetchedBytes() const { return fetchedBytes_; }
  std::int64_t FullBytes() const { return fullBytes_; }

 private:
  // A patch chosen for an entry: fetched, or on disk and being applied.
  struct TPatchOut {
    TListedPatch Patch;
    std::filesystem::path Installed;
  };
  // One package (or its patch) on its way.
  struct TInFlight {
    TPackageFetch Fetch;
    std::chrono::steady_clock::time_point Started{};
    std::optional<TPatchOut> Patch{};
    std::int64_t Done = 0;  // of the entry's listed size, as its progress says so far
  };
  enum class TPatchStart {
    None,      // the package is to be fetched
    Fetching,  // the patch is to be fetched
    Applied,   // a patch left on disk by an earlier run made the file
  };

  // How many the run keeps in flight: Client.ini's count, else the list's, within what the
  // transport can carry.
  int InFlightLimit() const;
  // With several in flight, every entry is judged before the first fetch, so that the display
  // knows the whole download.
  void PlanAll();
  // An entry's package is in, refused or given up: it counts as done in the whole download.
  void EntryDone(std::size_t index);
  void ShowWholeDownload();
  // The busy server's wait is over: what waited for it is asked for again.
  void RetryWaiting();
  // Visits the entries after the last one visited: fetches the next to fetch, or ends the
  // downloads after the last.
  void VisitNextEntry();
  // False when nothing is under way for the entry: its place was refused (shown to the user),
  // or a patch already on disk made its file.
  bool FetchEntry(TUpdate& entry, std::size_t index);
  void RefusePlace(const TUpdate& entry, const TPackageFile& place);
  void Send(TInFlight flight);
  void EndTransfer(const TInFlight& flight, const TPackageFetched& fetched);
  void ShowFetchFailure(const TPackageFetch& fetch, const TPackageFetched& fetched);
  // The end-of-downloads step: hands on to unpacking.
  void FinishDownloads();
  // The log line of a download that failed: the file's name and the cause.
  void LogDownloadFailed(const std::string& fileName, const std::string& cause);
  const TUpdate* EntryInHand() const;
  // A package received whole: marked downloaded, or, with a listed hash, handed to the checks
  // that run beside the next transfers.
  void PackageReceived(std::size_t index, const std::filesystem::path& package);

  // ---- patches (PatchFlow.cpp)
  TPatchStart StartPatch(TUpdate& entry, std::size_t index, TInFlight& flight);
  // True when the fetch was the patch's: applied, or the package asked for in its place.
  bool PatchFetched(TInFlight& flight, const TPackageFetched& fetched);
  // True when the connection ended during a patch and the package is asked for.
  bool PatchConnectionEnded();
  void FallBackToPackage(std::size_t index);
  // Checks, applies and checks again; false (logged, the patch deleted) on any failure.
  bool ApplyPatch(std::size_t index, const TPatchOut& patch, std::int64_t fetchedBytes);
  bool PatchFailed(std::size_t index, const TPatchOut& patch, const std::string& why);
  void CountPackageFetched(const TUpdate& entry, std::int64_t bytes);
  void LogFetchSummary();

  TUpdateRun& run_;
  TServerWait serverWait_;
  std::int32_t FFileIndex = 0;
  // By entry index, each with all it needs of its own.
  std::map<std::size_t, TInFlight> inFlight_;
  // Those the busy server made wait, asked for again when the wait is over.
  std::map<std::size_t, TInFlight> waiting_;
  int inFlightLimit_ = 1;
  std::vector<bool> toFetch_;    // by entry index, when planned before the first fetch
  std::int64_t wholeDone_ = 0;   // the listed sizes of the entries done
  std::int64_t wholeTotal_ = 0;  // the listed sizes of the entries to fetch
  int filesDone_ = 0;
  int filesToFetch_ = 0;
  std::set<std::size_t> patchRefused_;  // entries whose patch failed this run
  std::int64_t fetchedBytes_ = 0;       // received by the transfers of this run
  std::int64_t fullBytes_ = 0;          // the listed sizes of the packages these stand for
};

}  // namespace pellucid
