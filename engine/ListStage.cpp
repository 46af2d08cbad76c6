#include "engine/ListStage.h"

#include <exception>
#include <vector>

#include "engine/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "protocol/UpdateListFormat.h"
#include "sign/SignedList.h"
#include "toolkit/Gbk.h"

namespace pellucid {

TListStage::TListStage(TUpdateRun& run) : run_(run), serverWait_(run, *this) {}

void TListStage::Tick() { run_.Transport().FetchList(ListKeyConfigured()); }

void TListStage::ListFetched(TListFetched fetched) {
  if (fetched.Busy && serverWait_.Begin(*fetched.Busy, fetched.Cause, [this] {
        run_.Transport().FetchList(ListKeyConfigured());
      })) {
    return;
  }
  if (!fetched.Received) {
    Failed(fetched);
    return;
  }
  switch (fetched.Form) {
    case TListForm::ListFile:
      ListFileFetched(fetched);
      break;
    case TListForm::TcpText:
      TcpListFetched(fetched);
      break;
    case TListForm::OfferedFile:
      OfferedFileFetched(fetched);
      break;
  }
}

void TListStage::Failed(const TListFetched& fetched) {
  TUpdateView& view = run_.View();
  switch (fetched.Failure) {
    case TListFailure::FetchError:
      FetchError(fetched.Cause);
      view.SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ListReceived)));
      break;
    case TListFailure::ConnectionEnded:
      ConnectionEnded();
      break;
    case TListFailure::NetworkPoor:
      run_.NoteFailure({TCause::ListNotFetched, {}, GbkToUtf8(fetched.Cause)});
      run_.AddHint(fetched.Cause);
      view.Ask({TranslateText(Builtin(Txt::NetworkPoorExit)),
                TranslateText(Builtin(Txt::GetListCaption)), TBoxIcon::Error, TBoxButtons::Ok});
      run_.Finish(TRunEnd::Failed, {TCause::ListNotFetched, {}, GbkToUtf8(fetched.Cause)});
      run_.CloseIfOpen();
      break;
  }
}

bool TListStage::ConnectionEnded() {
  // Noted before the box: a close while it is open reports it too.
  run_.NoteFailure({TCause::ConnectionEnded});
  TUpdateView& view = run_.View();
  view.SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ConnectionLost), '2'));
  view.Ask({TranslateText(Builtin(Txt::NetworkPoorExit)),
            TranslateText(Builtin(Txt::GetListCaption)), TBoxIcon::Error, TBoxButtons::Ok});
  run_.Finish(TRunEnd::Failed, {TCause::ConnectionEnded});
  run_.CloseIfOpen();
  return true;
}

void TListStage::FetchError(const std::string& message) {
  run_.NoteFailure({TCause::ListNotFetched, {}, GbkToUtf8(message)});
  run_.View().Ask({TranslateText(Builtin(Txt::Error)) + ":" + message + "." +
                       TranslateText(Builtin(Txt::WillExit)),
                   TranslateText(Builtin(Txt::GetListCaption)), TBoxIcon::Error, TBoxButtons::Ok});
  run_.Finish(TRunEnd::Failed, {TCause::ListNotFetched, {}, GbkToUtf8(message)});
  run_.CloseIfOpen();
}

void TListStage::ListFileFetched(const TListFetched& fetched) {
  TUpdateView& view = run_.View();
  const auto received = [&view] {
    view.SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ListReceived)));
  };
  if (!AcceptList(fetched.Text, fetched.Signature)) {
    run_.CloseIfOpen();
    received();
    return;
  }
  TakeReportUrl(fetched.Text);
  try {
    if (!ParseUpdateList(fetched.Text)) {
      received();
      ListUnreadable(ListRefusal(fetched.Text));
      run_.CloseIfOpen();
      received();
      return;
    }
    if (!ListFileOffered(fetched.Text)) {
      received();
      return;
    }
    ShowListFile();
  } catch (const std::exception& e) {
    FetchError(e.what());
  }
  received();
  if (run_.State().FUpdateList.empty()) run_.CloseIfOpen();
}

bool TListStage::ListFileOffered(std::string_view listText) {
  std::vector<TReleaseFile> files;
  const std::vector<TUpdate>& entries = run_.State().FUpdateList;
  files.reserve(entries.size());
  for (const TUpdate& e : entries) files.push_back({e.FileName, e.Ver, e.Size});
  NoteRelease(files);
  return files.empty() || ReleaseOffered(HttpListRollout(listText), files);
}

void TListStage::ShowListFile() {
  bool shown = false;
  for (const TUpdate& entry : run_.State().FUpdateList) shown = ShowEntry(entry) || shown;
  if (shown) {
    run_.Advance(TStage::Download);
    return;
  }
  // Nothing is left to move the run on; the window stays up for the user to close.
  run_.Finish(TRunEnd::Failed, {run_.State().FUpdateList.empty() ? TCause::ListNamesNoFile
                                                                 : TCause::NoFileForClient});
}

void TListStage::TcpListFetched(const TListFetched& fetched) {
  const TSignedTcpText split = SplitSignedTcpText(fetched.Text);
  if (!AcceptList(split.Records, split.Signature)) {
    if (run_.WindowClosed()) return;
    run_.SkipCloseQuestion();
    run_.Close();
    return;
  }
  const std::vector<TListEntry> listed = SplitTcpList(fetched.Text);
  if (!listed.empty()) {
    std::vector<TReleaseFile> files;
    for (const TListEntry& e : listed) files.push_back({e.FileName, e.Ver, e.Size});
    NoteRelease(files);
    if (!ReleaseOffered(TcpListRollout(split.Records), files)) {
      run_.View().SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ListReceived)));
      return;
    }
  }
  ParseTcpList(fetched.Text);
  TcpListRead("no entry ends with #");
}

// The list file a TCP server offered: read as over HTTP, answered as the TCP list is.
void TListStage::OfferedFileFetched(const TListFetched& fetched) {
  if (!AcceptList(fetched.Text, fetched.Signature)) {
    if (run_.WindowClosed()) return;
    run_.SkipCloseQuestion();
    run_.Close();
    return;
  }
  TakeReportUrl(fetched.Text);
  std::string whyEmpty = "the update list names no file";
  if (ParseUpdateList(fetched.Text)) {
    if (!ListFileOffered(fetched.Text)) {
      run_.View().SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ListReceived)));
      return;
    }
    for (const TUpdate& entry : run_.State().FUpdateList) ShowEntry(entry);
  } else {
    whyEmpty = ListRefusal(fetched.Text);
  }
  TcpListRead(whyEmpty);
}

void TListStage::TcpListRead(const std::string& whyEmpty) {
  run_.View().SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ListReceived)));
  if (run_.State().FUpdateList.empty()) {
    ListUnreadable(whyEmpty);
    run_.SkipCloseQuestion();
    run_.Close();
    return;
  }
  run_.Advance(TStage::Download);
}

void TListStage::ListUnreadable(const std::string& why) {
  const std::string reason = why.empty() ? "out of memory" : why;
  run_.Finish(TRunEnd::Failed, {TCause::ListUnreadable, {}, reason});
  run_.AddHint(TranslateText(Builtin(Txt::LogListUnreadable)) + reason);
  run_.View().Ask(
      {TranslateText(Builtin(Txt::NothingToUpgrade)), {}, TBoxIcon::None, TBoxButtons::Ok});
}

}  // namespace pellucid
