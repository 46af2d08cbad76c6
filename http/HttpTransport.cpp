#include "http/HttpTransport.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "http/RetryAfter.h"
#include "http/UrlHelpers.h"
#include "protocol/ListConnections.h"
#include "protocol/UpdateListFormat.h"

namespace pellucid {

namespace {

constexpr int kFirstErrorStatus = 400;
// The detached signature lies beside the list, as minisign names it.
constexpr const char* kSignatureSuffix = ".minisig";

// The boxes the HTTP download has always shown for its failures.
TPackageFetched::TShown ShownFailure(TPackageFetched::TEnd end) {
  using TEnd = TPackageFetched::TEnd;
  using TShown = TPackageFetched::TShown;
  switch (end) {
    case TEnd::RouteRefused:
      return TShown::RouteRefused;
    case TEnd::DiskFull:
      return TShown::DiskFull;
    case TEnd::ConnectionLost:
      return TShown::ConnectionLost;
    default:
      return TShown::Nothing;
  }
}

// The server's reason phrase as a box may show it: printable ASCII, cut short.
std::string ShownReason(std::string_view reason) {
  constexpr std::size_t kMaxShown = 64;
  std::string shown;
  for (const char c : reason.substr(0, kMaxShown)) shown += c >= ' ' && c <= '~' ? c : '?';
  return shown;
}

}  // namespace

std::string THttpTransport::StatusCause(const THttpTransfer::TTextReply& reply) {
  const std::string reason = ShownReason(reply.Reason);
  return "HTTP " + std::to_string(reply.Status) + (reason.empty() ? "" : " " + reason);
}

THttpTransport::THttpTransport(std::string listUrl, THttpSettings settings)
    : listUrl_(std::move(listUrl)),
      settings_(std::move(settings)),
      context_(std::make_unique<QObject>()),
      sharedPacer_(settings_.MaxRate) {}

THttpTransport::~THttpTransport() {
  stop_ = true;
  {
    const std::lock_guard lock(jobsMutex_);
    closing_ = true;
  }
  jobsChanged_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

int THttpTransport::MostInFlight() const { return kMaxConnections; }

void THttpTransport::FetchList(bool withSignature) {
  withSignature_ = withSignature;
  list_ = {};
  GetListFile(listUrl_, false);
}

void THttpTransport::GetListFile(const std::string& url, bool isSignature) {
  listFetching_ = true;
  Enqueue([this, url, isSignature] {
    THttpTransfer transfer(settings_, stop_, {});
    THttpTransfer::TTextReply reply = transfer.FetchText(url, kMaxListFileBytes);
    Post([this, reply = std::move(reply), isSignature] {
      listFetching_ = false;
      if (!reply.Stopped) ListFileArrived(reply, isSignature);
    });
  });
}

void THttpTransport::ListFileArrived(const THttpTransfer::TTextReply& reply, bool isSignature) {
  if (stop_) return;
  if (!reply.Failure.empty()) {
    EndListFetch({.Cause = reply.Failure});
    return;
  }
  // A busy server may hold back the signature as well as the list: the fetch is tried again
  // whole.
  if (IsBusyStatus(reply.Status)) {
    EndListFetch(
        {.Cause = StatusCause(reply),
         .Busy = TServerBusy{ParseRetryAfter(reply.RetryAfter, std::chrono::system_clock::now())}});
    return;
  }
  if (isSignature) {
    // A server without the signature answers with an error page, which is no signature file.
    list_.Signature = reply.Body;
    EndListFetch(std::move(list_));
    return;
  }
  // An HTTP error status is a failed fetch, named by its status.
  if (reply.Status >= kFirstErrorStatus) {
    EndListFetch({.Cause = StatusCause(reply)});
    return;
  }
  list_.Received = true;
  list_.Text = reply.Body;
  if (withSignature_) {
    GetListFile(listUrl_ + kSignatureSuffix, true);
  } else {
    EndListFetch(std::move(list_));
  }
}

void THttpTransport::EndListFetch(TListFetched fetched) {
  if (stop_) return;
  if (!fetched.Cause.empty()) fetched.Received = false;
  if (events_.ListFetched) events_.ListFetched(std::move(fetched));
}

void THttpTransport::FetchPackage(const TPackageFetch& fetch) {
  fetching_ = true;
  const std::size_t index = fetch.Index;
  THttpTransfer::TReports reports{
      .Progress = [this, index](std::int64_t done,
                                std::int64_t total) { PostProgress(index, done, total); },
      .Notice =
          [this, index](TFetchNotice notice) {
            Post([this, index, notice] { TellNotice(index, notice); });
          },
  };
  Enqueue([this, fetch, reports = std::move(reports)] {
    TKeptConnection kept = TakeKept();
    const bool keep = settings_.KeepAlive || fetch.OneRequest;
    THttpTransfer transfer(settings_, stop_, reports, keep ? &kept : nullptr,
                           fetch.OneRequest ? &sharedPacer_ : nullptr);
    TPackageFetched fetched = transfer.Run(fetch);
    ReturnKept(std::move(kept));
    Post([this, fetched = std::move(fetched)]() mutable { PackageDone(std::move(fetched)); });
  });
}

void THttpTransport::TellNotice(std::size_t index, TFetchNotice notice) {
  if (stop_) return;
  if (events_.PackageNotice) {
    events_.PackageNotice(index, notice);
  } else if (events_.Notice) {
    events_.Notice(notice);
  }
}

TKeptConnection THttpTransport::TakeKept() {
  const std::lock_guard lock(keptMutex_);
  if (kept_.empty()) return {};
  TKeptConnection kept = std::move(kept_.back());
  kept_.pop_back();
  return kept;
}

void THttpTransport::ReturnKept(TKeptConnection kept) {
  if (!kept.Connection) return;
  const std::lock_guard lock(keptMutex_);
  kept_.push_back(std::move(kept));
}

void THttpTransport::Enqueue(std::function<void()> job) {
  {
    const std::lock_guard lock(jobsMutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idleWorkers_ &&
        workers_.size() < static_cast<std::size_t>(kMaxConnections)) {
      workers_.emplace_back([this] { Work(); });
    }
  }
  jobsChanged_.notify_one();
}

void THttpTransport::Post(std::function<void()> call) {
  QMetaObject::invokeMethod(context_.get(), std::move(call), Qt::QueuedConnection);
}

void THttpTransport::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobsMutex_);
      ++idleWorkers_;
      jobsChanged_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      --idleWorkers_;
      if (closing_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void THttpTransport::PostProgress(std::size_t index, std::int64_t done, std::int64_t total) {
  {
    const std::lock_guard lock(progressMutex_);
    progressUnshown_[index] = {done, total};
    if (done >= total || std::exchange(progressPosted_, true)) return;
  }
  QMetaObject::invokeMethod(
      context_.get(), [this] { ShowProgress(); }, Qt::QueuedConnection);
}

void THttpTransport::ShowProgress() {
  std::map<std::size_t, TProgressNow> unshown;
  {
    const std::lock_guard lock(progressMutex_);
    progressPosted_ = false;
    unshown = std::exchange(progressUnshown_, {});
  }
  if (stop_) return;
  for (const auto& [index, now] : unshown) {
    if (events_.PackageProgress) {
      events_.PackageProgress(index, now.Done, now.Total);
    } else if (events_.Progress) {
      events_.Progress(now.Done, now.Total);
    }
  }
}

void THttpTransport::PackageDone(TPackageFetched fetched) {
  ShowProgress();
  fetching_ = false;
  if (stop_) return;
  fetched.Shown = ShownFailure(fetched.End);
  if (events_.PackageFetched) events_.PackageFetched(std::move(fetched));
}

void THttpTransport::Stop() {
  // The worker sees the flag within one wait slice and posts nothing the run will hear.
  stop_ = true;
}

std::string THttpTransport::ShownName(const TPackageFetch& fetch) const {
  return ShownUrlPath(SplitRequestUrl(fetch.Url).Path);
}

}  // namespace pellucid
