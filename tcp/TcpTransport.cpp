#include "tcp/TcpTransport.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "protocol/ListConnections.h"
#include "protocol/ListReply.h"
#include "protocol/ReportCommand.h"
#include "protocol/UpdateListFormat.h"
#include "tcp/TcpReportPost.h"
#include "tcp/uMyTcpComm.h"
#include "toolkit/FreeSpace.h"
#include "toolkit/uSDK.h"

namespace pellucid {

TTcpTransport::TTcpTransport(std::string addr, std::string port, std::filesystem::path downloadDir,
                             std::int64_t maxRate, TTcpTimeouts timeouts)
    : addr_(std::move(addr)),
      port_(std::move(port)),
      downloadDir_(std::move(downloadDir)),
      maxRate_(maxRate),
      timeouts_(timeouts),
      context_(std::make_unique<QObject>()) {}

TTcpTransport::~TTcpTransport() {
  if (channel_) channel_->Disconnect();
}

void TTcpTransport::FetchList(bool withSignature) {
  withSignature_ = withSignature;
  OpenChannel();
}

void TTcpTransport::OpenChannel() {
  const unsigned generation = ++generation_;
  listed_ = false;
  // Requests sent on the channel replaced die with it.
  asked_.clear();
  channel_ = std::make_unique<TMyTcpComm>();
  channel_->SetServer(addr_, port_);
  channel_->SetDownloadDir(downloadDir_);
  channel_->SetRateCap(maxRate_);
  channel_->SetTimeouts(timeouts_);
  // The channel hands its replies over from inside its receive loop; they reach the run as
  // events of their own, after the channel has returned.
  channel_->SetTarget({context_.get(),
                       [this, generation](std::int32_t lParam) {
                         // The end of a channel already replaced was reported when it came.
                         if (generation != generation_) return;
                         if (lParam == -1) {
                           Ended();
                         } else {
                           ListArrived();
                         }
                       },
                       [this](std::int32_t) { FileArrived(); }, [this] { return stopped_; }});
  channel_->SetProgressReport([this](std::int64_t done, std::int64_t total) {
    if (stopped_ || asked_.empty()) return;
    if (events_.PackageProgress) {
      events_.PackageProgress(asked_.front().Index, done, total);
    } else if (events_.Progress) {
      events_.Progress(done, total);
    }
  });
  channel_->Connect();
}

void TTcpTransport::ListArrived() {
  listed_ = true;
  // A channel opened again for a file asks for that file once its list reply is in.
  if (!reopenedFor_.empty()) {
    for (const TPackageFetch& fetch : std::exchange(reopenedFor_, {})) FetchPackage(fetch);
    return;
  }
  const std::vector<std::string>& offers = channel_->ListOffers();
  const auto offered = [&offers](std::string_view name) {
    return std::find(offers.begin(), offers.end(), name) != offers.end();
  };
  // The whole list file holds what the reply cannot: every entry, the patches, the signature.
  if (offered(kListFileName)) {
    list_ = TListFetched{.Received = true, .Form = TListForm::OfferedFile};
    signatureOffered_ = offered(kListSignatureName);
    AskForListFile(kListFileName);
    return;
  }
  DeliverList({.Received = true, .Form = TListForm::TcpText, .Text = channel_->ListText()});
}

void TTcpTransport::AskForListFile(std::string_view name) {
  listFileAsked_ = name;
  channel_->SetFileSize(static_cast<std::int64_t>(kMaxListFileBytes));
  channel_->SendPacket(CMD_GETFILE, TToolKit::EncodeStr(name));
}

bool TTcpTransport::ListFileArrived(TReceivedFile& received) {
  if (!list_ || listFileAsked_.empty()) return false;
  const bool isSignature = listFileAsked_ == kListSignatureName;
  const std::string name = std::exchange(listFileAsked_, std::string());
  QByteArray content;
  if (received.TooLong) {
    list_->Cause = name + " is longer than " + std::to_string(kMaxListFileBytes) + " bytes";
  } else if (received.WriteFailed || !received.File || !received.File->open()) {
    list_->Cause = "cannot store " + name + ": " + received.WriteError;
  } else {
    content = received.File->readAll();
  }
  if (!list_->Cause.empty()) {
    list_->Received = false;
    list_->Failure = TListFailure::NetworkPoor;
    DeliverList(*std::exchange(list_, std::nullopt));
    return true;
  }
  (isSignature ? list_->Signature : list_->Text) =
      std::string(content.constData(), static_cast<std::size_t>(content.size()));
  if (!isSignature && withSignature_ && signatureOffered_) {
    AskForListFile(kListSignatureName);
  } else {
    DeliverList(*std::exchange(list_, std::nullopt));
  }
  return true;
}

void TTcpTransport::DeliverList(TListFetched fetched) {
  QMetaObject::invokeMethod(
      context_.get(),
      [this, fetched = std::move(fetched)]() mutable {
        if (!stopped_ && events_.ListFetched) events_.ListFetched(std::move(fetched));
      },
      Qt::QueuedConnection);
}

void TTcpTransport::FetchPackage(const TPackageFetch& fetch) {
  if (stopped_ || !channel_) return;
  // The listed size is what the file takes: one that cannot fit is not asked for.
  if (fetch.ListedSize) {
    if (std::optional<std::string> refusal =
            NoRoomFor(fetch.Target.parent_path(), *fetch.ListedSize)) {
      DeliverPackage({.Index = fetch.Index,
                      .End = TPackageFetched::TEnd::DiskFull,
                      .Shown = TPackageFetched::TShown::DiskFull,
                      .Cause = *refusal});
      return;
    }
  }
  if (!channel_->IsOpen() || !reopenedFor_.empty()) {
    // The server ends the connection for a file it does not serve; the next file is asked for
    // on a new one, which starts with the list request as every connection does.
    reopenedFor_.push_back(fetch);
    if (reopenedFor_.size() == 1) OpenChannel();
    return;
  }
  Ask(fetch);
}

void TTcpTransport::Ask(const TPackageFetch& fetch) {
  if (asked_.empty()) {
    channel_->SetFileSize(fetch.ListedSize);
  } else {
    channel_->QueueFileSize(fetch.ListedSize);
  }
  asked_.push_back(fetch);
  channel_->SendPacket(CMD_GETFILE, TToolKit::EncodeStr(fetch.FileName));
}

int TTcpTransport::MostInFlight() const {
  if (!channel_) return 1;
  const std::vector<std::string>& offers = channel_->ListOffers();
  return std::find(offers.begin(), offers.end(), kFilesInFlightOffer) != offers.end()
             ? kMaxConnections
             : 1;
}

void TTcpTransport::FileArrived() {
  TReceivedFile received = channel_->TakeReceivedFile();
  if (ListFileArrived(received)) return;
  // A reply nobody asked for is not written anywhere; its temporary file goes with it.
  if (asked_.empty()) return;
  const TPackageFetch fetch = asked_.front();
  asked_.pop_front();
  using TEnd = TPackageFetched::TEnd;
  TPackageFetched fetched{.Index = fetch.Index, .End = TEnd::Complete, .Bytes = received.Size};
  if (received.TooLong) {
    fetched.End = TEnd::Failed;
    fetched.Cause = "the reply is longer than the listed size of " +
                    std::to_string(fetch.ListedSize.value_or(0)) + " bytes";
  } else if (received.WriteFailed || !received.File) {
    fetched.End = received.DiskFull ? TEnd::DiskFull : TEnd::WriteFailed;
    fetched.Shown =
        received.DiskFull ? TPackageFetched::TShown::DiskFull : TPackageFetched::TShown::WriteError;
    fetched.Cause = (received.DiskFull ? "disk full: " : "") + received.WriteError +
                    ", the unfinished file was removed";
  } else {
    // The reply was streamed to a temporary file beside the target; moving it into place
    // replaces an existing file in one step.
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(received.File->fileName().toStdU16String()),
                            fetch.Target, ec);
    if (ec) {
      fetched.End = TEnd::WriteFailed;
      fetched.Shown = TPackageFetched::TShown::WriteError;
      fetched.Cause = ec.message();
    }
  }
  DeliverPackage(std::move(fetched));
}

void TTcpTransport::DeliverPackage(TPackageFetched fetched) {
  QMetaObject::invokeMethod(
      context_.get(),
      [this, fetched = std::move(fetched)]() mutable {
        if (!stopped_ && events_.PackageFetched) events_.PackageFetched(std::move(fetched));
      },
      Qt::QueuedConnection);
}

void TTcpTransport::Ended() {
  if (stopped_) return;
  // A refusal answers the fetch the connection was opened for: the list, or the file asked
  // for on a connection opened again.
  const std::optional<TBusyReply>& busy = channel_->Busy();
  if (busy && !listed_) {
    const std::string cause = "server busy" + (busy->Reason.empty() ? "" : ": " + busy->Reason);
    if (!reopenedFor_.empty()) {
      for (const TPackageFetch& fetch : std::exchange(reopenedFor_, {})) {
        if (stopped_ || !events_.PackageFetched) break;
        events_.PackageFetched({.Index = fetch.Index,
                                .End = TPackageFetched::TEnd::Failed,
                                .Cause = cause,
                                .Busy = TServerBusy{busy->RetryAfter},
                                .BusyEndsConnection = true});
      }
    } else if (events_.ListFetched) {
      // Out of tries, a refusal of the list's connection ends it, as it always has.
      events_.ListFetched({.Cause = cause,
                           .Failure = TListFailure::ConnectionEnded,
                           .Busy = TServerBusy{busy->RetryAfter}});
    }
    return;
  }
  if (!asked_.empty() && asked_.front().OneRequest) {
    EndedInFlight();
    return;
  }
  if (events_.ConnectionEnded) events_.ConnectionEnded();
}

void TTcpTransport::EndedInFlight() {
  const TPackageFetch failed = asked_.front();
  asked_.pop_front();
  reopenedFor_.insert(reopenedFor_.end(), asked_.begin(), asked_.end());
  asked_.clear();
  if (!reopenedFor_.empty()) OpenChannel();
  if (events_.PackageFetched) {
    events_.PackageFetched({.Index = failed.Index,
                            .End = TPackageFetched::TEnd::ConnectionLost,
                            .Cause = "the server ended the connection"});
  }
}

void TTcpTransport::Stop() {
  stopped_ = true;
  if (channel_) channel_->Disconnect();
}

TReportSender TTcpTransport::ReportSender() const {
  if (!channel_) return {};
  const std::optional<std::uint16_t> command = OfferedReportCommand(channel_->ListOffers());
  if (!command) return {};
  return TcpReportSender(addr_, port_, *command);
}

}  // namespace pellucid
