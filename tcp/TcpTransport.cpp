#include "tcp/TcpTransport.h"

#include <system_error>
#include <utility>

#include "tcp/uMyTcpComm.h"
#include "toolkit/uSDK.h"

namespace pellucid {

TTcpTransport::TTcpTransport(std::string addr, std::string port, std::filesystem::path downloadDir,
                             std::int64_t maxRate)
    : addr_(std::move(addr)),
      port_(std::move(port)),
      downloadDir_(std::move(downloadDir)),
      maxRate_(maxRate),
      context_(std::make_unique<QObject>()) {}

TTcpTransport::~TTcpTransport() {
  if (channel_) channel_->Disconnect();
}

void TTcpTransport::FetchList(bool /*withSignature*/) {
  listed_ = false;
  channel_ = std::make_unique<TMyTcpComm>();
  channel_->SetServer(addr_, port_);
  channel_->SetDownloadDir(downloadDir_);
  channel_->SetRateCap(maxRate_);
  // The channel hands its replies over from inside its receive loop; they reach the run as
  // events of their own, after the channel has returned.
  channel_->SetTarget({context_.get(),
                       [this](std::int32_t lParam) {
                         if (lParam == -1) {
                           Ended();
                         } else {
                           ListArrived();
                         }
                       },
                       [this](std::int32_t) { FileArrived(); }, [this] { return stopped_; }});
  channel_->SetProgressReport([this](std::int64_t done, std::int64_t total) {
    if (!stopped_ && asked_ && events_.Progress) events_.Progress(done, total);
  });
  channel_->Connect();
}

void TTcpTransport::ListArrived() {
  listed_ = true;
  TListFetched fetched{.Received = true, .Text = channel_->ListText()};
  QMetaObject::invokeMethod(
      context_.get(),
      [this, fetched = std::move(fetched)]() mutable {
        if (!stopped_ && events_.ListFetched) events_.ListFetched(std::move(fetched));
      },
      Qt::QueuedConnection);
}

void TTcpTransport::FetchPackage(const TPackageFetch& fetch) {
  if (!channel_ || !channel_->IsOpen()) return;
  asked_ = fetch;
  channel_->SetFileSize(fetch.ListedSize);
  channel_->SendPacket(CMD_GETFILE, TToolKit::EncodeStr(fetch.FileName));
}

void TTcpTransport::FileArrived() {
  TReceivedFile received = channel_->TakeReceivedFile();
  // A reply nobody asked for is not written anywhere; its temporary file goes with it.
  if (!asked_) return;
  const TPackageFetch fetch = *std::exchange(asked_, std::nullopt);
  using TEnd = TPackageFetched::TEnd;
  TPackageFetched fetched{.Index = fetch.Index, .End = TEnd::Complete, .Bytes = received.Size};
  if (received.TooLong) {
    fetched.End = TEnd::Failed;
    fetched.Cause = "the reply is longer than the listed size of " +
                    std::to_string(fetch.ListedSize.value_or(0)) + " bytes";
  } else if (received.WriteFailed || !received.File) {
    fetched.End = TEnd::WriteFailed;
    fetched.Cause = received.WriteError + ", the unfinished file was removed";
  } else {
    // The reply was streamed to a temporary file beside the target; moving it into place
    // replaces an existing file in one step.
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(received.File->fileName().toStdU16String()),
                            fetch.Target, ec);
    if (ec) {
      fetched.End = TEnd::WriteFailed;
      fetched.Cause = ec.message();
    }
  }
  QMetaObject::invokeMethod(
      context_.get(),
      [this, fetched = std::move(fetched)]() mutable {
        if (!stopped_ && events_.PackageFetched) events_.PackageFetched(std::move(fetched));
      },
      Qt::QueuedConnection);
}

void TTcpTransport::Ended() {
  if (stopped_) return;
  const std::optional<TBusyReply>& busy = channel_->Busy();
  if (busy && !listed_) {
    if (events_.ListFetched) {
      events_.ListFetched(
          {.Cause = "server busy" + (busy->Reason.empty() ? "" : ": " + busy->Reason),
           .Busy = TServerBusy{busy->RetryAfter}});
    }
    return;
  }
  if (events_.ConnectionEnded) events_.ConnectionEnded();
}

void TTcpTransport::Stop() {
  stopped_ = true;
  if (channel_) channel_->Disconnect();
}

bool TTcpTransport::Active() const { return !stopped_ && channel_ && channel_->IsOpen(); }

}  // namespace pellucid
