#include "engine/DownloadStage.h"

#include <algorithm>
#include <utility>

#include "engine/Planning.h"
#include "engine/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "protocol/ListConnections.h"
#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"
#include "toolkit/uSDK.h"

namespace pellucid {

namespace {

const char* CaptionText(TDownloadCaption caption) {
  return caption == TDownloadCaption::Download ? kDownloadCaption : kDownLoadCaption;
}

std::string GbkPath(const std::filesystem::path& path) { return Utf8ToGbk(path.string()); }

std::int64_t MillisecondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started)
      .count();
}

}  // namespace

TDownloadStage::TDownloadStage(TUpdateRun& run) : run_(run), serverWait_(run, *this) {}

void TDownloadStage::Tick() {
  run_.View().ShowPage(1);
  run_.State().FPendingCount = 0;
  inFlightLimit_ = InFlightLimit();
  if (inFlightLimit_ > 1) {
    PlanAll();
    run_.View().ShowFilesDone(0, filesToFetch_);
  }
  VisitNextEntry();
}

int TDownloadStage::InFlightLimit() const {
  const TRunState& state = run_.State();
  const int wanted = state.Config.Connections.value_or(state.ListConnections.value_or(1));
  if (wanted <= 1) return 1;
  return std::clamp(std::min(wanted, run_.Transport().MostInFlight()), 1, kMaxConnections);
}

void TDownloadStage::PlanAll() {
  std::vector<TUpdate>& list = run_.State().FUpdateList;
  TPlanning planning(run_.State());
  toFetch_.assign(list.size(), false);
  for (std::size_t index = 0; index < list.size(); ++index) {
    TUpdate& entry = list[index];
    // A nameless entry names no file to ask for: it is passed over like a refused one.
    if (!planning.CheckEntry(entry) || entry.FileName.empty()) continue;
    toFetch_[index] = true;
    wholeTotal_ += DecimalInteger<std::int64_t>(entry.Size).value_or(0);
    ++filesToFetch_;
  }
}

void TDownloadStage::VisitNextEntry() {
  std::vector<TUpdate>& list = run_.State().FUpdateList;
  const auto count = static_cast<std::int32_t>(list.size());
  TPlanning planning(run_.State());
  while (inFlight_.size() < static_cast<std::size_t>(inFlightLimit_) && waiting_.empty() &&
         FFileIndex < count && !run_.IsClosed()) {
    ++FFileIndex;
    const auto index = static_cast<std::size_t>(FFileIndex - 1);
    TUpdate& entry = list[index];
    const bool toFetch = inFlightLimit_ > 1 ? toFetch_[index]
                                            : planning.CheckEntry(entry) && !entry.FileName.empty();
    if (toFetch) FetchEntry(entry, index);
  }
  if (inFlight_.empty() && waiting_.empty() && !run_.IsClosed()) FinishDownloads();
}

void TDownloadStage::EntryDone(std::size_t index) {
  if (inFlightLimit_ <= 1) return;
  wholeDone_ += DecimalInteger<std::int64_t>(run_.State().FUpdateList[index].Size).value_or(0);
  ++filesDone_;
  ShowWholeDownload();
}

void TDownloadStage::ShowWholeDownload() {
  std::int64_t done = wholeDone_;
  for (const auto& [index, flight] : inFlight_) done += flight.Done;
  run_.View().ShowFilesDone(filesDone_, filesToFetch_);
  run_.View().ShowProgress(done, wholeTotal_, TProgressRule::Bytes);
}

void TDownloadStage::PackageProgress(std::size_t index, std::int64_t done, std::int64_t total) {
  if (inFlightLimit_ <= 1) {
    run_.View().ShowProgress(done, total, TProgressRule::Bytes);
    return;
  }
  const auto found = inFlight_.find(index);
  if (found == inFlight_.end()) return;
  // total is what this reply brings: the rest of the fetch's listed size was on disk before.
  const TPackageFetch& fetch = found->second.Fetch;
  const std::int64_t fetchSize = std::max(fetch.ListedSize.value_or(total), total);
  const std::int64_t entrySize =
      DecimalInteger<std::int64_t>(run_.State().FUpdateList[index].Size).value_or(0);
  const std::int64_t fetchDone = std::clamp<std::int64_t>(fetchSize - total + done, 0, fetchSize);
  found->second.Done = fetchSize > 0 ? static_cast<std::int64_t>(static_cast<double>(entrySize) *
                                                                 static_cast<double>(fetchDone) /
                                                                 static_cast<double>(fetchSize))
                                     : 0;
  ShowWholeDownload();
}

void TDownloadStage::RetryWaiting() {
  std::map<std::size_t, TInFlight> waiting = std::exchange(waiting_, {});
  for (auto& [index, flight] : waiting) Send(std::move(flight));
  VisitNextEntry();
}

bool TDownloadStage::FetchEntry(TUpdate& entry, std::size_t index) {
  TRunState& state = run_.State();
  ++state.FPendingCount;
  serverWait_.Reset();
  const TPackageFile place = state.PlacePackage(entry.FileName);
  if (place.State != TPackageFile::TState::Ready) {
    EntryDone(index);
    RefusePlace(entry, place);
    return false;
  }
  TInFlight flight;
  switch (StartPatch(entry, index, flight)) {
    case TPatchStart::Applied:
      return false;
    case TPatchStart::Fetching:
      break;
    case TPatchStart::None:
      flight.Fetch = TPackageFetch{.Index = index,
                                   .FileName = entry.FileName,
                                   .Url = entry.Url,
                                   .Target = place.Path,
                                   .ListedSize = DecimalInteger<std::int64_t>(entry.Size)};
      break;
  }
  flight.Fetch.OwnConnection = FFileIndex == static_cast<std::int32_t>(state.FUpdateList.size());
  flight.Fetch.OneRequest = inFlightLimit_ > 1;
  // The name is shown once per file.
  run_.View().SetCaption(TControl::lblDownFileName, run_.Transport().ShownName(flight.Fetch));
  Send(std::move(flight));
  return true;
}

void TDownloadStage::RefusePlace(const TUpdate& entry, const TPackageFile& place) {
  run_.NoteFailure({TCause::CannotStore, entry.FileName});
  const TTransportHabits habits = run_.Transport().Habits();
  const char* caption = CaptionText(habits.Caption);
  if (habits.PlaceBoxNamesPlace) {
    run_.View().Ask({place.State == TPackageFile::TState::NotContained ? entry.FileName
                                                                       : GbkPath(place.Directory),
                     caption, TBoxIcon::Error, TBoxButtons::Ok});
    return;
  }
  const std::string error = TranslateText(Builtin(Txt::CreateFileError)) + GbkPath(place.Directory);
  LogDownloadFailed(entry.FileName, error);
  run_.View().Ask({error, caption, TBoxIcon::Error, TBoxButtons::Ok});
}

void TDownloadStage::Send(TInFlight flight) {
  flight.Started = std::chrono::steady_clock::now();
  TTransport& transport = run_.Transport();
  flight.Done = 0;
  run_.View().TransferStarted(static_cast<int>(flight.Fetch.Index + 1),
                              static_cast<int>(run_.State().FUpdateList.size()),
                              transport.SourceName(flight.Fetch));
  const TPackageFetch fetch = flight.Fetch;
  inFlight_[fetch.Index] = std::move(flight);
  transport.FetchPackage(fetch);
}

void TDownloadStage::EndTransfer(const TInFlight& flight, const TPackageFetched& fetched) {
  const bool complete = fetched.End == TPackageFetched::TEnd::Complete;
  run_.View().TransferEnded({.Source = run_.Transport().SourceName(flight.Fetch),
                             .Status = fetched.Status,
                             .Bytes = fetched.Bytes,
                             .Milliseconds = MillisecondsSince(flight.Started),
                             .Failure = complete ? std::string() : fetched.Cause});
}

void TDownloadStage::PackageFetched(TPackageFetched fetched) {
  const auto found = inFlight_.find(fetched.Index);
  if (found == inFlight_.end()) return;
  TInFlight flight = std::move(found->second);
  inFlight_.erase(found);
  TUpdate& entry = run_.State().FUpdateList[flight.Fetch.Index];
  const bool complete = fetched.End == TPackageFetched::TEnd::Complete;
  EndTransfer(flight, fetched);
  // A busy server is waited for before anything else: its patch or package is asked for again.
  if (!complete && fetched.Busy) {
    // One wait serves every fetch the busy server turned away meanwhile.
    if (!waiting_.empty() ||
        serverWait_.Begin(*fetched.Busy, fetched.Cause, [this] { RetryWaiting(); })) {
      waiting_[flight.Fetch.Index] = std::move(flight);
      return;
    }
    if (fetched.BusyEndsConnection) {
      LogDownloadFailed(entry.FileName, Utf8ToGbk(fetched.Cause));
      ConnectionEnded();
      return;
    }
  }
  if (PatchFetched(flight, fetched)) return;
  EntryDone(flight.Fetch.Index);
  if (complete) {
    CountPackageFetched(entry, fetched.Bytes);
    PackageReceived(flight.Fetch.Index, flight.Fetch.Target);
  } else {
    run_.NoteFailure({TCause::PackageFailed, entry.FileName, fetched.Cause});
    LogDownloadFailed(entry.FileName, Utf8ToGbk(fetched.Cause));
    ShowFetchFailure(flight.Fetch, fetched);
    if (run_.IsClosed()) return;
  }
  VisitNextEntry();
}

void TDownloadStage::PackageReceived(std::size_t index, const std::filesystem::path& package) {
  TRunState& state = run_.State();
  TUpdate& entry = state.FUpdateList[index];
  if (entry.PackageHash.empty()) {
    entry.Downloaded = true;
  } else {
    state.PackageChecks.Add(index, package, entry.PackageHash);
  }
}

void TDownloadStage::ShowFetchFailure(const TPackageFetch& fetch, const TPackageFetched& fetched) {
  using TShown = TPackageFetched::TShown;
  const std::filesystem::path directory = fetch.Target.parent_path();
  TUpdateView& view = run_.View();
  const char* caption = CaptionText(run_.Transport().Habits().Caption);
  switch (fetched.Shown) {
    case TShown::Nothing:
      break;
    case TShown::WriteError:
      view.Ask({TranslateText(Builtin(Txt::WriteFileError)) + GbkPath(directory), caption,
                TBoxIcon::Error, TBoxButtons::Ok});
      break;
    case TShown::RouteRefused: {
      const std::string refusal =
          TranslateText(Builtin(fetched.Refusal == TPackageFetched::TRefusal::Certificate
                                    ? Txt::CertificateRefused
                                    : Txt::ProxyRefused)) +
          ":" + fetched.Detail;
      run_.AddHint(refusal);
      view.Ask({refusal, caption, TBoxIcon::Error, TBoxButtons::Ok});
      break;
    }
    case TShown::DiskFull:
      view.Ask({TranslateText(Builtin(Txt::DiskFull)) + GbkPath(directory), caption,
                TBoxIcon::Error, TBoxButtons::Ok});
      break;
    case TShown::ConnectionLost:
      // The partial file stays on disk for the next run to resume. The wide ellipsis belongs
      // to the Chinese text; a translation takes the ASCII one.
      view.Ask({TranslateText(Builtin(Txt::ConnectionLost), '2') +
                    (TranslationActive() ? "..." : kEllipsisWide),
                {},
                TBoxIcon::None,
                TBoxButtons::Ok});
      break;
  }
}

void TDownloadStage::Notice(TFetchNotice notice) {
  if (FFileIndex >= 1) PackageNotice(static_cast<std::size_t>(FFileIndex - 1), notice);
}

void TDownloadStage::PackageNotice(std::size_t index, TFetchNotice notice) {
  if (!inFlight_.contains(index)) return;
  const TUpdate& entry = run_.State().FUpdateList[index];
  switch (notice) {
    case TFetchNotice::StartedOverLarger:
      run_.AddHint(entry.FileName + TranslateText(Builtin(Txt::LogLargerThanServer)));
      break;
    case TFetchNotice::StartedOverNoResume:
      run_.AddHint(entry.FileName + TranslateText(Builtin(Txt::LogNoResume)));
      break;
    case TFetchNotice::ServerClosing:
      // Said of the last entry, the server's closing has always been logged as its failure.
      if (index + 1 == run_.State().FUpdateList.size()) {
        run_.AddHint(FormatText(TranslateText(Builtin(Txt::DownloadFailedFmt)), entry.FileName));
      }
      break;
  }
}

bool TDownloadStage::ConnectionEnded() {
  if (PatchConnectionEnded()) return true;
  // Noted before the box: a close while it is open reports it too.
  run_.NoteFailure({TCause::ConnectionEnded});
  TUpdateView& view = run_.View();
  view.SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ConnectionLost), '2'));
  // Before the first entry is visited none is in hand: the name stays empty.
  const TUpdate* entry = EntryInHand();
  const std::string name = entry ? entry->FileName : std::string();
  for (const auto& [index, flight] : inFlight_) {
    view.TransferEnded({.Source = run_.Transport().SourceName(flight.Fetch),
                        .Bytes = 0,
                        .Milliseconds = MillisecondsSince(flight.Started),
                        .Failure = "connection lost"});
    LogDownloadFailed(run_.State().FUpdateList[index].FileName, "connection lost");
  }
  inFlight_.clear();
  view.Ask({TranslateText(Builtin(Txt::ConnectErrorDownload)) + " < " + name + " > " +
                TranslateText(Builtin(Txt::ConnectErrorFailed)),
            {},
            TBoxIcon::None,
            TBoxButtons::Ok});
  run_.Finish(TRunEnd::Failed, {TCause::ConnectionEnded});
  run_.CloseIfOpen();
  return true;
}

const TUpdate* TDownloadStage::EntryInHand() const {
  const std::vector<TUpdate>& list = run_.State().FUpdateList;
  if (FFileIndex < 1 || FFileIndex > static_cast<std::int32_t>(list.size())) return nullptr;
  return &list[static_cast<std::size_t>(FFileIndex - 1)];
}

void TDownloadStage::FinishDownloads() {
  LogFetchSummary();
  TUpdateView& view = run_.View();
  view.SetCaption(TControl::lbl2, TranslateText(Builtin(Txt::DownloadsComplete)));
  run_.AddHint(TranslateText(Builtin(Txt::StartUnpacking)));
  view.SetCaption(TControl::lblDownFileName, {});
  run_.Advance(TStage::Unpack);
}

void TDownloadStage::LogDownloadFailed(const std::string& fileName, const std::string& cause) {
  run_.AddHint(FormatText(TranslateText(Builtin(Txt::DownloadFailedFmt)), fileName) + " (" + cause +
               ")");
}

}  // namespace pellucid
