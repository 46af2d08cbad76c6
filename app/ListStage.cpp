// The list stage: the list the transport fetched is proven, read and shown, and the run moves
// on to the downloads when an entry is shown.
#include <exception>
#include <vector>

#include "app/UpdateRun.h"
#include "i18n/BuiltinTexts.h"
#include "i18n/uTranslation.h"
#include "sign/SignedList.h"
#include "toolkit/Gbk.h"
#include "toolkit/UpdateListFormat.h"

namespace pellucid {

// A list that arrives outside the list stage, such as after a close, is ignored. Otherwise the
// transport and the presence of a list file choose one of three readers.
void TUpdateRun::ListFetched(TListFetched fetched) {
  if (FStage != kStageList) return;
  if (fetched.Busy) {
    // False means no further try is to be waited for. Over HTTP the answer then falls through to
    // the normal reader.
    if (WaitForServer(*fetched.Busy, fetched.Cause,
                      [this] { FTransport->FetchList(ListKeyConfigured()); })) {
      return;
    }
    // Over TCP a refusal ends the connection, as it always has.
    if (!IsHttp()) {
      ConnectionEnded();
      return;
    }
  }
  if (IsHttp()) {
    HttpListFetched(fetched);
    view_.SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ListReceived)));
    // An empty list ends an HTTP run here; the check for IsClosed avoids asking for a second close
    // when the reader has already closed the run.
    if (!IsClosed() && FUpdateList.empty()) Close();
  } else if (fetched.ListFile) {
    TcpListFileFetched(fetched);
  } else {
    TcpListFetched(fetched);
  }
}

// Accepts the list first and parses it afterwards, so text that fails the signature check never
// reaches the parser. An exception from parsing or showing ends in the same box as a failed fetch.
void TUpdateRun::HttpListFetched(const TListFetched& fetched) {
  const auto fetchError = [this](const std::string& message) {
    Fail("the update list could not be fetched: " + GbkToUtf8(message));
    view_.Ask({TranslateText(Builtin(Txt::Error)) + ":" + message + "." +
                   TranslateText(Builtin(Txt::WillExit)),
               TranslateText(Builtin(Txt::GetListCaption)), TBoxIcon::Error, TBoxButtons::Ok});
    CloseIfOpen();
  };
  if (!fetched.Received) {
    fetchError(fetched.Cause);
    return;
  }
  if (!AcceptList(fetched.Text, fetched.Signature)) {
    CloseIfOpen();
    return;
  }
  try {
    if (!ParseUpdateList(fetched.Text)) {
      view_.SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ListReceived)));
      ListUnreadable(ListRefusal(fetched.Text));
      CloseIfOpen();
      return;
    }
    std::vector<TReleaseFile> files;
    files.reserve(FUpdateList.size());
    for (const TUpdate& e : FUpdateList) files.push_back({e.FileName, e.Ver, e.Size});
    // When the release is not offered, no entry is shown and the stage stays as it is.
    if (!files.empty() && !ReleaseOffered(HttpListRollout(fetched.Text), files)) return;
    bool shown = false;
    // ShowEntry stands first in the expression on purpose: with shown on the left, the short
    // circuit would skip every entry after the first one shown.
    for (const TUpdate& entry : FUpdateList) shown = ShowEntry(entry) || shown;
    if (shown) {
      SetStage(kStageDownload);
      ArmStageClock();
    } else {
      Fail(FUpdateList.empty() ? "the update list names no file"
                               : "no file of the update list is for this client");
    }
  } catch (const std::exception& e) {
    fetchError(e.what());
  }
}

// The signature is split off the text first, and the records without it are what AcceptList
// checks.
void TUpdateRun::TcpListFetched(const TListFetched& fetched) {
  const TSignedTcpText split = SplitSignedTcpText(fetched.Text);
  if (!AcceptList(split.Records, split.Signature)) {
    if (IsClosed()) return;
    // With FAskOnClose cleared, FormCloseQuery lets this close through without the question
    // whether to quit.
    FAskOnClose = false;
    Close();
    return;
  }
  const std::vector<TListEntry> listed = SplitTcpList(fetched.Text);
  if (!listed.empty()) {
    std::vector<TReleaseFile> files;
    for (const TListEntry& e : listed) files.push_back({e.FileName, e.Ver, e.Size});
    if (!ReleaseOffered(TcpListRollout(split.Records), files)) {
      view_.SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ListReceived)));
      return;
    }
  }
  ParseTcpList(fetched.Text);
  TcpListRead("no entry ends with #");
}

// The list file a TCP server offered: read as over HTTP, answered as the TCP list is.
void TUpdateRun::TcpListFileFetched(const TListFetched& fetched) {
  // A failed fetch and a refused list both end the run, but only the refused one clears
  // FAskOnClose first.
  if (!fetched.Received) {
    Fail("the update list could not be fetched: " + GbkToUtf8(fetched.Cause));
    AddHint(fetched.Cause);
    view_.Ask({TranslateText(Builtin(Txt::NetworkPoorExit)),
               TranslateText(Builtin(Txt::GetListCaption)), TBoxIcon::Error, TBoxButtons::Ok});
    CloseIfOpen();
    return;
  }
  if (!AcceptList(fetched.Text, fetched.Signature)) {
    if (IsClosed()) return;
    FAskOnClose = false;
    Close();
    return;
  }
  std::string whyEmpty = "the update list names no file";
  if (ParseUpdateList(fetched.Text)) {
    // Unlike over HTTP, the result of ShowEntry is not used: a list with entries moves on to the
    // downloads even if none was shown.
    for (const TUpdate& entry : FUpdateList) ShowEntry(entry);
  } else {
    whyEmpty = ListRefusal(fetched.Text);
  }
  TcpListRead(whyEmpty);
}

// The common end of both TCP readers; whyEmpty is used only when FUpdateList holds nothing.
void TUpdateRun::TcpListRead(const std::string& whyEmpty) {
  view_.SetCaption(TControl::lblHint1, TranslateText(Builtin(Txt::ListReceived)));
  if (FUpdateList.empty()) {
    // The stage is closed before the box opens, so a list that arrives while it is open is ignored
    // by ListFetched. FormClose later sees the run as closed and does not set the stage again.
    SetStage(kStageClosed);
    ListUnreadable(whyEmpty);
    FAskOnClose = false;
    Close();
    return;
  }
  SetStage(kStageDownload);
  ArmStageClock();
}

// The box is the one of an empty list; the run fails, and the log says why.
void TUpdateRun::ListUnreadable(const std::string& why) {
  // An empty reason from ListRefusal is taken to mean that the text itself was readable and memory
  // ran out.
  const std::string reason = why.empty() ? "out of memory" : why;
  Fail("the update list cannot be read: " + reason);
  AddHint(TranslateText(Builtin(Txt::LogListUnreadable)) + reason);
  view_.Ask({TranslateText(Builtin(Txt::NothingToUpgrade)), {}, TBoxIcon::None, TBoxButtons::Ok});
}

}  // namespace pellucid
