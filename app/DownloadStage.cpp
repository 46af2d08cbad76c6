// The package loop: every entry is judged in list order, each one to fetch is handed to the
// transport, and its outcome decides what the user sees before the next entry is visited.
#include <chrono>

#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"
#include "toolkit/uSDK.h"

namespace pellucid {

namespace {

std::string GbkPath(const std::filesystem::path& path) { return Utf8ToGbk(path.string()); }

}  // namespace

// FFileIndex is not reset here, so the loop goes on from wherever it stands.
void TUpdateRun::StartDownloads() {
  FPendingCount = 0;
  VisitNextEntry();
}

// FFileIndex counts from 1 and is raised before the entry is judged, so an entry that is passed
// over is not visited again. The loop leaves as soon as one fetch is out, and PackageFetched calls
// back in for the next entry. In a list of three where only the second needs fetching, the first
// call returns with FFileIndex at 2, and the second call passes over the third and finishes.
void TUpdateRun::VisitNextEntry() {
  const auto count = static_cast<std::int32_t>(FUpdateList.size());
  while (FFileIndex < count && !IsClosed()) {
    ++FFileIndex;
    const auto index = static_cast<std::size_t>(FFileIndex - 1);
    TUpdate& entry = FUpdateList[index];
    // A nameless entry names no file to ask for: it is passed over like a refused one.
    if (CheckEntry(entry) && !entry.FileName.empty() && FetchEntry(entry, index)) return;
  }
  FinishDownloads();
}

bool TUpdateRun::FetchEntry(TUpdate& entry, std::size_t index) {
  ++FPendingCount;
  busyWait_.Reset();
  FCurFile = entry.FileName;
  const TPackageFile place = PlacePackage(FCurFile);
  if (place.State != TPackageFile::TState::Ready) {
    Fail("cannot store " + GbkToUtf8(entry.FileName));
    if (IsHttp()) {
      view_.Ask(
          {place.State == TPackageFile::TState::NotContained ? FCurFile : GbkPath(place.Directory),
           kDownloadCaption, TBoxIcon::Error, TBoxButtons::Ok});
    } else {
      const std::string error =
          TranslateText(Builtin(Txt::CreateFileError)) + GbkPath(place.Directory);
      LogDownloadFailed(entry.FileName, error);
      view_.Ask({error, kDownLoadCaption, TBoxIcon::Error, TBoxButtons::Ok});
    }
    return false;
  }
  switch (StartPatch(entry, index)) {
    case TPatchStart::Applied:
      return false;
    case TPatchStart::Fetching:
      break;
    case TPatchStart::None:
      FFetchOut = TPackageFetch{.Index = index,
                                .FileName = entry.FileName,
                                .Url = entry.Url,
                                .Target = place.Path,
                                .ListedSize = DecimalInteger<std::int64_t>(entry.Size)};
      break;
  }
  FFetchOut->OwnConnection = FFileIndex == static_cast<std::int32_t>(FUpdateList.size());
  FFetchStarted = std::chrono::steady_clock::now();
  // The name is shown once per file.
  view_.SetCaption(TControl::lblDownFileName, FTransport->ShownName(*FFetchOut));
  view_.TransferStarted(FFileIndex, static_cast<int>(FUpdateList.size()),
                        FTransport->SourceName(*FFetchOut));
  FTransport->FetchPackage(*FFetchOut);
  return true;
}

void TUpdateRun::PackageFetched(TPackageFetched fetched) {
  if (!FFetchOut || fetched.Index != FFetchOut->Index) return;
  const TPackageFetch fetch = *std::exchange(FFetchOut, std::nullopt);
  TUpdate& entry = FUpdateList[fetch.Index];
  const bool complete = fetched.End == TPackageFetched::TEnd::Complete;
  view_.TransferEnded({.Source = FTransport->SourceName(fetch),
                       .Status = fetched.Status,
                       .Bytes = fetched.Bytes,
                       .Milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - FFetchStarted)
                                           .count(),
                       .Failure = complete ? std::string() : fetched.Cause});
  // A busy server is waited for before anything else: its patch or package is asked for again.
  if (!complete && fetched.Busy) {
    if (WaitForServer(*fetched.Busy, fetched.Cause, [this, fetch] { FetchAgain(fetch); })) return;
    // Over TCP a refusal ends the connection, as it always has.
    if (!IsHttp()) {
      LogDownloadFailed(entry.FileName, Utf8ToGbk(fetched.Cause));
      ConnectionEnded();
      return;
    }
  }
  if (PatchFetched(fetch, fetched)) return;
  if (complete) {
    CountPackageFetched(entry, fetched.Bytes);
    PackageReceived(fetch.Index, fetch.Target);
  } else {
    Fail(GbkToUtf8(entry.FileName) + ": " + fetched.Cause);
    LogDownloadFailed(entry.FileName, Utf8ToGbk(fetched.Cause));
    ShowFetchFailure(fetch, fetched);
    if (IsClosed()) return;
  }
  VisitNextEntry();
}

// PackageFetched emptied FFetchOut, so it has to be set again or the new result would be dropped
// as a stranger's. The clock restarts too, which keeps the wait out of the reported time.
void TUpdateRun::FetchAgain(const TPackageFetch& fetch) {
  FFetchOut = fetch;
  FFetchStarted = std::chrono::steady_clock::now();
  view_.TransferStarted(FFileIndex, static_cast<int>(FUpdateList.size()),
                        FTransport->SourceName(fetch));
  FTransport->FetchPackage(fetch);
}

// The boxes each transport has always shown for its failures.
void TUpdateRun::ShowFetchFailure(const TPackageFetch& fetch, const TPackageFetched& fetched) {
  using TEnd = TPackageFetched::TEnd;
  const std::filesystem::path directory = fetch.Target.parent_path();
  if (!IsHttp()) {
    if (fetched.End == TEnd::WriteFailed || fetched.End == TEnd::DiskFull) {
      const Txt text = fetched.End == TEnd::DiskFull ? Txt::DiskFull : Txt::WriteFileError;
      view_.Ask({TranslateText(Builtin(text)) + GbkPath(directory), kDownLoadCaption,
                 TBoxIcon::Error, TBoxButtons::Ok});
    }
    return;
  }
  switch (fetched.End) {
    case TEnd::RouteRefused: {
      const std::string refusal =
          TranslateText(Builtin(fetched.Refusal == TPackageFetched::TRefusal::Certificate
                                    ? Txt::CertificateRefused
                                    : Txt::ProxyRefused)) +
          ":" + fetched.Detail;
      AddHint(refusal);
      view_.Ask({refusal, kDownloadCaption, TBoxIcon::Error, TBoxButtons::Ok});
      break;
    }
    case TEnd::DiskFull:
      view_.Ask({TranslateText(Builtin(Txt::DiskFull)) + GbkPath(directory), kDownloadCaption,
                 TBoxIcon::Error, TBoxButtons::Ok});
      break;
    case TEnd::ConnectionLost:
      // The partial file stays on disk for the next run to resume. The wide ellipsis belongs
      // to the Chinese text; a translation takes the ASCII one.
      view_.Ask({TranslateText(Builtin(Txt::ConnectionLost), '2') +
                     (TranslationActive() ? "..." : kEllipsisWide),
                 {},
                 TBoxIcon::None,
                 TBoxButtons::Ok});
      break;
    default:
      break;
  }
}

// A notice makes sense only during a transfer, so it is ignored when no entry is in hand or no
// fetch is out.
void TUpdateRun::FetchNotice(TFetchNotice notice) {
  const TUpdate* entry = EntryInHand();
  if (!entry || !FFetchOut) return;
  switch (notice) {
    case TFetchNotice::StartedOverLarger:
      AddHint(entry->FileName + TranslateText(Builtin(Txt::LogLargerThanServer)));
      break;
    case TFetchNotice::StartedOverNoResume:
      AddHint(entry->FileName + TranslateText(Builtin(Txt::LogNoResume)));
      break;
    case TFetchNotice::ServerClosing:
      // Said of the last entry, the server's closing has always been logged as its failure.
      if (FFileIndex == static_cast<std::int32_t>(FUpdateList.size())) {
        AddHint(FormatText(TranslateText(Builtin(Txt::DownloadFailedFmt)), entry->FileName));
      }
      break;
  }
}

// During downloads the patch code is asked first and may take the event over entirely. At launch
// only the caption changes. In later stages the stage clock is stopped before the box opens, and
// the run is closed after the answer.
void TUpdateRun::ConnectionEnded() {
  if (FStage == kStageDownload && PatchConnectionEnded()) return;
  view_.SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ConnectionLost), '2'));
  if (FStage == kStageLaunch) return;
  tmrStage.stop();
  Fail("the connection to the update server ended");
  if (FStage == kStageDownload) {
    // Before the first entry is visited none is in hand: the name stays empty.
    const TUpdate* entry = EntryInHand();
    const std::string name = entry ? entry->FileName : std::string();
    if (FFetchOut) {
      // The transport's own result for this fetch will not be accepted any more, so its end is
      // reported here, with no bytes counted.
      view_.TransferEnded({.Source = FTransport->SourceName(*FFetchOut),
                           .Bytes = 0,
                           .Milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - FFetchStarted)
                                               .count(),
                           .Failure = "connection lost"});
      LogDownloadFailed(name, "connection lost");
      // Emptied before the box opens: a late result for this fetch then fails the check at the top
      // of PackageFetched.
      FFetchOut.reset();
    }
    view_.Ask({TranslateText(Builtin(Txt::ConnectErrorDownload)) + " < " + name + " > " +
                   TranslateText(Builtin(Txt::ConnectErrorFailed)),
               {},
               TBoxIcon::None,
               TBoxButtons::Ok});
  } else if (FStage == kStageList) {
    view_.Ask({TranslateText(Builtin(Txt::NetworkPoorExit)),
               TranslateText(Builtin(Txt::GetListCaption)), TBoxIcon::Error, TBoxButtons::Ok});
  }
  CloseIfOpen();
}

// Turns the 1-based FFileIndex into an element: 1 gives the first entry, 0 (nothing visited yet)
// gives null. The pointer goes stale if FUpdateList is resized.
TUpdate* TUpdateRun::EntryInHand() {
  if (FFileIndex < 1 || FFileIndex > static_cast<std::int32_t>(FUpdateList.size())) return nullptr;
  return &FUpdateList[static_cast<std::size_t>(FFileIndex - 1)];
}

// Runs once the loop has no entry left to visit, whether or not the fetches succeeded, and passes
// the run to the unpack stage, which the stage clock drives.
void TUpdateRun::FinishDownloads() {
  LogFetchSummary();
  view_.SetCaption(TControl::lbl2, TranslateText(Builtin(Txt::DownloadsComplete)));
  AddHint(TranslateText(Builtin(Txt::StartUnpacking)));
  view_.SetCaption(TControl::lblDownFileName, {});
  SetStage(kStageUnpack);
  ArmStageClock();
}

void TUpdateRun::LogDownloadFailed(const std::string& fileName, const std::string& cause) {
  AddHint(FormatText(TranslateText(Builtin(Txt::DownloadFailedFmt)), fileName) + " (" + cause +
          ")");
}

}  // namespace pellucid
