// The window's side of the TCP modes: the stage timer, the list and file replies, and the
// request of each file from the handler of the previous one.
#include <chrono>

#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "sign/SignedList.h"
#include "tcp/uMyTcpComm.h"
#include "toolkit/Decimal.h"
#include "toolkit/Gbk.h"
#include "toolkit/uSDK.h"

namespace pellucid {

namespace {

std::string GbkPath(const std::filesystem::path& path) { return Utf8ToGbk(path.string()); }

}  // namespace

void TUpdateRun::tmrTcpDownTimer() {
  TStepScope scope(*this);
  tmrTcpDown.stop();
  switch (FStage) {
    case kStageList:
      StartTcpChannel();
      break;
    case kStageDownload:
      view_.ShowPage(1);
      RequestFirstFile();
      break;
    default:
      RunInstallStage();
      break;
  }
}

void TUpdateRun::StartTcpChannel() {
  FTcpComm = std::make_unique<TMyTcpComm>();
  FTcpComm->Addr = FTcpAddr;
  FTcpComm->Port = FTcpPort;
  FTcpComm->DownloadDir = DownloadDirPath();
  FTcpComm->SetTarget({this, [this](std::int32_t lParam) { WMTcpList(lParam); },
                       [this](std::int32_t lParam) { WMTcpFile(lParam); },
                       [this] { return FStage == kStageClosed; }});
  FTcpComm->SetProgressReport([this](std::int64_t done, std::int64_t total) {
    view_.ShowProgress(done, total, TProgressRule::Tcp);
  });
  FTcpComm->Connect();
}

void TUpdateRun::RequestFirstFile() {
  FPendingCount = 0;
  RequestNextTcpFile();
}

void TUpdateRun::RequestNextTcpFile() {
  if (!FUpdateList) return;
  const auto count = static_cast<std::int32_t>(FUpdateList->size());
  while (FFileIndex < count) {
    ++FFileIndex;
    TUpdate& entry = (*FUpdateList)[static_cast<std::size_t>(FFileIndex - 1)];
    // A nameless entry names no file to ask for: it is passed over like a refused one, so
    // the download stage still moves on.
    if (CheckEntry(entry) && !entry.FileName.empty()) {
      RequestFile(entry);
      return;
    }
    if (FStage == kStageClosed) return;
    if (FFileIndex == count) FinishDownloads();
  }
}

void TUpdateRun::RequestFile(TUpdate& Entry) {
  ++FPendingCount;
  view_.SetCaption(TControl::lblDownFileName, Entry.FileName);
  if (!FTcpComm) return;
  FTcpComm->TotalSize = DecimalInteger<std::int32_t>(Entry.Size).value_or(1);
  FTcpAwaitingFile = true;
  FTcpRequested = std::chrono::steady_clock::now();
  view_.TransferStarted(FFileIndex, FUpdateList ? static_cast<int>(FUpdateList->size()) : 0,
                        Entry.FileName);
  FTcpComm->SendPacket(CMD_GETFILE, TToolKit::EncodeStr(Entry.FileName));
}

void TUpdateRun::WMTcpList(std::int32_t lParam) {
  TStepScope scope(*this);
  if (FStage == kStageClosed) return;
  if (lParam == -1) {
    view_.SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ConnectionLost), '2'));
    if (FStage == kStageLaunch) return;
    tmrWebDownload.stop();
    tmrTcpDown.stop();
    if (FStage == kStageDownload) {
      WMTcpFile(-1);
    } else if (FStage == kStageList) {
      view_.Ask({TranslateText(Builtin(Txt::NetworkPoorExit)),
                 TranslateText(Builtin(Txt::GetListCaption)), TBoxIcon::Error, TBoxButtons::Ok});
    }
    // The box keeps the event loop running; a close meanwhile has already ended the run.
    if (FStage != kStageClosed) Close();
    return;
  }
  // Only one list is asked for; a second reply would start the downloads over.
  if (FStage != kStageList || !FTcpComm || !FUpdateList) return;
  const TSignedTcpText split = SplitSignedTcpText(FTcpComm->RecvData);
  if (!AcceptList(split.Records, split.Signature)) {
    if (FStage == kStageClosed) return;
    FAskOnClose = false;
    Close();
    return;
  }
  ParseTcpList(FTcpComm->RecvData);
  view_.SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ListReceived)));
  if (FUpdateList->empty()) {
    SetStage(kStageClosed);
    FNothingToDo = true;
    view_.Ask({TranslateText(Builtin(Txt::NothingToUpgrade)), {}, TBoxIcon::None, TBoxButtons::Ok});
    FAskOnClose = false;
    Close();
    return;
  }
  SetStage(kStageDownload);
  tmrTcpDown.start();
}

void TUpdateRun::WMTcpFile(std::int32_t lParam) {
  TStepScope scope(*this);
  if (FStage == kStageClosed) return;
  if (lParam == -1) {
    // Before the first tick of the download stage no entry is in hand: the name stays empty.
    std::string name;
    if (FUpdateList && FFileIndex >= 1 &&
        FFileIndex <= static_cast<std::int32_t>(FUpdateList->size())) {
      name = (*FUpdateList)[static_cast<std::size_t>(FFileIndex - 1)].FileName;
    }
    if (FTcpAwaitingFile) {
      TcpTransferEnded(name, 0, "connection lost");
      LogDownloadFailed(name, "connection lost");
    }
    view_.Ask({TranslateText(Builtin(Txt::ConnectErrorDownload)) + " < " + name + " > " +
                   TranslateText(Builtin(Txt::ConnectErrorFailed)),
               {},
               TBoxIcon::None,
               TBoxButtons::Ok});
    return;
  }
  // A reply nobody asked for is not written anywhere.
  if (!FTcpAwaitingFile || !FUpdateList) return;
  FTcpAwaitingFile = false;
  const auto count = static_cast<std::int32_t>(FUpdateList->size());
  if (FFileIndex >= 1 && FFileIndex <= count) {
    const auto index = static_cast<std::size_t>(FFileIndex - 1);
    if (!StoreTcpFile((*FUpdateList)[index], index) && FStage == kStageClosed) return;
  }
  if (FFileIndex == count) {
    FinishDownloads();
  } else if (FFileIndex > 0) {
    RequestNextTcpFile();
  }
}

bool TUpdateRun::StoreTcpFile(TUpdate& Entry, std::size_t Index) {
  FCurFile = Entry.FileName;
  TReceivedFile received = FTcpComm ? FTcpComm->TakeReceivedFile() : TReceivedFile{};
  const std::int64_t bytes = received.Size;
  const TPackageFile place = PlacePackage(FCurFile);
  std::string error;
  std::string cause;  // of a failure, for the logs (UTF-8)
  if (place.State != TPackageFile::TState::Ready) {
    error = TranslateText(Builtin(Txt::CreateFileError)) + GbkPath(place.Directory);
  } else {
    // The reply was streamed to a temporary file beside the target; moving it into place
    // replaces an existing file in one step.
    std::error_code ec;
    if (!received.WriteFailed && received.File) {
      std::filesystem::rename(std::filesystem::path(received.File->fileName().toStdU16String()),
                              place.Path, ec);
    }
    if (received.WriteFailed || !received.File || ec) {
      error = TranslateText(Builtin(Txt::WriteFileError)) + GbkPath(place.Directory);
      // The temporary file goes with the reply: nothing unfinished is left on the disk.
      cause = received.WriteFailed ? received.WriteError + ", the unfinished file was removed"
                                   : ec.message();
    } else {
      PackageReceived(Index, place.Path);
    }
  }
  if (cause.empty()) cause = GbkToUtf8(error);
  TcpTransferEnded(Entry.FileName, bytes, cause);
  if (!cause.empty()) LogDownloadFailed(Entry.FileName, Utf8ToGbk(cause));
  if (error.empty()) return true;
  view_.Ask({error, kDownLoadCaption, TBoxIcon::Error, TBoxButtons::Ok});
  return false;
}

void TUpdateRun::TcpTransferEnded(const std::string& name, std::int64_t bytes,
                                  const std::string& failure) {
  view_.TransferEnded({.Source = name,
                       .Status = 0,
                       .Bytes = bytes,
                       .Milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - FTcpRequested)
                                           .count(),
                       .Failure = failure});
}

}  // namespace pellucid
